#!/usr/bin/env python3
"""How many frames a Python host takes through limlink, beside a C host and
plain TCP measured in the same run, all against ``limsim --flood`` (80-byte
frames whose param0 numbers them, so that every row counts what it lost).

    python3 bench/python_host.py --build DIR [--quick]

DIR is a build with the libraries, limsim and hostrate_bench. Rows:
receiving with an ``on_frame`` callback that only counts (no queue), the same
with the batch export left unbound (one call into Python a frame, as with a
library before 1007), an ``on_batch`` callback that counts, the event queue
read by one thread, and sending with ``send()`` as fast as it returns; each
beside its C counterpart and, for receiving, the floor: one plain TCP
connection read by one thread.
"""

from __future__ import annotations

import argparse
import os
import resource
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Callable, Dict, List, Optional, Tuple, Union

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "bindings" / "python" / "src"))
import limlink  # noqa: E402
import limlink.gearlink  # noqa: E402

SIZE = 80
PACED_RATES = (50_000, 100_000, 200_000, 400_000)


class Limsim:
    def __init__(self, limsim: Path, work: Path, *args: str) -> None:
        port_file = work / f"ports-{time.monotonic_ns()}"
        self.process = subprocess.Popen(
            [str(limsim), "--quiet", "--send-size", str(SIZE), "--port-file", str(port_file), *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not port_file.exists():
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise SystemExit("python_host: limsim did not start")
            time.sleep(0.02)
        self.port = int(port_file.read_text().split()[0])

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(10)


def cpu_seconds() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def c_row(build: Path, mode: str, port: Union[int, str], warm: float, window: float) -> Dict[str, float]:
    """hostrate_bench's figures; ``port`` may list several, comma-separated."""
    out = subprocess.run([str(build / "bench" / "hostrate_bench"), mode, str(port), str(warm), str(window)],
                         capture_output=True, text=True, timeout=warm + window + 60,
                         env=dict(os.environ, LIMLINK_TRACE="off"))
    if out.returncode != 0:
        raise SystemExit(f"python_host: hostrate_bench {mode} failed: {out.stderr}")
    return {k: float(v) for k, v in (item.split("=") for item in out.stdout.split())}


class Counter:
    """What one Python host saw: frames counted, and the last frame event."""

    def __init__(self) -> None:
        self.frames = 0
        self.last: Optional[limlink.FrameEvent] = None


def measure(count: Counter, warm: float, window: float, work: Callable[[float], None]) -> Dict[str, float]:
    work(time.monotonic() + warm)
    first_frames, first_event, first_cpu = count.frames, count.last, cpu_seconds()
    start = time.monotonic()
    work(start + window)
    seconds = time.monotonic() - start
    got = count.frames - first_frames
    last_event = count.last
    numbered = got
    if first_event is not None and last_event is not None:
        numbered = last_event.frame.param0 - first_event.frame.param0
    return {"frames_per_s": got / seconds, "lost": numbered - got, "cpu": (cpu_seconds() - first_cpu) / seconds}


def sleep_until(t: float) -> None:
    time.sleep(max(0.0, t - time.monotonic()))


def python_receive(port: int, queued: bool, warm: float, window: float, batches: bool = True,
                   batch_callback: bool = False) -> Tuple[Dict[str, float], int]:
    count = Counter()

    def on_frame(event: limlink.FrameEvent) -> None:
        count.frames += 1
        count.last = event

    def on_batch(batch: limlink.FrameBatch) -> None:
        count.frames += len(batch)
        # Only the last frame is kept, as on_frame keeps its last event.
        *_, (device_id, _, view) = batch.frames()
        count.last = limlink.FrameEvent._of_bytes(device_id, bytes(view))

    stop = threading.Event()

    def reader(link: limlink.Gearlink) -> None:
        while not stop.is_set():
            event = link.next_event(timeout=0.2)
            if isinstance(event, limlink.FrameEvent):
                count.frames += 1
                count.last = event

    unbound = limlink.gearlink.GEARLINK_VERSION_BATCH
    if not batches:
        limlink.gearlink.GEARLINK_VERSION_BATCH = 1 << 30
    link = limlink.Gearlink(None if queued or batch_callback else on_frame, queue_events=queued,
                            on_batch=on_batch if batch_callback else None)
    try:
        link.init()
    finally:
        limlink.gearlink.GEARLINK_VERSION_BATCH = unbound
    try:
        link.open(0, "127.0.0.1", port)
        thread = None
        if queued:
            thread = threading.Thread(target=reader, args=(link,), daemon=True)
            thread.start()
        figures = measure(count, warm, window, sleep_until)
        stop.set()
        if thread:
            thread.join()
        dropped = link.dropped_events
    finally:
        link.destroy()
    return figures, dropped


def python_send(port: int, warm: float, window: float) -> Dict[str, float]:
    count = Counter()
    frame = limlink.Frame(type=1000, body=bytes(SIZE - limlink.HEADER_SIZE)).to_bytes()
    with limlink.Gearlink(queue_events=False) as link:
        link.open(0, "127.0.0.1", port)
        time.sleep(0.5)

        def work(until: float) -> None:
            send = link.send
            while time.monotonic() < until:
                for _ in range(64):
                    send(0, frame)
                count.frames += 64

        return measure(count, warm, window, work)


def table(title: str, columns: List[str], rows: List[List[str]]) -> None:
    widths = [max(len(r[i]) for r in [columns, *rows]) for i in range(len(columns))]
    print(f"\n{title}\n")
    for r in [columns, ["-" * w for w in widths], *rows]:
        print("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--devices", help=argparse.SUPPRESS)  # the other benchmarks' option
    args = parser.parse_args()
    build = args.build.resolve()
    os.environ["LIMLINK_GEARLINK"] = str(build / "gearlink")
    os.environ["LIMLINK_TRACE"] = "off"
    warm, window = (1.0, 3.0) if args.quick else (2.0, 10.0)
    work = build / "bench" / "python-host"
    work.mkdir(parents=True, exist_ok=True)
    limsim = build / "tools" / "limsim"

    flood = Limsim(limsim, work, "--flood")
    sink = Limsim(limsim, work)
    try:
        floor = c_row(build, "tcp", flood.port, warm, window)
        c_lib = c_row(build, "lib", flood.port, warm, window)
        py_callback, _ = python_receive(flood.port, False, warm, window)
        py_unbatched, _ = python_receive(flood.port, False, warm, window, batches=False)
        py_batch, _ = python_receive(flood.port, False, warm, window, batch_callback=True)
        py_queue, queue_drops = python_receive(flood.port, True, warm, window)
        c_send = c_row(build, "send", sink.port, warm, window)
        py_send = python_send(sink.port, warm, window)
    finally:
        flood.stop()
        sink.stop()
    # Where a Python host stops keeping up: a device paced at each rate.
    paced = []
    for rate in PACED_RATES:
        sim = Limsim(limsim, work, "--send-rate", str(rate))
        try:
            paced.append((rate, python_receive(sim.port, False, warm, window)[0],
                          python_receive(sim.port, True, warm, window)[0]))
        finally:
            sim.stop()

    def row(host: str, f: Dict[str, float], base: Dict[str, float], lost: str) -> List[str]:
        ratio = f"{f['frames_per_s'] / base['frames_per_s']:.2f}" if base["frames_per_s"] else "-"
        return [host, f"{f['frames_per_s']:.0f}", ratio, lost, f"{100 * f['cpu']:.0f}"]

    def lost(f: Dict[str, float], extra: str = "") -> str:
        numbered = f["lost"] + f["frames_per_s"] * window
        share = 100 * f["lost"] / numbered if numbered else 0
        return f"{f['lost']:.0f} ({share:.1f} %){extra}"

    table(f"Python host, one device flooding {SIZE}-byte frames (limsim --flood); {window:g} s window after "
          f"{warm:g} s warm-up; lost: missing from the device's numbering (floor: one plain TCP connection "
          "read by one thread)",
          ["host", "frames/s", "ratio to floor", "lost in the window", "host CPU %"],
          [row("plain TCP, one reader (floor)", floor, floor, lost(floor)),
           row("C, data callback that counts", c_lib, floor, lost(c_lib)),
           row("Python, on_frame that counts, no queue", py_callback, floor, lost(py_callback)),
           row("Python, on_frame, batch export unbound (one call a frame)", py_unbatched, floor,
               lost(py_unbatched)),
           row("Python, on_batch that counts", py_batch, floor, lost(py_batch)),
           row("Python, event queue read by one thread", py_queue, floor,
               lost(py_queue, f"; queue dropped {queue_drops} in all"))])
    table(f"Python host sending {SIZE}-byte frames to one device that reads them, as fast as the call returns; "
          f"{window:g} s window (ratio: to C's SendLIM)",
          ["host", "frames/s accepted", "ratio to C", "host CPU %"],
          [[h, f"{f['frames_per_s']:.0f}", f"{f['frames_per_s'] / c_send['frames_per_s']:.2f}", f"{100 * f['cpu']:.0f}"]
           for h, f in (("C, SendLIM", c_send), ("Python, send()", py_send))])
    table(f"Python host, one device paced at a rate (limsim --send-rate), {SIZE}-byte frames; lost in a "
          f"{window:g} s window after {warm:g} s warm-up",
          ["device sends frames/s", "on_frame: frames/s", "on_frame: lost", "queue: frames/s", "queue: lost"],
          [[f"{rate}", f"{cb['frames_per_s']:.0f}", lost(cb), f"{q['frames_per_s']:.0f}", lost(q)]
           for rate, cb, q in paced])
    return 0


if __name__ == "__main__":
    sys.exit(main())
