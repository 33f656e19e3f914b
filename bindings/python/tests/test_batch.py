"""Frames handed over in batches (library 1007 on) and one at a time (older
libraries, or the batch export left unbound): what the callbacks see is the
same either way."""

from __future__ import annotations

import struct
import threading
import time
from collections import defaultdict
from typing import Dict, Iterator, List

import pytest

import limlink
import limlink.gearlink
from conftest import link_event, wait_event
from limlink import Notification as N

pytestmark = pytest.mark.needs_build

SIZE = 120


def _param0(raw: object) -> int:
    return struct.unpack_from("<I", raw, 16)[0]


@pytest.fixture(params=["batches", "frame by frame"])
def path(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> Iterator[str]:
    """Which way the frames come. Frame by frame is the older library's way,
    made here by leaving the batch export unbound."""
    if request.param == "frame by frame":
        monkeypatch.setattr(limlink.gearlink, "GEARLINK_VERSION_BATCH", 1 << 30)
    else:
        with limlink.Gearlink(queue_events=False) as probe:
            if probe.version < limlink.GEARLINK_VERSION_BATCH:
                pytest.skip(f"Gearlink {probe.version} has no batch callback")
    yield request.param


def _consecutive(numbers: List[int]) -> bool:
    return all(b == a + 1 for a, b in zip(numbers, numbers[1:]))


def test_frames_arrive_whole_and_in_order_to_both_callbacks(path: str, limsim) -> None:
    sim = limsim("--devices", "3", "--flood", "--send-size", str(SIZE), "--quiet")
    by_batch: Dict[int, List[int]] = defaultdict(list)
    by_frame: Dict[int, List[int]] = defaultdict(list)
    sizes: List[int] = []
    broken: List[str] = []

    def on_batch(batch: limlink.FrameBatch) -> None:
        sizes.append(len(batch))
        for device_id, frame_type, view in batch.frames():
            magic, total = struct.unpack_from("<I28xI", view)
            if len(view) != SIZE or total != SIZE or magic != limlink.MAGIC or frame_type != 3000:
                broken.append(f"device {device_id}: {len(view)} bytes of type {frame_type}")
            by_batch[device_id].append(_param0(view))

    def on_frame(event: limlink.FrameEvent) -> None:
        frame = event.frame
        if frame.total_length != SIZE or len(frame.body) != SIZE - limlink.HEADER_SIZE:
            broken.append(f"event of device {event.device_id}: {frame!r}")
        by_frame[event.device_id].append(frame.param0)

    with limlink.Gearlink(on_frame, on_batch=on_batch, queue_events=False) as link:
        assert link.batched is (path == "batches")
        for device_id, port in enumerate(sim.ports):
            link.open(device_id, "127.0.0.1", port)
        deadline = time.monotonic() + 10
        while min((len(by_frame[d]) for d in range(3)), default=0) < 3000 and time.monotonic() < deadline:
            time.sleep(0.05)
        for device_id in range(3):
            link.close(device_id)
    assert broken == []
    for device_id in range(3):
        frames = by_frame[device_id]
        assert len(frames) >= 3000, f"device {device_id}: {len(frames)} frames in 10 s"
        # Nothing lost, doubled or moved: a flood this short loses nothing.
        assert _consecutive(frames), f"device {device_id}: numbers out of order"
        assert by_batch[device_id] == frames
    if path == "batches":
        assert max(sizes) > 1 and max(sizes) <= 256
    else:
        assert set(sizes) == {1}


@pytest.mark.parametrize("closer", ["on_frame", "on_batch"])
def test_a_device_closed_mid_batch_gets_no_more_frames(path: str, closer: str, limsim) -> None:
    sim = limsim("--devices", "2", "--flood", "--send-size", str(SIZE), "--quiet")
    seen: Dict[int, int] = defaultdict(int)
    after_close: List[int] = []
    state = {"closed": False, "left_in_batch": 0, "zeros_in_batch": 0, "zeros_seen": 0}
    closed = threading.Event()
    link: limlink.Gearlink

    def on_batch(batch: limlink.FrameBatch) -> None:
        zeros = sum(1 for device_id, _, _ in batch.frames() if device_id == 0)
        state.update(zeros_in_batch=zeros, zeros_seen=0)
        if closer == "on_batch" and not state["closed"] and seen[0] >= 500 and zeros:
            link.close(0)
            state.update(closed=True, left_in_batch=zeros)
            closed.set()

    def on_frame(event: limlink.FrameEvent) -> None:
        if event.device_id == 0:
            if state["closed"]:
                after_close.append(event.frame.param0)
            state["zeros_seen"] += 1
        seen[event.device_id] += 1
        # Closed where more of its frames follow in the batch, when there is one.
        left = state["zeros_in_batch"] - state["zeros_seen"]
        if closer == "on_frame" and not state["closed"] and seen[0] >= 500 and (left > 0 or path != "batches"):
            link.close(0)
            state.update(closed=True, left_in_batch=left)
            closed.set()

    with limlink.Gearlink(on_frame, on_batch=on_batch, queue_events=False) as link:
        link.open(0, "127.0.0.1", sim.ports[0])
        link.open(1, "127.0.0.1", sim.ports[1])
        assert closed.wait(15), f"device 0 never reached 500 frames in a batch that held more: {dict(seen)}"
        ones = seen[1]
        deadline = time.monotonic() + 10
        while seen[1] < ones + 1000 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert seen[1] >= ones + 1000, "the other device stopped too"
        assert link.devices == {1}
    assert after_close == []
    if path == "batches":
        assert state["left_in_batch"] > 0


def test_a_batch_lends_views_for_its_call_only(path: str, limsim) -> None:
    sim = limsim("--send-rate", "200", "--send-size", str(SIZE), "--quiet")
    kept: List[object] = []
    copies: List[limlink.FrameEvent] = []
    got = threading.Event()

    def on_batch(batch: limlink.FrameBatch) -> None:
        if kept:
            return
        frames = list(batch.frames())
        copies.extend(batch.events())
        kept.extend([batch, frames])
        assert [bytes(view) for _, _, view in frames] == [e.frame.to_bytes() for e in copies]
        assert frames[0][2].readonly
        got.set()

    with limlink.Gearlink(on_batch=on_batch, queue_events=False) as link:
        link.open(0, "127.0.0.1", sim.port)
        assert got.wait(5)
    batch, frames = kept
    assert len(batch) == len(frames) == len(copies) >= 1
    with pytest.raises(ValueError):
        frames[0][2].tobytes()
    with pytest.raises(ValueError, match="has returned"):
        next(batch.frames())
    assert copies[0].device_id == 0 and copies[0].frame.type == 3000


def test_link_events_keep_their_place_among_the_frames(path: str, limsim) -> None:
    # A device that sends, breaks the link and comes back: its frames before
    # the 2003 reach the queue before it, those of the new link after the 2001.
    sim = limsim("--send-rate", "2000", "--drop-after", "1", "--drop-limit", "1", "--quiet")
    with limlink.Gearlink() as link:
        link.open(4, "127.0.0.1", sim.port)
        seen: list = []
        wait_event(link.next_event, link_event(4, N.CONNECTED), 5, seen)
        wait_event(link.next_event, link_event(4, N.CLOSING), 5, seen)
        first = [e.frame.param0 for e in seen if isinstance(e, limlink.FrameEvent)]
        seen = []
        wait_event(link.next_event, link_event(4, N.CONNECTED), 5, seen)
        deadline = time.monotonic() + 5
        later = []
        while len(later) < 50 and time.monotonic() < deadline:
            event = link.next_event(0.5)
            if isinstance(event, limlink.FrameEvent):
                later.append(event.frame.param0)
    assert len(first) > 100 and _consecutive(first)
    # Between the 2003 and the 2001 nothing of the old link may follow.
    assert not any(isinstance(e, limlink.FrameEvent) for e in seen)
    assert len(later) >= 50 and _consecutive(later)
