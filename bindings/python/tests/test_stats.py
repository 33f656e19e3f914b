"""The counters through the binding: the library's, and the binding's own
queue drops beside them."""

from __future__ import annotations

import os
import sys
import time

import pytest

import limlink
from conftest import link_event, wait_event
from limlink import Notification as N

pytestmark = pytest.mark.needs_build


def wait_stats(link: limlink.Gearlink, device_id: int, done, timeout: float = 10) -> limlink.LinkStats:
    deadline = time.monotonic() + timeout
    while True:
        stats = link.stats(device_id)
        if done(stats) or time.monotonic() > deadline:
            return stats
        time.sleep(0.02)


def test_counters_add_up_and_the_queue_drops_are_counted_per_device(limsim) -> None:
    sim = limsim("--echo")
    seen_in_callback = []

    def on_frame(event: limlink.FrameEvent) -> None:
        # From the dispatcher thread, inside the callback.
        seen_in_callback.append(link.stats(event.device_id).frames_delivered)

    # A queue of 10 that nobody reads: the rest of the events are dropped.
    with limlink.Gearlink(on_frame=on_frame, max_queued_events=10) as link:
        link.open(1, "127.0.0.1", sim.port)
        deadline = time.monotonic() + 5
        while not link.stats(1).link_up and time.monotonic() < deadline:
            time.sleep(0.02)
        for serial in range(50):
            link.send(1, limlink.Frame(3000, param0=serial, body=b"x" * 24))
        stats = wait_stats(link, 1, lambda s: s.frames_written == 50 and s.frames_delivered >= 50)

        assert isinstance(stats, limlink.LinkStats)
        assert stats.link_up and stats.connections == 1
        assert (stats.frames_accepted, stats.bytes_accepted) == (50, 50 * 64)
        assert (stats.frames_written, stats.bytes_written) == (50, 50 * 64)
        assert stats.frames_received == stats.frames_delivered + stats.waiting_to_host_frames
        assert stats.frames_delivered >= 50
        # The library dropped nothing; the binding's queue dropped all but
        # the newest 10 of this device's events.
        assert stats.frames_dropped == stats.event_queue_dropped
        assert stats.event_queue_dropped == link.dropped_events > 0
        # Counted as handed over: frame by frame, each one as its callback
        # begins; in batches, a batch's frames before its first callback.
        assert all(n >= i for i, n in enumerate(seen_in_callback, 1))
        assert seen_in_callback == sorted(seen_in_callback)
        if not link.batched:
            assert seen_in_callback[:3] == [1, 2, 3]

        with pytest.raises(limlink.UnknownDeviceError, match="device 2 is not open"):
            link.stats(2)
        with pytest.raises(limlink.InvalidArgumentError):
            link.stats(-1)
    with pytest.raises(limlink.NotInitialisedError):
        link.stats(1)


def test_frames_handed_over_while_the_link_is_down(link: limlink.Gearlink, limsim) -> None:
    sim = limsim("--refuse-for", "60")
    link.open(4, "127.0.0.1", sim.port)
    wait_event(link.next_event, link_event(4, N.CLOSING), 5)
    for _ in range(120):
        link.send(4, limlink.Frame(3000))
    stats = wait_stats(link, 4, lambda s: s.dropped_link_down_frames == 20)
    assert (stats.dropped_link_down_frames, stats.waiting_to_device_frames) == (20, 100)
    assert (stats.link_up, stats.connections, stats.frames_written) == (False, 0, 0)


@pytest.mark.skipif(sys.platform == "win32", reason="the limit of open files is a POSIX one")
def test_why_a_device_does_not_connect_refused_then_no_descriptor_left(link: limlink.Gearlink, limsim) -> None:
    import resource

    sim = limsim("--refuse-for", "60")
    before = time.time()
    link.open(6, "127.0.0.1", sim.port)
    stats = wait_stats(link, 6, lambda s: s.connect_failures >= 1)
    assert stats.last_failure_cause is limlink.FailureCause.REFUSED
    assert str(stats.last_failure_cause) == "refused" and stats.last_failure.startswith("refused at ")
    assert stats.connections == 0 and stats.connect_attempts >= stats.connect_failures
    assert stats.last_failure_time is not None
    assert before - 1 <= stats.last_failure_time.timestamp() <= time.time() + 1

    # The process runs out of descriptors: the device's next attempts find
    # none left for their socket (the one its attempt under way holds is
    # taken too, as soon as that attempt gives it back).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    fillers = []

    def starve(stats: limlink.LinkStats) -> bool:
        while True:
            try:
                fillers.append(os.open(os.devnull, os.O_RDONLY))
            except OSError:
                return stats.last_failure_cause == limlink.FailureCause.NO_DESCRIPTOR

    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (len(os.listdir("/proc/self/fd")) + 32, hard))
        stats = wait_stats(link, 6, starve)
    finally:
        for fd in fillers:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert stats.last_failure_cause is limlink.FailureCause.NO_DESCRIPTOR
    assert stats.last_failure.startswith("no descriptor left at ")
