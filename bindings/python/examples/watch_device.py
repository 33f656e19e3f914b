#!/usr/bin/env python3
"""Opens one device through Gearlink, sends it a frame each time the link
comes up, and prints every frame and link event for a while.

    python3 watch_device.py ADDRESS PORT [SECONDS]

Try it against the simulator: ``limsim --echo`` prints the port it listens on.
"""

from __future__ import annotations

import argparse
import sys
import time

import limlink


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("address")
    parser.add_argument("port", type=int)
    parser.add_argument("seconds", type=float, nargs="?", default=10.0)
    args = parser.parse_args()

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
    return 0


if __name__ == "__main__":
    sys.exit(main())
