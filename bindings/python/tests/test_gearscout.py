"""Gearscout through the binding: discovery and configuration against limsim.

Opening Gearscout joins the multicast group, so every test that opens it runs
only where nothing but loopback exists (a private network namespace)."""

from __future__ import annotations

import threading
import time

import pytest

import limlink
from conftest import needs_loopback_only

pytestmark = pytest.mark.needs_build

RECORD = bytes(i % 256 for i in range(328))


@pytest.fixture
def scout():
    with limlink.Gearscout() as gearscout:
        yield gearscout


def wait_frame(scout: limlink.Gearscout, match, timeout: float) -> limlink.Frame:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        frame = scout.next_frame(deadline - time.monotonic())
        if frame is not None and match(frame):
            return frame
    pytest.fail(f"no matching frame from the group within {timeout} s")


@needs_loopback_only
@pytest.mark.multicast
def test_discovery_and_configuration_on_loopback(scout: limlink.Gearscout, limsim) -> None:
    sim = limsim("--discovery", "127.0.0.1", "--devices", "2", "--quiet")
    # One request right after opening, as docs/bindings.md has it: discover()
    # waits until the library listens on the group, so the answers are heard.
    answers = {}
    scout.discover()
    for frame in scout.frames(timeout=3):
        announced = limlink.Announcement.from_frame(frame)
        if announced is not None:
            answers[announced.index] = announced
        if len(answers) == 2:
            break
    assert sorted(answers) == [0, 1], "limsim's two devices did not both answer the first request"
    for index, announced in answers.items():
        assert announced == limlink.Announcement("127.0.0.1", sim.ports[index], index, 2)
    assert sim.wait_for_log("type 100 len 40 param0 2111")

    scout.configure(RECORD, "127.0.0.1")
    heard = wait_frame(scout, lambda f: f.type == limlink.FrameType.CONFIGURATION, 5)
    assert heard.to_bytes() == limlink.Frame.configuration(RECORD).to_bytes()
    assert sim.wait_for_log("configuration frame from 127.0.0.1")

    scout.broadcast(limlink.Frame(3000, param1=42, body=b"to the group"))
    heard = wait_frame(scout, lambda f: f.type == 3000, 5)
    assert (heard.param1, heard.body) == (42, b"to the group")

    # Everything heard was counted: delivered, or waiting in the library.
    counted = scout.stats()
    assert isinstance(counted, limlink.DiscoveryStats)
    assert counted.frames_delivered >= 4
    assert counted.datagrams_received >= 4 and counted.malformed == 0
    assert counted.frames_received == counted.frames_delivered + counted.frames_dropped + counted.frames_waiting
    assert counted.moves >= 1
    assert counted.event_queue_dropped == scout.dropped_frames == 0


@needs_loopback_only
@pytest.mark.multicast
def test_close_and_open_from_the_callback_are_refused() -> None:
    outcome: dict = {}
    done = threading.Event()

    def on_frame(frame: limlink.Frame) -> None:
        if done.is_set():
            return
        for name, call in (("close", scout.close), ("open", scout.open)):
            try:
                call()
            except limlink.LimError as error:
                outcome[name] = error
        done.set()

    with limlink.Gearscout(on_frame=on_frame) as scout:
        deadline = time.monotonic() + 10
        while not done.wait(0.3) and time.monotonic() < deadline:
            scout.discover()  # heard back by the library itself
        assert done.is_set()
        assert scout.is_open
        scout.discover()  # still open
    assert isinstance(outcome["close"], limlink.CalledFromCallbackError)
    assert "CloseGearscout refused" in str(outcome["close"])
    assert isinstance(outcome["open"], limlink.CalledFromCallbackError)


@needs_loopback_only
@pytest.mark.multicast
def test_one_open_gearscout_per_process(scout: limlink.Gearscout) -> None:
    with pytest.raises(limlink.AlreadyLiveError, match="another Gearscout is live"):
        limlink.Gearscout().open()
    scout.discover()


@needs_loopback_only
@pytest.mark.multicast
@pytest.mark.parametrize(
    "record, source, says",
    [
        (RECORD[:327], "127.0.0.1", "327 bytes; an LDBCONFIG record is exactly 328"),
        (RECORD + b"x", "127.0.0.1", "329 bytes"),
        ("text", "127.0.0.1", "the record is str"),
        (RECORD, "127.0.0", "source address '127.0.0' is not a dotted IPv4"),
        (RECORD, "host.example", "not a dotted IPv4"),
        (RECORD, None, "not a string"),
    ],
)
def test_configure_refuses_bad_arguments(scout: limlink.Gearscout, record, source, says) -> None:
    with pytest.raises(limlink.InvalidArgumentError, match=says):
        scout.configure(record, source)


def test_calls_while_closed_are_refused() -> None:
    scout = limlink.Gearscout()
    assert scout.version == 1004
    for call in (scout.discover, lambda: scout.broadcast(limlink.Frame(3000)),
                 lambda: scout.configure(RECORD, "127.0.0.1")):
        with pytest.raises(limlink.NotInitialisedError, match="Gearscout is not open"):
            call()
    scout.close()  # nothing to do


@pytest.mark.parametrize(
    "frame, expected",
    [
        (limlink.Frame(101, param0=0x0A0200C0, param1=5000, param2=1, param3=3),
         limlink.Announcement("192.0.2.10", 5000, 1, 3)),
        (limlink.Frame(102, param0=0x0A0200C0, param1=5000, param2=0, param3=1), None),
        (limlink.Frame(101, param0=0x0A0200C0, param1=0, param2=0, param3=1), None),
        (limlink.Frame(101, param0=0x0A0200C0, param1=5000, param2=1, param3=1), None),
        (limlink.Frame(101, param0=0x0A0200C0, param1=5000, param2=0, param3=1, body=b"x"), None),
    ],
    ids=["announcement", "other type", "port 0", "index past count", "with a body"],
)
def test_announcement_decoder(frame: limlink.Frame, expected) -> None:
    assert limlink.Announcement.from_frame(frame) == expected
