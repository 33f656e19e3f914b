#!/usr/bin/env python3
"""How many frames a C# host (Mono) takes through Limlink from devices that
flood it, beside a C host and plain TCP measured in the same run, all against
``limsim --flood --devices N`` (80-byte frames whose param0 numbers them, so
that every row counts what it lost).

    python3 bench/dotnet_host.py --build DIR --dotnet OUT [--quick] [--devices N]

DIR is a build with the libraries, limsim and hostrate_bench; OUT holds
Limlink.dll and DotnetHost.exe (bindings/dotnet/build.sh and bench.sh make
them). Rows: plain TCP (one reader thread taking the connections in turn,
the floor), the C data callback that counts, and the C# handlers that count:
FrameReceived, FramesReceived, and FrameReceived with the batch export left
unbound (one call into managed code per frame, as with a library before
1007).
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path
from typing import Dict, List

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from python_host import c_row, table  # noqa: E402

SIZE = 80


def start_devices(limsim: Path, work: Path, devices: int) -> "tuple[subprocess.Popen, str]":
    port_file = work / f"ports-{time.monotonic_ns()}"
    process = subprocess.Popen(
        [str(limsim), "--quiet", "--flood", "--send-size", str(SIZE), "--devices", str(devices),
         "--port-file", str(port_file)],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not port_file.exists() or len(port_file.read_text().split()) < devices:
        if time.monotonic() > deadline or process.poll() is not None:
            process.terminate()
            raise SystemExit("dotnet_host: limsim did not start")
        time.sleep(0.02)
    return process, ",".join(port_file.read_text().split())


def dotnet_row(build: Path, out: Path, mode: str, ports: str, warm: float, window: float) -> Dict[str, float]:
    env = dict(os.environ, LIMLINK_TRACE="off",
               LD_LIBRARY_PATH=f"{build / 'gearlink'}:{os.environ.get('LD_LIBRARY_PATH', '')}")
    result = subprocess.run(["mono", str(out / "DotnetHost.exe"), mode, ports, str(warm), str(window)],
                            capture_output=True, text=True, timeout=warm + window + 60, env=env)
    if result.returncode != 0:
        raise SystemExit(f"dotnet_host: DotnetHost {mode} failed: {result.stderr}")
    line = next(l for l in result.stdout.splitlines() if l.startswith("frames_per_s="))
    return {k: float(v) for k, v in (item.split("=") for item in line.split())}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--dotnet", type=Path, required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--devices", default="8", help="the device count (the first of a list)")
    args = parser.parse_args()
    build, out = args.build.resolve(), args.dotnet.resolve()
    devices = int(args.devices.split(",")[0])
    warm, window = (1.0, 3.0) if args.quick else (2.0, 10.0)
    work = build / "bench" / "dotnet-host"
    work.mkdir(parents=True, exist_ok=True)

    # Fresh devices for each row: a row starts from a flood that no host has
    # slowed yet.
    rows: List[List[str]] = []
    figures = {}
    for name, run in (
        ("plain TCP, one reader thread (floor)", lambda p: c_row(build, "tcp", p, warm, window)),
        ("C, data callback that counts", lambda p: c_row(build, "lib", p, warm, window)),
        ("C#, FrameReceived that counts", lambda p: dotnet_row(build, out, "frame", p, warm, window)),
        ("C#, FramesReceived that counts", lambda p: dotnet_row(build, out, "batch", p, warm, window)),
        ("C#, FrameReceived, batch export unbound (one call a frame)",
         lambda p: dotnet_row(build, out, "frame-unbatched", p, warm, window)),
    ):
        process, ports = start_devices(build / "tools" / "limsim", work, devices)
        try:
            figures[name] = run(ports)
        finally:
            process.terminate()
            process.wait(10)
    floor = figures["plain TCP, one reader thread (floor)"]
    for name, f in figures.items():
        numbered = f["lost"] + f["frames_per_s"] * window
        share = 100 * f["lost"] / numbered if numbered else 0
        rows.append([name, f"{f['frames_per_s']:.0f}", f"{f['frames_per_s'] / floor['frames_per_s']:.2f}",
                     f"{f['lost']:.0f} ({share:.1f} %)", f"{100 * f['cpu']:.0f}"])
    table(f"C# host (Mono), {devices} devices flooding {SIZE}-byte frames (limsim --flood); {window:g} s window "
          f"after {warm:g} s warm-up; lost: missing from the devices' numbering (floor: plain TCP, one reader "
          "thread taking the connections in turn)",
          ["host", "frames/s", "ratio to floor", "lost in the window", "host CPU %"], rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
