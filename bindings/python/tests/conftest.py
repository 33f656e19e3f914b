"""Fixtures: the built libraries, limsim as a real device on loopback, and
waiting on the binding's event queues.

The libraries and limsim are taken from LIMLINK_GEARLINK, LIMLINK_GEARSCOUT
and LIMSIM, or else from the release build of the source tree
(build/release). Tests that need them are skipped when they are missing,
unless LIMLINK_REQUIRE_BUILD is set (as scripts/test-python.sh sets it).
"""

from __future__ import annotations

import os
import socket
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Iterator, List, Optional

import pytest

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[2]
BUILD = Path(os.environ.get("LIMLINK_BUILD", REPO / "build" / "release"))

try:
    import limlink  # an installed copy, as scripts/test-python.sh tests it
except ImportError:
    sys.path.insert(0, str(HERE.parent / "src"))
    import limlink

_defaults = {
    "LIMLINK_GEARLINK": BUILD / "gearlink" / "libGearlink.so.1",
    "LIMLINK_GEARSCOUT": BUILD / "gearscout" / "libGearscout.so.1",
    "LIMSIM": BUILD / "tools" / "limsim",
}
for _name, _path in _defaults.items():
    os.environ.setdefault(_name, str(_path))


def pytest_collection_modifyitems(config: pytest.Config, items: List[pytest.Item]) -> None:
    missing = [f"{n}={os.environ[n]}" for n in _defaults if not Path(os.environ[n]).is_file()]
    if missing and os.environ.get("LIMLINK_REQUIRE_BUILD"):
        raise pytest.UsageError("not built: " + ", ".join(missing))
    if missing:
        skip = pytest.mark.skip(reason="not built: " + ", ".join(missing))
        for item in items:
            if "needs_build" in item.keywords:
                item.add_marker(skip)


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line("markers", "needs_build: uses the built libraries or limsim")
    config.addinivalue_line("markers", "soak: the long run under forced garbage collection")
    config.addinivalue_line("markers", "multicast: opens Gearscout (loopback-only namespace)")


class Limsim:
    """One limsim process; ``ports`` are its devices' TCP ports."""

    def __init__(self, args: List[str], work: Path, duration: float) -> None:
        self.log_path = work / "limsim.log"
        port_file = work / "ports"
        self._log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            [os.environ["LIMSIM"], "--port-file", str(port_file), "--duration", str(duration), *args],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT,
        )
        deadline = time.monotonic() + 10
        while not port_file.exists() or not port_file.read_text().endswith("\n"):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"limsim did not start: {self.log()}")
            time.sleep(0.02)
        self.ports = [int(line) for line in port_file.read_text().split()]

    @property
    def port(self) -> int:
        return self.ports[0]

    def log(self) -> str:
        self._log.flush()
        return self.log_path.read_text(errors="replace")

    def wait_for_log(self, text: str, timeout: float = 5) -> bool:
        deadline = time.monotonic() + timeout
        while text not in self.log():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._log.close()


@pytest.fixture
def limsim(tmp_path: Path) -> Iterator[Callable[..., Limsim]]:
    """Starts limsim with the given options (for at most ``duration`` seconds,
    should a test hang); every one is ended afterwards."""
    started: List[Limsim] = []

    def start(*args: str, duration: float = 120) -> Limsim:
        work = tmp_path / f"limsim{len(started)}"
        work.mkdir()
        sim = Limsim(["--address", "127.0.0.1", *args], work, duration)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def link() -> Iterator[limlink.Gearlink]:
    """A live Gearlink, destroyed afterwards."""
    with limlink.Gearlink() as gearlink:
        yield gearlink


def wait_event(get: Callable[[float], object], match: Callable[[object], bool], timeout: float,
               seen: Optional[list] = None) -> object:
    """The first queued event that ``match``es within ``timeout`` seconds; the
    others go into ``seen``. Fails the test with what was seen otherwise."""
    deadline = time.monotonic() + timeout
    passed = [] if seen is None else seen
    while True:
        left = deadline - time.monotonic()
        event = get(left) if left > 0 else None
        if event is None:
            pytest.fail(f"no matching event within {timeout} s; saw {passed[-20:]}")
        if match(event):
            return event
        passed.append(event)


def link_event(device_id: int, code: limlink.Notification) -> Callable[[object], bool]:
    return lambda e: isinstance(e, limlink.LinkEvent) and e.device_id == device_id and e.code == code


def frame_event(device_id: int, frame_type: int) -> Callable[[object], bool]:
    return lambda e: (isinstance(e, limlink.FrameEvent) and e.device_id == device_id
                      and e.frame.type == frame_type)


def loopback_only() -> bool:
    """Whether this network namespace has no interface but loopback, so that
    multicast cannot leave the machine."""
    return all(name == "lo" for _, name in socket.if_nameindex())


needs_loopback_only = pytest.mark.skipif(
    not loopback_only(),
    reason="Gearscout joins the multicast group on every interface: run in a network namespace "
    "with nothing but loopback (scripts/test-python.sh does so as root)",
)
