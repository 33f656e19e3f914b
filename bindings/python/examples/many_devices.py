#!/usr/bin/env python3
"""A host of many devices: opens every device of a list, counts what each
sends, and prints a line a second that sums the fleet up, with the devices
that are down and why (the library's counters say so in words).

    python3 many_devices.py DEVICES_FILE [SECONDS]

DEVICES_FILE has one ``ADDRESS:PORT`` a line (``#`` starts a comment); ids
are 1, 2, ... in its order. Try it against the simulator::

    limsim --devices 200 --quiet --port-file ports &
    sed 's/^/127.0.0.1:/' ports > devices
    python3 many_devices.py devices 10

The frames are counted in the callback, which runs on the library's thread:
with many devices that is cheaper than queueing every event for the main
thread (``queue_events=False``). Ends on Ctrl-C or SIGTERM, cleanly.
"""

from __future__ import annotations

import argparse
import collections
import logging
import signal
import sys
import time
from typing import Dict, List, Tuple

import limlink


def read_devices(path: str) -> List[Tuple[str, int]]:
    devices = []
    with open(path, encoding="ascii") as lines:
        for line in lines:
            line = line.split("#", 1)[0].strip()
            if line:
                address, _, port = line.rpartition(":")
                devices.append((address, int(port)))
    return devices


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("devices_file")
    parser.add_argument("seconds", type=float, nargs="?", default=0, help="0: until Ctrl-C")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    # The library's warnings (a link lost, no descriptor left) with their device.
    logging.basicConfig(level=logging.WARNING, format="%(asctime)s %(levelname)s %(message)s")

    devices = read_devices(args.devices_file)
    frames: Dict[int, int] = collections.Counter()
    up = set()

    def on_frame(event: limlink.FrameEvent) -> None:
        frames[event.device_id] += 1

    def on_link(event: limlink.LinkEvent) -> None:
        if event.code == limlink.Notification.CONNECTED:
            up.add(event.device_id)
        elif event.code == limlink.Notification.CLOSING:
            up.discard(event.device_id)

    try:
        with limlink.Gearlink(on_frame=on_frame, on_link=on_link, queue_events=False) as link:
            for device_id, (address, port) in enumerate(devices, start=1):
                link.open(device_id, address, port)
            end = time.monotonic() + args.seconds if args.seconds > 0 else float("inf")
            while time.monotonic() < end:
                time.sleep(min(1.0, max(0.0, end - time.monotonic())))
                down = [i for i in range(1, len(devices) + 1) if i not in up]
                causes = collections.Counter(str(link.stats(i).last_failure_cause) for i in down)
                why = ", ".join(f"{n} {cause}" for cause, n in causes.most_common(3))
                print(f"{len(devices)} devices: {len(up)} up, {len(down)} not"
                      f"{' (' + why + ')' if why else ''}, {sum(frames.values())} frames", flush=True)
    except limlink.LimError as error:
        print(f"many_devices: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
