"""What Gearlink and Gearscout objects share: the one-instance rule, the gate
that keeps calls and teardown apart, the event queue, the guard around
callbacks and the checks of dotted addresses."""

from __future__ import annotations

import collections
import contextlib
import logging
import re
import threading
import time
from typing import Callable, Deque, Dict, Generic, Iterator, Optional, TypeVar

import ctypes

from . import _native
from ._native import Library
from .errors import AlreadyLiveError, CalledFromCallbackError, InvalidArgumentError, LimError, NotInitialisedError

log = logging.getLogger("limlink")

T = TypeVar("T")

_DOTTED = re.compile(r"[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+", re.ASCII)


def check_address(address: object, what: str, room: int) -> bytes:
    """``address`` as the NUL-terminated text of a ``room``-byte buffer.

    Four decimal parts of 0 to 255; leading zeros are read as decimal, as the
    libraries read them.
    """
    if not isinstance(address, str):
        raise InvalidArgumentError(f"{what} {address!r} is not a string such as '192.0.2.10'")
    if not _DOTTED.fullmatch(address) or any(int(part) > 255 for part in address.split(".")):
        raise InvalidArgumentError(f"{what} {address!r} is not a dotted IPv4 address such as 192.0.2.10")
    if len(address) >= room:
        raise InvalidArgumentError(f"{what} {address!r} is longer than the {room - 1} characters the library reads")
    return address.encode("ascii")


def check_int(value: object, what: str, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise InvalidArgumentError(f"{what} {value!r} is not an integer")
    if not low <= value <= high:
        raise InvalidArgumentError(f"{what} {value} is outside {low} to {high}")
    return value


class InstanceSlot:
    """The one live object of a library in this process.

    Each library keeps a single state per process, and starting it again
    replaces the earlier one without a word: the slot turns that into an error
    for the second object instead.
    """

    def __init__(self, what: str, how_to_end: str) -> None:
        self._what = what
        self._how_to_end = how_to_end
        self._lock = threading.Lock()
        self.owner: Optional[object] = None

    def claim(self, owner: object) -> None:
        with self._lock:
            if self.owner is owner:
                raise AlreadyLiveError(f"this {self._what} is already live")
            if self.owner is not None:
                raise AlreadyLiveError(
                    f"another {self._what} is live in this process: the library holds one per "
                    f"process, and starting it again would end the first one's work. "
                    f"{self._how_to_end} the first one before starting this one"
                )
            self.owner = owner

    def release(self, owner: object) -> None:
        with self._lock:
            if self.owner is owner:
                self.owner = None


class CallGate:
    """Lets any number of calls through at once, or a start or teardown alone.

    The libraries must not be started or torn down while another thread is
    inside one of their calls. Calls made from the library's own callback
    thread pass without being counted: the teardown waits for that thread,
    and the library itself deals with what the callback asks meanwhile.
    """

    def __init__(self, closed_reason: str) -> None:
        self._cond = threading.Condition()
        self._calls = 0
        self._open = False
        self._closed_reason = closed_reason

    @property
    def is_open(self) -> bool:
        return self._open

    @contextlib.contextmanager
    def call(self, from_callback: bool) -> Iterator[None]:
        self.enter(from_callback)
        try:
            yield
        finally:
            self.leave(from_callback)

    # The two halves of :meth:`call`, for the calls made once per frame.
    def enter(self, from_callback: bool) -> None:
        with self._cond:
            if not self._open:
                raise NotInitialisedError(self._closed_reason)
            if not from_callback:
                self._calls += 1

    def leave(self, from_callback: bool) -> None:
        if not from_callback:
            with self._cond:
                self._calls -= 1
                if not self._open:
                    self._cond.notify_all()

    def open(self) -> None:
        with self._cond:
            self._open = True

    def close(self, reason: str) -> None:
        """Refuses new calls with ``reason`` and waits for those under way."""
        with self._cond:
            self._open = False
            self._closed_reason = reason
            self._cond.wait_for(lambda: self._calls == 0)


class CallbackGuard:
    """Knows whether this thread runs one of the binding's callbacks into
    Python, and keeps every exception of a user's callable from reaching the
    library."""

    def __init__(self) -> None:
        self._local = threading.local()

    @property
    def active(self) -> bool:
        return getattr(self._local, "depth", 0) > 0

    def enter(self) -> None:
        """Marks this thread as running a callback; :meth:`leave` unmarks it."""
        local = self._local
        local.depth = getattr(local, "depth", 0) + 1

    def leave(self) -> None:
        self._local.depth -= 1

    @contextlib.contextmanager
    def running(self) -> Iterator[None]:
        self.enter()
        try:
            yield
        finally:
            self.leave()

    @staticmethod
    def call_user(callback: Callable[[T], object], event: T, name: str) -> None:
        try:
            callback(event)
        except BaseException:  # nothing may unwind into the library's thread
            log.exception("the %s callback raised; the event stays delivered and the library goes on", name)


class EventQueue(Generic[T]):
    """A bounded, thread-safe queue of events that a script reads at its pace.

    When it is full the oldest event is dropped (and counted), as the
    libraries do with frames a host does not take in time.

    One library thread puts, any threads get. A put or a get of a queue that
    is not empty takes no lock (a deque's append and popleft are atomic): a
    put only wakes readers that wait, so a reader that keeps up with a flood
    is not woken for each frame.
    """

    def __init__(self, capacity: int) -> None:
        if capacity < 1:
            raise InvalidArgumentError(f"a queue of {capacity} events holds nothing")
        self._items: Deque[T] = collections.deque()
        self._capacity = capacity
        self._cond = threading.Condition()
        self._waiting = 0
        self._closed = False
        self.dropped = 0
        # Of the dropped events that name a device, how many per device.
        self.dropped_by_device: Dict[int, int] = {}

    def put(self, item: T) -> None:
        items = self._items
        if len(items) >= self._capacity:
            # A reader may take the oldest first: then the next goes, and
            # every count is an event that was really dropped.
            try:
                oldest = items.popleft()
                self.dropped += 1
                device = getattr(oldest, "device_id", None)
                if device is not None:
                    self.dropped_by_device[device] = self.dropped_by_device.get(device, 0) + 1
            except IndexError:
                pass
        items.append(item)
        # Read after the append: a reader that counted itself in before it
        # was read is woken; one that counts itself in later sees the item.
        if self._waiting:
            with self._cond:
                self._cond.notify()

    def get(self, timeout: Optional[float]) -> Optional[T]:
        """The next event; None once ``timeout`` seconds pass without one, or
        once the queue is closed and empty."""
        items = self._items
        try:
            return items.popleft()
        except IndexError:
            pass
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._cond:
            while True:
                self._waiting += 1
                try:
                    if items:
                        return items.popleft()
                    if self._closed:
                        return None
                    left = None if deadline is None else deadline - time.monotonic()
                    if left is not None and left <= 0:
                        return None
                    self._cond.wait(left)
                finally:
                    self._waiting -= 1

    def iterate(self, timeout: Optional[float]) -> Iterator[T]:
        while True:
            item = self.get(timeout)
            if item is None:
                return
            yield item

    def close(self) -> None:
        """Wakes every reader; what is queued can still be read."""
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def reopen(self) -> None:
        with self._cond:
            self._closed = False


class LibraryState:
    """The life of one library's per-process state, shared by Gearlink and
    Gearscout: started for one object at a time, calls kept apart from start
    and teardown, refusals from the library's own callback thread explained,
    and the queue that scripts read."""

    def __init__(self, lib: Library, slot: InstanceSlot, not_started: str,
                 queue_capacity: Optional[int]) -> None:
        self._lib = lib
        self._slot = slot
        self._gate = CallGate(not_started)
        self._guard = CallbackGuard()
        self._life_lock = threading.Lock()
        self._queue: Optional[EventQueue] = EventQueue(queue_capacity) if queue_capacity else None

    @property
    def library_path(self) -> str:
        """The file the library was loaded from (as it was asked for)."""
        return self._lib.path

    def _start(self, start: Callable[[], bool], failure: str, from_callback: str) -> None:
        if self._guard.active:
            raise CalledFromCallbackError(from_callback)
        with self._life_lock:
            self._slot.claim(self)
            if not start():
                self._slot.release(self)
                raise LimError(failure)
            if self._queue:
                self._queue.reopen()
            self._gate.open()

    def _stop(self, stop: Callable[[], bool], stopped: str, from_callback: str) -> bool:
        """Stops the library for this object; False when it was not started.

        From the callback thread the library's own refusal is asked for, so
        that what is reported is what the library did."""
        if self._guard.active and not stop():
            raise CalledFromCallbackError(from_callback)
        with self._life_lock:
            if self._slot.owner is not self:
                return False
            self._gate.close(stopped)
            stop()
            if self._queue:
                self._queue.close()
            self._slot.release(self)
        return True

    def _call(self) -> "contextlib.AbstractContextManager[None]":
        return self._gate.call(self._guard.active)

    def _queued(self, what: str, flag: str) -> EventQueue:
        if self._queue is None:
            raise LimError(f"this {what} was made with {flag}=False: it queues nothing")
        return self._queue

    def _deliver(self, item: object, callback: Optional[Callable[..., object]], name: str) -> None:
        if self._queue:
            self._queue.put(item)
        if callback is not None:
            CallbackGuard.call_user(callback, item, name)

    @property
    def _dropped(self) -> int:
        return self._queue.dropped if self._queue else 0


# LIM_LOG_* of lim_api.h as logging's levels, and back.
_FROM_LIBRARY = {1: logging.ERROR, 2: logging.WARNING, 3: logging.INFO, 4: logging.DEBUG}


class LibraryLog:
    """The library's log lines (its trace lines among them, then no longer
    printed) handed to the logger ``name``, each with its level and, as the
    record's ``device_id``, ``address`` and ``port``, what it is about. The
    library is asked for the lines that the logger's level lets through when
    :meth:`attach` runs: configure logging before the library starts."""

    def __init__(self, lib: Library, export: str, signature: _native.Signature, name: str) -> None:
        self._set = lib.optional(export, signature)
        self.logger = logging.getLogger(name)
        # Held for as long as the object lives: the library calls it until
        # detach has returned.
        self._c_line = _native.LimLogCallback(self._line_from_library)

    def attach(self) -> None:
        """Hands the library's lines to the logger (a library without the
        export keeps printing them)."""
        if self._set is None:
            return
        level = self.logger.getEffectiveLevel()
        wanted = max((lim for lim, py in _FROM_LIBRARY.items() if py >= level), default=1)
        self._set(self._c_line, None, wanted)

    def detach(self) -> None:
        """Gives the library's lines back to standard output."""
        if self._set is not None:
            self._set(_native.LimLogCallback(), None, 0)

    def _line_from_library(self, line: "ctypes._Pointer[_native.LimLogLine]", _user: object) -> None:
        try:
            entry = line.contents
            text = (entry.text or b"").decode("ascii", "replace")
            address = (entry.address or b"").decode("ascii", "replace")
            level = _FROM_LIBRARY.get(entry.level, logging.DEBUG)
            if entry.deviceId >= 0:
                about = f"device {entry.deviceId} ({address}:{entry.port}): "
            elif entry.port > 0:
                about = f"discovery (port {entry.port}): "
            else:
                about = ""
            self.logger.log(
                level,
                "%s%s",
                about,
                text,
                extra={"device_id": entry.deviceId, "address": address, "port": entry.port},
            )
        except Exception:  # noqa: BLE001 - nothing may unwind into the library's thread
            pass


def stop_at_exit(slot: InstanceSlot, stop: Callable[[object], None]) -> Callable[[], None]:
    # A library thread still calling into an interpreter that is shutting
    # down would crash the process on its way out.
    def at_exit() -> None:
        owner = slot.owner
        if owner is not None:
            stop(owner)

    return at_exit
