"""Gearlink through the binding, against limsim on loopback."""

from __future__ import annotations

import logging
import os
import subprocess
import sys
import threading
import time

import pytest

import conftest
import limlink
from conftest import frame_event, link_event, wait_event
from limlink import Notification as N

pytestmark = pytest.mark.needs_build


def test_connect_frames_both_ways_and_keepalive(link: limlink.Gearlink, limsim) -> None:
    sim = limsim("--echo")
    assert link.open(1, "127.0.0.1", sim.port) is True
    connected = wait_event(link.next_event, link_event(1, N.CONNECTED), 5)
    assert (connected.address, connected.port) == ("127.0.0.1", sim.port)

    link.send(1, limlink.Frame(3000, param0=7, param3=0xFFFFFFFF, body=b"hello device"))
    # Raw bytes with a wrong check word: the library sets the right one.
    raw = limlink.Frame(3001, body=bytes(range(200))).to_bytes()
    link.send(1, bytearray(raw[:36] + b"\0\0\0\0" + raw[40:]))

    echo = wait_event(link.next_event, frame_event(1, 3000), 5).frame
    assert (echo.param0, echo.param3, echo.body, echo.route) == (7, 0xFFFFFFFF, b"hello device", 1)
    echo = wait_event(link.next_event, frame_event(1, 3001), 5).frame
    assert limlink.Frame.from_bytes(echo.to_bytes()).body == bytes(range(200))
    assert sim.wait_for_log("rx type 3001 len 240")

    wait_event(link.next_event, link_event(1, N.KEEPALIVE_ANSWERED), 12)


def test_reconnects_after_the_device_drops_the_link(link: limlink.Gearlink, limsim) -> None:
    sim = limsim("--drop-after", "1", "--drop-limit", "1")
    link.open(2, "127.0.0.1", sim.port)
    for code in (N.CONNECTED, N.CLOSING, N.CONNECTED):
        wait_event(link.next_event, link_event(2, code), 6)


def test_a_silent_device_is_reported(link: limlink.Gearlink, limsim) -> None:
    sim = limsim("--no-keepalive-reply")
    link.open(3, "127.0.0.1", sim.port)
    seen: list = []
    wait_event(link.next_event, link_event(3, N.RECEIVE_TIMEOUT), 25, seen)
    codes = [e.code for e in seen]
    assert N.CONNECTED in codes and N.KEEPALIVE_UNANSWERED in codes and N.CLOSING in codes
    assert N.KEEPALIVE_ANSWERED not in codes


def test_open_again_moves_the_device_and_close_ends_it(link: limlink.Gearlink, limsim) -> None:
    sim = limsim("--devices", "2")
    first, second = sim.ports
    assert link.open(4, "127.0.0.1", first) is True
    wait_event(link.next_event, link_event(4, N.CONNECTED), 5)
    assert link.open(4, "127.0.0.1", second) is False
    assert wait_event(link.next_event, link_event(4, N.CONNECTED), 5).port == second
    assert link.devices == {4}

    link.close(4)
    assert link.devices == set()
    with pytest.raises(limlink.UnknownDeviceError, match="device 4 is not open"):
        link.close(4)


@pytest.mark.parametrize(
    "device_id, address, port, says",
    [
        (1, "1.2.3", 40001, "not a dotted IPv4"),
        (1, "256.0.0.1", 40001, "not a dotted IPv4"),
        (1, "localhost", 40001, "not a dotted IPv4"),
        (1, "0x7f.0.0.1", 40001, "not a dotted IPv4"),
        (1, " 1.2.3.4", 40001, "not a dotted IPv4"),
        (1, "0127.0000.0000.001", 40001, "longer than the 15 characters"),
        (1, b"127.0.0.1", 40001, "not a string"),
        (1, "127.0.0.1", 0, "port 0 is outside 1 to 65535"),
        (1, "127.0.0.1", -1, "port -1"),
        (1, "127.0.0.1", 65536, "port 65536"),
        (-1, "127.0.0.1", 40001, "device id -1 is outside 0 to 65535"),
        (65536, "127.0.0.1", 40001, "device id 65536"),
        (True, "127.0.0.1", 40001, "device id True is not an integer"),
    ],
)
def test_open_refuses_bad_arguments(link: limlink.Gearlink, device_id, address, port, says) -> None:
    with pytest.raises(limlink.InvalidArgumentError, match=says):
        link.open(device_id, address, port)
    assert link.devices == set()


def test_open_accepts_the_edges(link: limlink.Gearlink) -> None:
    # Leading zeros are decimal; nothing listens there, which is no error.
    assert link.open(0, "127.000.000.001", 1) is True
    assert link.open(65535, "127.0.0.1", 65535) is True
    assert link.devices == {0, 65535}


@pytest.mark.parametrize(
    "frame, says",
    [
        (b"\xa5\x96\xec\xf5", "4 bytes; a LIM frame has at least 40"),
        (bytes(40), "not a LIM frame: it starts with 00000000"),
        (limlink.Frame(3000).to_bytes() + b"extra", "totalLength says 40 bytes, but 45"),
        (limlink.Frame(3000).to_bytes()[:32] + (400).to_bytes(4, "little") + bytes(4),
         "totalLength says 400 bytes, but 40"),
        ("a596ecf5", "a Frame or bytes, not str"),
    ],
)
def test_send_refuses_what_is_no_whole_frame(link: limlink.Gearlink, frame, says) -> None:
    link.open(1, "127.0.0.1", 1)
    with pytest.raises(limlink.InvalidArgumentError, match=says):
        link.send(1, frame)


def test_send_to_an_unknown_id(link: limlink.Gearlink) -> None:
    with pytest.raises(limlink.UnknownDeviceError, match="SendLIM refused: device 9 is not open"):
        link.send(9, limlink.Frame(3000))


def test_send_takes_64_mib_and_says_why_it_refuses_more(link: limlink.Gearlink) -> None:
    link.open(1, "127.0.0.1", 1)
    largest = limlink.Frame(3000, body=bytes(64 * 1024 * 1024 - limlink.HEADER_SIZE))
    link.send(1, largest)
    too_large = limlink.Frame(3000, body=bytes(64 * 1024 * 1024 - limlink.HEADER_SIZE + 1))
    with pytest.raises(limlink.InvalidArgumentError, match="67108865 bytes is larger than 67108864"):
        link.send(1, too_large)


def test_the_memory_budget_is_set_read_and_says_no_room(link: limlink.Gearlink) -> None:
    try:
        budget = link.set_memory_budget(1)
        assert budget.host_bytes == 1024 * 1024
        assert link.memory_budget().host_bytes == budget.host_bytes
        # A device that never connects: what waits for it stays, and the
        # second frame of 768 KiB finds no room in the 1 MiB budget.
        link.open(1, "127.0.0.1", 1)
        frame = limlink.Frame(3000, body=bytes(768 * 1024))
        link.send(1, frame)
        with pytest.raises(limlink.NoRoomError, match="no room for the frame of 786472 bytes"):
            link.send(1, frame)
        assert link.memory_budget().held_bytes >= 768 * 1024
    finally:
        restored = link.set_memory_budget(0)
    assert restored.host_bytes == restored.default_bytes


def test_calls_outside_the_life_of_the_library() -> None:
    gearlink = limlink.Gearlink()
    assert gearlink.version == 1007
    calls = [lambda: gearlink.open(1, "127.0.0.1", 1), lambda: gearlink.send(1, limlink.Frame(1)),
             lambda: gearlink.close(1)]
    for call in calls:
        with pytest.raises(limlink.NotInitialisedError, match="not initialised"):
            call()
    with gearlink:
        gearlink.open(1, "127.0.0.1", 1)
    for call in calls:
        with pytest.raises(limlink.NotInitialisedError, match="destroyed"):
            call()
    gearlink.destroy()  # again: nothing to do


def test_one_live_gearlink_per_process(link: limlink.Gearlink) -> None:
    link.open(1, "127.0.0.1", 1)
    with pytest.raises(limlink.AlreadyLiveError, match="another Gearlink is live"):
        limlink.Gearlink().init()
    with pytest.raises(limlink.AlreadyLiveError, match="this Gearlink is already live"):
        link.init()
    assert link.devices == {1}
    link.send(1, limlink.Frame(3000))  # the first one still works


def test_destroy_and_init_from_a_callback_are_refused(limsim) -> None:
    sim = limsim("--echo")
    outcome: dict = {}
    done = threading.Event()

    def on_link(event: limlink.LinkEvent) -> None:
        if event.code != N.CONNECTED or done.is_set():
            return
        for name, call in (("destroy", gearlink.destroy), ("init", gearlink.init)):
            try:
                call()
            except limlink.LimError as error:
                outcome[name] = error
        # What a callback may do still works from here.
        gearlink.send(5, limlink.Frame(3000, body=b"from the callback"))
        done.set()

    with limlink.Gearlink(on_link=on_link) as gearlink:
        gearlink.open(5, "127.0.0.1", sim.port)
        assert done.wait(5)
        assert gearlink.is_live
        assert wait_event(gearlink.next_event, frame_event(5, 3000), 5).frame.body == b"from the callback"
    assert isinstance(outcome["destroy"], limlink.CalledFromCallbackError)
    assert "GearlinkDestory refused" in str(outcome["destroy"])
    assert "dispatcher thread" in str(outcome["destroy"])
    assert isinstance(outcome["init"], limlink.CalledFromCallbackError)


def test_a_callback_that_raises_is_logged_and_delivery_goes_on(limsim, caplog) -> None:
    sim = limsim("--echo")
    calls = []

    def on_frame(event: limlink.FrameEvent) -> None:
        calls.append(event.frame.param0)
        raise RuntimeError(f"host bug at frame {event.frame.param0}")

    def on_link(event: limlink.LinkEvent) -> None:
        raise KeyboardInterrupt  # not even this may reach the library

    caplog.set_level(logging.ERROR, logger="limlink")
    with limlink.Gearlink(on_frame=on_frame, on_link=on_link) as gearlink:
        gearlink.open(6, "127.0.0.1", sim.port)
        wait_event(gearlink.next_event, link_event(6, N.CONNECTED), 5)
        for n in range(3):
            gearlink.send(6, limlink.Frame(3000, param0=n))
        for n in range(3):
            assert wait_event(gearlink.next_event, frame_event(6, 3000), 5).frame.param0 == n
    assert calls == [0, 1, 2]
    messages = [r.getMessage() for r in caplog.records]
    assert sum("the on_frame callback raised" in m for m in messages) == 3
    assert any("the on_link callback raised" in m for m in messages)
    assert any("host bug at frame 2" in (r.exc_text or "") for r in caplog.records)


def test_the_first_program_of_the_docs_ends_by_itself(limsim, tmp_path) -> None:
    docs = (conftest.REPO / "docs" / "bindings.md").read_text()
    program = docs.split("### A first program", 1)[1].split("```python\n", 1)[1].split("```", 1)[0]
    sim = limsim("--echo")
    script = tmp_path / "first.py"
    script.write_text(program.replace("40001", str(sim.port)))
    started = time.monotonic()
    # The same limlink as this test's, installed or from the sources.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(limlink.__file__)))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert "1 3000 b'hello'" in done.stdout, done.stdout
    assert time.monotonic() - started < 9, done.stdout


def test_the_event_queue_drops_its_oldest_and_counts_each_drop_with_a_reader_beside() -> None:
    from limlink._common import EventQueue

    queue: EventQueue[int] = EventQueue(100)
    taken: list = []
    done = threading.Event()

    def reader() -> None:
        while not done.is_set() or queue._items:
            item = queue.get(0.05)
            if item is not None:
                taken.append(item)

    thread = threading.Thread(target=reader)
    thread.start()
    for i in range(200_000):
        queue.put(i)
    done.set()
    thread.join(10)
    # Each event was either read or counted as dropped, and the read ones in order.
    assert len(taken) + queue.dropped == 200_000
    assert taken == sorted(taken) and taken[-1] == 199_999
    # A reader that waits is woken by the next put, and a closed queue ends it.
    threading.Timer(0.1, queue.put, (7,)).start()
    assert queue.get(5) == 7
    threading.Timer(0.1, queue.close).start()
    assert queue.get(5) is None


def test_a_frame_event_reads_its_frame_when_asked_and_cannot_change() -> None:
    frame = limlink.Frame(3000, param0=5, body=b"abc", route=1)
    lazy = limlink.FrameEvent._of_bytes(1, frame.to_bytes())
    assert lazy == limlink.FrameEvent(1, frame) and hash(lazy) == hash(limlink.FrameEvent(1, frame))
    assert (lazy.frame.param0, lazy.frame.body, lazy.frame is lazy.frame) == (5, b"abc", True)
    assert lazy != limlink.FrameEvent(2, frame)
    with pytest.raises(AttributeError):
        lazy.device_id = 3  # type: ignore[misc]
    assert "param0=5" in repr(lazy)


def test_library_log_lines_reach_logging_with_level_and_device(limsim, caplog, capfd) -> None:

    sim = limsim("--quiet")
    refusing = limsim("--refuse-for", "60", "--quiet")
    caplog.set_level(logging.DEBUG, logger="limlink.gearlink")
    with limlink.Gearlink() as link:
        link.open(4, "127.0.0.1", refusing.port)
        link.open(5, "127.0.0.1", sim.port)
        deadline = time.monotonic() + 10

        def record(device_id: int, text: str):
            for r in caplog.records:
                if getattr(r, "device_id", None) == device_id and text in r.getMessage():
                    return r
            return None

        while (record(4, "failed: refused") is None or record(5, "connect to server") is None) and (
            time.monotonic() < deadline
        ):
            time.sleep(0.05)
        refused, connected = record(4, "failed: refused"), record(5, "connect to server")
        assert refused is not None and connected is not None, [r.getMessage() for r in caplog.records]
        assert refused.levelno == logging.DEBUG and refused.port == refusing.port
        assert refused.name == "limlink.gearlink"
        assert connected.levelno == logging.INFO and connected.address == "127.0.0.1"
        assert connected.getMessage() == f"device 5 (127.0.0.1:{sim.port}): connect to server[127.0.0.1]"
    # Handed to logging, the trace lines are no longer printed.
    assert "connect to server" not in capfd.readouterr().out
