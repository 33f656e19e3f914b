"""Gearlink from Python: one reconnecting TCP connection per LIM device."""

from __future__ import annotations

import ctypes
import enum
import struct
import threading
from dataclasses import dataclass
from typing import Callable, Iterable, Iterator, List, Optional, Set, Tuple, Union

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

__all__ = ["Gearlink", "Notification", "FrameEvent", "FrameBatch", "LinkEvent", "Event", "GEARLINK_VERSION_BATCH"]

GEARLINK_VERSION_BATCH = 1007
"""The first Gearlink version that hands frames over in batches
(``GearlinkSetBatchCallback``)."""

_ADDRESS_ROOM = 16
_string_at = ctypes.string_at
# One GearlinkFrameRef as struct reads it: deviceId, type, frame, length and
# the padding the C compiler adds (none in a 32-bit process).
_REF = struct.Struct(
    "@iIPI" + "x" * (ctypes.sizeof(_native.GearlinkFrameRef) - struct.calcsize("@iIPI"))
)
_REF_SIZE = _REF.size
# (device id, type, address, length): a frame the library lends for one call.
_Ref = Tuple[int, int, int, int]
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


def _view_maker() -> Callable[[int, int], memoryview]:
    """How a read-only view of memory the library lends is made: by CPython's
    own call where there is one (the view then refers to nothing but the
    bytes), else through a ctypes array."""
    try:
        from_memory = ctypes.pythonapi.PyMemoryView_FromMemory
    except (AttributeError, ValueError):  # pragma: no cover - not CPython
        return lambda address, length: memoryview((ctypes.c_char * length).from_address(address)).toreadonly()
    from_memory.restype = ctypes.py_object
    from_memory.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t, ctypes.c_int]
    read_only = 0x100  # PyBUF_READ
    return lambda address, length: from_memory(address, length, read_only)


_make_view = _view_maker()


class FrameBatch:
    """The frames of one delivery of the library, as it lends them to
    ``on_batch``: in the order they came (a device's frames in its order),
    valid for that call only.

    ``len(batch)`` says how many. :meth:`frames` yields each as
    ``(device_id, type, view)``, ``view`` a read-only ``memoryview`` of the
    whole frame, header first, over the library's own memory: nothing is
    copied. Once ``on_batch`` returns the views are released, and using one
    raises ``ValueError``; what must outlive the call is kept as
    ``bytes(view)`` or taken from :meth:`events`, which copies.
    """

    __slots__ = ("_refs", "_views")

    def __init__(self, refs: List[_Ref]) -> None:
        self._refs = refs
        self._views: Optional[List[memoryview]] = []

    def __len__(self) -> int:
        return len(self._refs)

    def __repr__(self) -> str:
        return f"FrameBatch({len(self._refs)} frames)"

    def frames(self) -> Iterator[Tuple[int, int, memoryview]]:
        """``(device_id, type, view)`` for each frame in order; the views
        are valid until ``on_batch`` returns."""
        for device_id, frame_type, address, length in self._refs:
            # Asked for each frame: an iterator kept past the call must not
            # go on lending.
            views = self._views
            if views is None:
                raise ValueError("this FrameBatch was lent for one on_batch call, which has returned")
            view = _make_view(address, length)
            views.append(view)
            yield device_id, frame_type, view

    def events(self) -> List[FrameEvent]:
        """A :class:`FrameEvent` for each frame, in order: copies that stay
        valid after the call."""
        if self._views is None:
            raise ValueError("this FrameBatch was lent for one on_batch call, which has returned")
        return [FrameEvent._of_bytes(device_id, _string_at(address, length))
                for device_id, _type, address, length in self._refs]

    def _end(self) -> None:
        views, self._views = self._views, None
        for view in views:
            try:
                view.release()
            except BufferError:
                log.warning("a frame's view from on_batch is still in use after the call (a buffer made "
                            "from it?): the library's memory under it is gone; copy with bytes(view)")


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

    ``on_batch``, when given, is called with each :class:`FrameBatch`: the
    frames as the library hands them over, several at a time from version
    1007 on (:attr:`batched`), without a copy; before each frame of the batch
    goes to the queue and ``on_frame``. A device closed from a callback gets
    no more ``on_frame`` calls, not even for the rest of the batch under way.
    With an older library every frame comes as a batch of its own.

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
        on_batch: Optional[Callable[[FrameBatch], object]] = None,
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
        self._on_batch = on_batch
        # The devices a callback closed during the delivery under way: the
        # rest of their frames in it are not handed on.
        self._closed_in_call: Set[int] = set()
        self._batched = False
        self._devices: Set[int] = set()
        self._devices_lock = threading.Lock()
        # Held for as long as the object lives; the library calls them until
        # GearlinkDestory has returned.
        self._c_data = _native.GearlinkDataCallback(self._data_from_library)
        self._c_status = _native.GearlinkStatusCallback(self._status_from_library)
        self._c_batch = _native.GearlinkBatchCallback(self._batch_from_library)
        self._log = LibraryLog(
            self._lib, "GearlinkSetLog", _native.GEARLINK_OPTIONAL_EXPORTS["GearlinkSetLog"], "limlink.gearlink"
        )

    @property
    def version(self) -> int:
        """The library's version number, 1007 (1006 before it had the batch
        callback, 1005 before it had the log, 1004 before it had counters)."""
        return int(self._lib.GetGearlinkVersion())

    @property
    def batched(self) -> bool:
        """Whether the library hands frames over several at a time (version
        1007 on, while live): one call into Python for each batch rather than
        for each frame. The callbacks see no difference."""
        return self._batched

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
            # Before the library starts, so that its first frames come in batches too.
            self._batched = self._set_batch(self._c_batch)
            if self._lib.GearlinkInit(None, self._c_data, self._c_status):
                return True
            if self._batched:
                self._set_batch(_native.GearlinkBatchCallback())
                self._batched = False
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
            # The library forgets the batch callback as it is destroyed.
            self._batched = False
            self._log.detach()
            with self._devices_lock:
                self._devices.clear()

    def _set_batch(self, callback: object) -> bool:
        call = self._lib.optional(
            "GearlinkSetBatchCallback", _native.GEARLINK_OPTIONAL_EXPORTS["GearlinkSetBatchCallback"]
        )
        if call is None or self.version < GEARLINK_VERSION_BATCH:
            return False
        # 0: the library's own batch size.
        return bool(call(callback, 0))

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
            if self._guard.active:
                self._closed_in_call.add(device_id)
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

    def _data_from_library(self, device_id: int, frame_type: int, frame: int, length: int, _user: object) -> None:
        # A library before 1007: once for every frame.
        guard = self._guard
        guard.enter()
        try:
            self._frames_to_host([(device_id, frame_type, frame, length)])
        except BaseException:
            log.exception("a frame from device %d could not be delivered", device_id)
        finally:
            guard.leave()

    def _batch_from_library(self, frames: int, count: int, _user: object) -> None:
        # Once for every batch: the array is read in one piece, and each frame
        # costs no more than the copy that outlives the call and its event.
        guard = self._guard
        guard.enter()
        try:
            self._frames_to_host(_REF.iter_unpack(_string_at(frames, count * _REF_SIZE)))
        except BaseException:
            log.exception("a batch of %d frames could not be delivered", count)
        finally:
            guard.leave()

    def _frames_to_host(self, refs: Iterable[_Ref]) -> None:
        closed = self._closed_in_call
        closed.clear()
        on_batch = self._on_batch
        if on_batch is not None:
            refs = list(refs)
            batch = FrameBatch(refs)
            try:
                on_batch(batch)
            except BaseException:
                log.exception("the on_batch callback raised; its frames stay delivered and the library goes on")
            finally:
                batch._end()
        queue = self._queue
        put = queue.put if queue is not None else None
        on_frame = self._on_frame
        if put is None and on_frame is None:
            return
        for device_id, _type, address, length in refs:
            if closed and device_id in closed:
                continue
            try:
                event = _new(FrameEvent)
                _set(event, "device_id", device_id)
                _set(event, "_raw", _string_at(address, length))
                _set(event, "_frame", None)
            except BaseException:
                log.exception("a frame from device %d could not be delivered", device_id)
                continue
            if put is not None:
                put(event)
            if on_frame is not None:
                try:
                    on_frame(event)
                except BaseException:  # nothing may unwind into the library's thread
                    log.exception("the on_frame callback raised; the event stays delivered and the library goes on")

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
