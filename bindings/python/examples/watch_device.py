#!/usr/bin/env python3
"""Opens one device through Gearlink, sends it a frame each time the link
comes up, and prints every frame and link event for a while.

    python3 watch_device.py ADDRESS PORT [SECONDS]

Try it against the simulator: ``limsim --echo`` prints the port it listens on.
Ctrl-C or SIGTERM end it early, cleanly (the library closes the device), and
so does a reader of its output that goes away (``| head``).
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
import time

import limlink


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("address")
    parser.add_argument("port", type=int)
    parser.add_argument("seconds", type=float, nargs="?", default=10.0)
    args = parser.parse_args()
    # SIGTERM ends the run as Ctrl-C does: through the with block, which
    # closes the device.
    signal.signal(signal.SIGTERM, signal.default_int_handler)

    try:
        with limlink.Gearlink() as link:
            print(f"Gearlink {link.version} from {link.library_path}")
            link.open(1, args.address, args.port)
            end = time.monotonic() + args.seconds
            while (left := end - time.monotonic()) > 0:
                event = link.next_event(timeout=left)
                if isinstance(event, limlink.LinkEvent):
                    print(f"device {event.device_id} {event.code.name.lower()} ({int(event.code)}) "
                          f"{event.address}:{event.port}")
                    if event.code == limlink.Notification.CONNECTED:
                        link.send(1, limlink.Frame(type=3000, param0=1, body=b"hello, device"))
                elif isinstance(event, limlink.FrameEvent):
                    frame = event.frame
                    print(f"device {event.device_id} frame type {frame.type}, {frame.total_length} bytes, "
                          f"param0 {frame.param0}, body {frame.body[:16].hex()}")
    except limlink.LimError as error:
        print(f"watch_device: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # Whoever read the output is gone: say nothing more, anywhere.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
