"""Forced garbage collections while frames flow both ways, for a minute
(LIMLINK_SOAK_SECONDS): the callbacks the library holds must outlive every
collection, the binding must keep the live object and let the destroyed one
go, and no frame may be lost.

No loss is what the library promises a host that keeps up, so the test is
paced to keep up on a loaded machine of two cores: the library's callbacks
need the interpreter lock for every frame, and threads that collect without
pause would hand it over only once a switch interval (5 ms), slower than a
device at 200 frames a second. The collectors therefore pause between
collections, and the device and the host send at rates a starved callback
thread still carries."""

from __future__ import annotations

import gc
import os
import threading
import time
import weakref

import pytest

import limlink

pytestmark = [pytest.mark.needs_build, pytest.mark.soak]

SOAK_SECONDS = float(os.environ.get("LIMLINK_SOAK_SECONDS", "60"))
HOST_RATE = 100  # frames a second the host sends, echoed by the device
DEVICE_RATE = 50  # frames a second of the device's own
COLLECTOR_PAUSE = 0.005  # seconds each collector leaves the lock to others


def _collect_until(stop: threading.Event, done: list) -> None:
    while not stop.is_set():
        junk = [[object()] for _ in range(1000)]
        junk.append(junk)  # a cycle, so that only the collector frees it
        del junk
        gc.collect()
        done.append(1)
        stop.wait(COLLECTOR_PAUSE)


def test_callbacks_survive_forced_collections(limsim) -> None:
    sim = limsim("--echo", "--send-rate", str(DEVICE_RATE), "--send-type", "3000", "--quiet",
                 duration=SOAK_SECONDS + 60)
    from_device, echoes, codes = [], [], []
    arrived = threading.Condition()

    def on_frame(event: limlink.FrameEvent) -> None:
        # Only numbers are kept: a growing list of frames would make every
        # forced collection slower, until the test paces itself and not the
        # collector.
        frame = event.frame
        with arrived:
            (from_device if frame.type == 3000 else echoes).append((frame.param0, len(frame.body)))
            arrived.notify_all()

    def on_link(event: limlink.LinkEvent) -> None:
        with arrived:
            codes.append(event.code)
            arrived.notify_all()

    def start() -> "weakref.ref[limlink.Gearlink]":
        # Only the binding keeps the object and its callbacks: the test holds
        # a weak reference, which dies if the binding lets them go.
        gearlink = limlink.Gearlink(on_frame=on_frame, on_link=on_link, queue_events=False)
        gearlink.init()
        gearlink.open(1, "127.0.0.1", sim.port)
        return weakref.ref(gearlink)

    ref = start()
    gc.collect()
    with arrived:
        assert arrived.wait_for(lambda: limlink.Notification.CONNECTED in codes, 5), codes

    stop = threading.Event()
    collections: list = []
    collectors = [threading.Thread(target=_collect_until, args=(stop, collections)) for _ in range(2)]
    for thread in collectors:
        thread.start()
    sent = 0
    started = time.monotonic()
    try:
        while time.monotonic() - started < SOAK_SECONDS:
            link = ref()
            assert link is not None, "the binding let the live Gearlink go"
            link.send(1, limlink.Frame(4000, param0=sent, body=bytes(sent % 1000)))
            del link
            sent += 1
            gc.collect()
            time.sleep(max(0.0, started + sent / HOST_RATE - time.monotonic()))
    finally:
        stop.set()
        for thread in collectors:
            thread.join()

    with arrived:
        arrived.wait_for(lambda: len(echoes) >= sent, 10)
    ref().destroy()
    gc.collect()
    assert ref() is None, "a destroyed Gearlink is still held"

    assert [number for number, _ in echoes] == list(range(sent))
    assert all(length == number % 1000 for number, length in echoes)
    # The device's own frames: how many came is the pace of a loaded
    # machine; that none was lost is the promise.
    counts = [number for number, _ in from_device]
    assert counts, "no frame of the device's own came"
    # Beside one after each frame sent, the collectors forced a collection
    # every few milliseconds (the loop's pace is the test's own, not a
    # promise: a loaded machine of two cores may slow it well below its aim).
    assert sent > SOAK_SECONDS * HOST_RATE / 10, sent
    assert len(collections) > SOAK_SECONDS * 20, len(collections)
    assert counts == list(range(counts[0], counts[0] + len(counts))), "a device frame was lost"
    assert limlink.Notification.CLOSING not in codes and codes.count(limlink.Notification.CONNECTED) == 1
