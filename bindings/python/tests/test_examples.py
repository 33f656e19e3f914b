"""The example scripts as a new user runs them: against limsim, ended by
their time, by SIGTERM, and a fleet of devices of which one refuses."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

pytestmark = pytest.mark.needs_build

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def run(*args: str, **kw) -> subprocess.Popen:
    env = dict(os.environ, PYTHONPATH=str(EXAMPLES.parent / "src") + os.pathsep + os.environ.get("PYTHONPATH", ""))
    return subprocess.Popen([sys.executable, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env, **kw)


def test_watch_device_ends_on_sigterm_without_a_traceback(limsim) -> None:
    sim = limsim("--echo", "--quiet")
    proc = run(str(EXAMPLES / "watch_device.py"), "127.0.0.1", str(sim.port), "30")
    deadline = time.monotonic() + 10
    line = ""
    while "connected" not in line and time.monotonic() < deadline:
        line = proc.stdout.readline()
    assert "connected" in line
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=15)
    assert proc.returncode == 130 and "Traceback" not in err, err


def test_many_devices_sums_the_fleet_up_with_the_causes(limsim, tmp_path: Path) -> None:
    sim = limsim("--devices", "20", "--quiet")
    refusing = limsim("--refuse-for", "60", "--quiet")
    devices = tmp_path / "devices"
    devices.write_text("# the fleet\n" + "".join(f"127.0.0.1:{p}\n" for p in sim.ports + refusing.ports))
    proc = run(str(EXAMPLES / "many_devices.py"), str(devices), "4")
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    assert "21 devices: 20 up, 1 not (1 refused)" in out, out + err
