"""Gearlink from Python: one reconnecting TCP connection per LIM device."""

from __future__ import annotations

import ctypes
import enum
import threading
from dataclasses import dataclass
from typing import Callable, Iterator, Optional, Set, Union

from . import _native
from ._common import (
    EventQueue,
    InstanceSlot,
    LibraryLog,
    LibraryState,
    check_address,
    check_int,
    log,
    stop_at_exit,
)
from .errors import InvalidArgumentError, LimError, NoRoomError, UnknownDeviceError
from .frame import BytesLike, Frame, frame_of_bytes, whole_frame_bytes
from .stats import (
    GEARLINK_VERSION_BUDGET,
    GEARLINK_VERSION_STATS,
    FailureCause,
    GearlinkBudgetStruct,
    GearlinkStatsStruct,
    LinkStats,
    MemoryBudget,
    from_struct,
)

__all__ = ["Gearlink", "Notification", "FrameEvent", "LinkEvent", "Event"]

_ADDRESS_ROOM = 16
_string_at = ctypes.string_at
MAX_DEVICE_ID = 65535
# The largest frame SendLIM takes: more than may wait for a device at all.
SEND_MAX_LENGTH = 64 * 1024 * 1024


class Notification(enum.IntEnum):
    """The codes of the link events of a device."""

    CONNECTED = 2001
    """The TCP connection is established (reconnections included)."""
    RECEIVE_TIMEOUT = 2002
    """Nothing received for more than 10 s, and again after each further 10 s."""
    CLOSING = 2003
    """A socket of the link is being closed, or a connection attempt failed."""
    KEEPALIVE_ANSWERED = 2004
    """A keep-alive reply arrived."""
    KEEPALIVE_UNANSWERED = 2005
    """A keep-alive is due and the previous one got no reply."""


class FrameEvent:
    """A frame from device ``device_id``; ``frame.route`` holds the id too.

    Made for every frame a device sends, so it holds the frame's bytes and
    reads them into a :class:`~limlink.Frame` only when ``frame`` is first
    asked for: a host that counts frames, or looks at few of them, pays for
    no more. Compares and hashes by device and frame, and cannot be changed.
    """

    __slots__ = ("device_id", "_raw", "_frame")
    device_id: int

    def __init__(self, device_id: int, frame: Frame) -> None:
        _set(self, "device_id", device_id)
        _set(self, "_raw", None)
        _set(self, "_frame", frame)

    @classmethod
    def _of_bytes(cls, device_id: int, raw: bytes) -> "FrameEvent":
        event = _new(cls)
        _set(event, "device_id", device_id)
        _set(event, "_raw", raw)
        _set(event, "_frame", None)
        return event

    @property
    def frame(self) -> Frame:
        """The frame, header words by name."""
        frame = self._frame
        if frame is None:
            frame = frame_of_bytes(self._raw)
            _set(self, "_frame", frame)
        return frame

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"a FrameEvent cannot be changed ({name})")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"a FrameEvent cannot be changed ({name})")

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, FrameEvent):
            return NotImplemented
        return self.device_id == other.device_id and self.frame == other.frame

    def __hash__(self) -> int:
        return hash((self.device_id, self.frame.to_bytes()))

    def __repr__(self) -> str:
        return f"FrameEvent(device_id={self.device_id}, frame={self.frame!r})"


_new = object.__new__
_set = object.__setattr__


@dataclass(frozen=True)
class LinkEvent:
    """A link event of device ``device_id``, with the address and port the
    device was opened at when the event was delivered."""

    device_id: int
    code: Union[Notification, int]
    address: str
    port: int


Event = Union[FrameEvent, LinkEvent]

_slot = InstanceSlot("Gearlink", "destroy()")


class Gearlink(LibraryState):
    """The device-link library, initialised for the life of a ``with`` block.

    ``on_frame`` and ``on_link`` are called with each :class:`FrameEvent` and
    :class:`LinkEvent` on the library's one dispatcher thread, one call at a
    time: keep them short, and hand work for other threads (a GUI's, say) over
    a queue. Every event is also put into a queue that :meth:`events` reads,
    unless ``queue_events`` is false; when a script does not read it, the
    oldest of ``max_queued_events`` events make room for new ones.

    One Gearlink may be live per process: the library holds one
    initialisation, and a second one would close the first one's devices.
    ``library`` names the shared library file (see the package's docs for
    where it is looked for otherwise).
    """

    def __init__(
        self,
        on_frame: Optional[Callable[[FrameEvent], object]] = None,
        on_link: Optional[Callable[[LinkEvent], object]] = None,
        *,
        library: Optional[_native.PathLike] = None,
        queue_events: bool = True,
        max_queued_events: int = 100_000,
    ) -> None:
        super().__init__(
            _native.load("Gearlink", _native.GEARLINK_EXPORTS, library),
            _slot,
            "Gearlink is not initialised: use it in a with block or call init() first",
            max_queued_events if queue_events else None,
        )
        self._on_frame = on_frame
        self._on_link = on_link
        self._devices: Set[int] = set()
        self._devices_lock = threading.Lock()
        # Held for as long as the object lives; the library calls them until
        # GearlinkDestory has returned.
        self._c_data = _native.GearlinkDataCallback(self._data_from_library)
        self._c_status = _native.GearlinkStatusCallback(self._status_from_library)
        self._log = LibraryLog(
            self._lib, "GearlinkSetLog", _native.GEARLINK_OPTIONAL_EXPORTS["GearlinkSetLog"], "limlink.gearlink"
        )

    @property
    def version(self) -> int:
        """The library's version number, 1006 (1005 before it had the log,
        1004 before it had counters)."""
        return int(self._lib.GetGearlinkVersion())

    @property
    def is_live(self) -> bool:
        """Whether the library is initialised for this object."""
        return self._gate.is_open

    @property
    def dropped_events(self) -> int:
        """How many events the full queue has dropped so far."""
        return self._dropped

    def init(self) -> "Gearlink":
        """Initialises the library for this object (``GearlinkInit``).

        Raises :class:`~limlink.AlreadyLiveError` when a Gearlink is live in
        this process, and :class:`~limlink.CalledFromCallbackError` from a
        callback. From here to :meth:`destroy` the library's log lines go to
        the logger ``limlink.gearlink`` (its trace lines among them, which it
        then no longer prints), as far as that logger's level lets them.
        """

        def start() -> bool:
            self._log.attach()
            if self._lib.GearlinkInit(None, self._c_data, self._c_status):
                return True
            self._log.detach()
            return False

        self._start(
            start,
            "GearlinkInit failed: the library could not start its dispatcher thread",
            "init() refused: called from a Gearlink callback, on the library's dispatcher thread, "
            "which initialising would have to stop and wait for",
        )
        return self

    def destroy(self) -> None:
        """Closes every device and releases the library (``GearlinkDestory``).

        Blocks until the devices' threads and the dispatcher have ended. Does
        nothing when not live. From a callback it raises
        :class:`~limlink.CalledFromCallbackError` and changes nothing.
        """
        if self._stop(
            self._lib.GearlinkDestory,
            "Gearlink was destroyed: its devices are closed",
            "GearlinkDestory refused: destroy() was called from a Gearlink callback, on the "
            "library's dispatcher thread, and destroying waits for that thread to end; call it "
            "from another thread",
        ):
            self._log.detach()
            with self._devices_lock:
                self._devices.clear()

    def __enter__(self) -> "Gearlink":
        return self.init()

    def __exit__(self, *exc: object) -> None:
        self.destroy()

    def open(self, device_id: int, address: str, port: int) -> bool:
        """Opens device ``device_id`` (0 to 65535) at a dotted IPv4 ``address``
        and a TCP ``port`` (``OpenGearlink``).

        Returns True for a newly opened device, False when the id was open
        already and has been moved to the new address and port. The device
        connects and reconnects by itself; :attr:`Notification.CONNECTED`
        says when it is up. Raises :class:`~limlink.InvalidArgumentError` for
        an id, address or port the library refuses.
        """
        check_int(device_id, "device id", 0, MAX_DEVICE_ID)
        text = check_address(address, "device address", _ADDRESS_ROOM)
        check_int(port, "port", 1, 65535)
        buffer = ctypes.create_string_buffer(text, _ADDRESS_ROOM)
        with self._call(), self._devices_lock:
            was_open = device_id in self._devices
            opened = bool(self._lib.OpenGearlink(device_id, buffer, port))
            if opened:
                self._devices.add(device_id)
            elif not was_open:
                raise LimError(
                    f"OpenGearlink refused device {device_id} at {address}:{port}: the library is "
                    "being destroyed or could not start the device's thread"
                )
            return opened

    def close(self, device_id: int) -> None:
        """Closes an open device (``CloseGearlink``); no callback for it
        follows, while events already queued stay readable. Raises
        :class:`~limlink.UnknownDeviceError` for an id that is not open."""
        check_int(device_id, "device id", 0, MAX_DEVICE_ID)
        with self._call():
            if not self._lib.CloseGearlink(device_id):
                raise UnknownDeviceError(f"CloseGearlink refused: device {device_id} is not open")
            with self._devices_lock:
                self._devices.discard(device_id)

    def send(self, device_id: int, frame: Union[Frame, BytesLike]) -> None:
        """Queues a frame for an open device (``SendLIM``).

        ``frame`` is a :class:`~limlink.Frame` or the bytes of one whole frame
        (magic first, ``totalLength`` equal to their number; the check word
        is set on the way out). The frame is copied: reuse the buffer at once.
        Returning means accepted, not delivered: a frame that meets a broken
        link is lost. Raises :class:`~limlink.UnknownDeviceError` for an id
        that is not open, :class:`~limlink.InvalidArgumentError` for a frame
        larger than 64 MiB (``SEND_MAX_LENGTH``), :class:`~limlink.NoRoomError`
        when the frame finds no room (what may wait for the device, or the
        host's memory budget, is spent) or no memory.
        """
        check_int(device_id, "device id", 0, MAX_DEVICE_ID)
        data = whole_frame_bytes(frame, "send")
        # Once per frame: the gate's halves without a context manager.
        gate, from_callback = self._gate, self._guard.active
        gate.enter(from_callback)
        try:
            sent = self._lib.SendLIM(device_id, data, len(data))
        finally:
            gate.leave(from_callback)
        if not sent:
            if len(data) > SEND_MAX_LENGTH:
                raise InvalidArgumentError(
                    f"SendLIM refused: the frame of {len(data)} bytes is larger than "
                    f"{SEND_MAX_LENGTH} (64 MiB), the most that may wait for a device"
                )
            with self._devices_lock:
                is_open = device_id in self._devices
            if not is_open:
                raise UnknownDeviceError(f"SendLIM refused: device {device_id} is not open")
            raise NoRoomError(
                f"SendLIM refused: no room for the frame of {len(data)} bytes for device "
                f"{device_id}: what may wait for it (64 MiB) or the host's memory budget is "
                "spent, or memory was refused"
            )

    def memory_budget(self) -> MemoryBudget:
        """The host's memory budget (``GearlinkSetBudget``, read only): the
        bytes in force, what all devices hold now and this process's default.
        Raises :class:`~limlink.LimError` for a library older than 1006."""
        return self._budget(None)

    def set_memory_budget(self, host_bytes: int) -> MemoryBudget:
        """Sets the host's memory budget in bytes (0: the default; at least
        1 MiB is kept) and returns it as it now stands. It holds for the
        process, across initialisations. Raises :class:`~limlink.LimError`
        for a library older than 1006."""
        check_int(host_bytes, "budget", 0, 2**64 - 1)
        return self._budget(host_bytes)

    def _budget(self, host_bytes: Optional[int]) -> MemoryBudget:
        call = self._lib.optional("GearlinkSetBudget", _native.GEARLINK_OPTIONAL_EXPORTS["GearlinkSetBudget"])
        if call is None or self.version < GEARLINK_VERSION_BUDGET:
            raise LimError(
                f"Gearlink {self.version} at {self._lib.path} has no memory budget: it came with "
                f"version {GEARLINK_VERSION_BUDGET}"
            )
        raw = GearlinkBudgetStruct()
        raw.size = ctypes.sizeof(raw)
        raw.set = 0 if host_bytes is None else 1
        raw.hostBytes = host_bytes or 0
        if not call(ctypes.byref(raw)):
            raise LimError("GearlinkSetBudget refused the budget")
        return MemoryBudget(host_bytes=raw.hostBytes, held_bytes=raw.heldBytes, default_bytes=raw.defaultBytes)

    def stats(self, device_id: int) -> LinkStats:
        """The counters of an open device (``GearlinkGetStats``): frames and
        bytes each way, what was dropped and why, what waits, connections,
        resets and keep-alives, and the events of this device that the
        binding's own queue dropped. Safe from any thread and from the
        callbacks. Raises :class:`~limlink.UnknownDeviceError` for an id that
        is not open, and :class:`~limlink.LimError` for a library older than
        1005, which has no counters."""
        check_int(device_id, "device id", 0, MAX_DEVICE_ID)
        get = self._lib.optional("GearlinkGetStats", _native.GEARLINK_OPTIONAL_EXPORTS["GearlinkGetStats"])
        if get is None or self.version < GEARLINK_VERSION_STATS:
            raise LimError(
                f"Gearlink {self.version} at {self._lib.path} has no counters: they came with "
                f"version {GEARLINK_VERSION_STATS}"
            )
        raw = GearlinkStatsStruct()
        with self._call():
            if not get(device_id, ctypes.byref(raw), ctypes.sizeof(raw)):
                raise UnknownDeviceError(f"GearlinkGetStats refused: device {device_id} is not open")
        queue = self._queue
        dropped = queue.dropped_by_device.get(device_id, 0) if queue else 0
        return from_struct(
            LinkStats,
            raw,
            link_up=bool(raw.linkUp),
            last_failure_cause=FailureCause(raw.lastFailureCause),
            event_queue_dropped=dropped,
        )

    @property
    def devices(self) -> Set[int]:
        """The ids of the open devices."""
        with self._devices_lock:
            return set(self._devices)

    def next_event(self, timeout: Optional[float] = None) -> Optional[Event]:
        """The next queued event, or None when ``timeout`` seconds pass
        without one (or the Gearlink was destroyed and the queue is empty)."""
        return self._events_queue().get(timeout)

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """Yields queued events as they come, until ``timeout`` seconds pass
        without one (None: until destroyed). Safe to read from any thread."""
        return self._events_queue().iterate(timeout)

    def _events_queue(self) -> "EventQueue[Event]":
        return self._queued("Gearlink", "queue_events")

    # The library's side. These run on the dispatcher thread; nothing raised
    # here may reach it.

    def _data_from_library(self, device_id: int, _type: int, frame: int, length: int, _user: object) -> None:
        # Once for every frame: kept to the copy that outlives the callback.
        guard = self._guard
        guard.enter()
        try:
            self._deliver(FrameEvent._of_bytes(device_id, _string_at(frame, length)), self._on_frame, "on_frame")
        except BaseException:
            log.exception("a frame from device %d could not be delivered", device_id)
        finally:
            guard.leave()

    def _status_from_library(self, device_id: int, code: int, address: int, port: int, _user: object) -> None:
        with self._guard.running():
            try:
                text = ctypes.string_at(address, _ADDRESS_ROOM).split(b"\0", 1)[0].decode("ascii", "replace")
                try:
                    code = Notification(code)
                except ValueError:
                    pass
                event = LinkEvent(device_id, code, text, port)
            except BaseException:
                log.exception("a link event of device %d could not be read", device_id)
                return
            self._deliver(event, self._on_link, "on_link")


_destroy_at_exit = stop_at_exit(_slot, Gearlink.destroy)
