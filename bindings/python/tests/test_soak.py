"""Forced garbage collections while frames flow both ways, for a minute
(LIMLINK_SOAK_SECONDS): the callbacks the library holds must outlive every
collection, and no frame may be lost."""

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
HOST_RATE = 300  # frames a second the host sends, echoed by the device


def _collect_until(stop: threading.Event) -> None:
    while not stop.is_set():
        junk = [[object()] for _ in range(1000)]
        junk.append(junk)  # a cycle, so that only the collector frees it
        del junk
        gc.collect()


def test_callbacks_survive_forced_collections(limsim) -> None:
    sim = limsim("--echo", "--send-rate", "200", "--send-type", "3000", "--quiet",
                 duration=SOAK_SECONDS + 60)
    from_device, echoes, codes = [], [], []
    arrived = threading.Condition()

    def on_frame(event: limlink.FrameEvent) -> None:
        with arrived:
            (from_device if event.frame.type == 3000 else echoes).append(event.frame)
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
    collectors = [threading.Thread(target=_collect_until, args=(stop,)) for _ in range(2)]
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

    assert [f.param0 for f in echoes] == list(range(sent))
    assert all(len(f.body) == f.param0 % 1000 for f in echoes)
    counts = [f.param0 for f in from_device]
    assert len(counts) > SOAK_SECONDS * 100
    assert counts == list(range(counts[0], counts[0] + len(counts))), "a device frame was lost"
    assert limlink.Notification.CLOSING not in codes and codes.count(limlink.Notification.CONNECTED) == 1
