"""Gearscout from Python: discovery and configuration of LIM devices over UDP
multicast (group 237.1.1.200, port 2111)."""

from __future__ import annotations

import ctypes
import time
from typing import Callable, Iterator, Optional, Union

from . import _native
from ._common import EventQueue, InstanceSlot, LibraryLog, LibraryState, check_address, log, stop_at_exit
from .errors import InvalidArgumentError, LimError
from .frame import LDBCONFIG_SIZE, BytesLike, Frame, frame_at, whole_frame_bytes
from .stats import GEARSCOUT_VERSION_STATS, DiscoveryStats, GearscoutStatsStruct, from_struct

__all__ = ["Gearscout"]

_SOURCE_ROOM = 32

_slot = InstanceSlot("Gearscout", "close()")


class Gearscout(LibraryState):
    """The discovery library, open for the life of a ``with`` block.

    Every LIM frame that arrives on the group (this host's own transmissions
    included) is passed to ``on_frame`` on the library's discovery thread and
    put into a queue that :meth:`frames` reads, unless ``queue_frames`` is
    false; when a script does not read it, the oldest of ``max_queued_frames``
    frames make room for new ones.

    One Gearscout may be open per process: the library holds one open state,
    and opening it again would drop what the first one had queued.
    """

    def __init__(
        self,
        on_frame: Optional[Callable[[Frame], object]] = None,
        *,
        library: Optional[_native.PathLike] = None,
        queue_frames: bool = True,
        max_queued_frames: int = 100_000,
    ) -> None:
        super().__init__(
            _native.load("Gearscout", _native.GEARSCOUT_EXPORTS, library),
            _slot,
            "Gearscout is not open: use it in a with block or call open() first",
            max_queued_frames if queue_frames else None,
        )
        self._on_frame = on_frame
        # Held for as long as the object lives; the library calls it until
        # CloseGearscout has returned.
        self._c_callback = _native.GearscoutCallback(self._frame_from_library)
        self._listening = False
        self._log = LibraryLog(
            self._lib, "GearscoutSetLog", _native.GEARSCOUT_OPTIONAL_EXPORTS["GearscoutSetLog"], "limlink.gearscout"
        )

    @property
    def version(self) -> int:
        """The library's version number, 1004 (1003 before it had the log, 1002
        before it had counters)."""
        return int(self._lib.GetGearscoutVersion())

    @property
    def is_open(self) -> bool:
        """Whether discovery is open for this object."""
        return self._gate.is_open

    @property
    def dropped_frames(self) -> int:
        """How many frames the full queue has dropped so far."""
        return self._dropped

    def stats(self) -> DiscoveryStats:
        """What discovery received since it was opened (``GearscoutGetStats``),
        and the frames the binding's own queue dropped. Safe from any thread
        and from the callback. Raises :class:`~limlink.LimError` while closed
        and for a library older than 1003, which has no counters."""
        get = self._lib.optional("GearscoutGetStats", _native.GEARSCOUT_OPTIONAL_EXPORTS["GearscoutGetStats"])
        if get is None or self.version < GEARSCOUT_VERSION_STATS:
            raise LimError(
                f"Gearscout {self.version} at {self._lib.path} has no counters: they came with "
                f"version {GEARSCOUT_VERSION_STATS}"
            )
        raw = GearscoutStatsStruct()
        with self._call():
            if not get(ctypes.byref(raw), ctypes.sizeof(raw)):
                raise LimError("GearscoutGetStats refused: discovery is not open")
        return from_struct(DiscoveryStats, raw, event_queue_dropped=self._dropped)

    def open(self) -> "Gearscout":
        """Opens discovery (``OpenGearscout``): the library joins the group and
        delivers every frame it hears.

        Raises :class:`~limlink.AlreadyLiveError` when a Gearscout is open in
        this process, and :class:`~limlink.CalledFromCallbackError` from the
        callback. While it is open the library's log lines go to the logger
        ``limlink.gearscout``, as far as that logger's level lets them.
        """

        def start() -> bool:
            self._log.attach()
            self._listening = False
            if self._lib.OpenGearscout(None, self._c_callback):
                return True
            self._log.detach()
            return False

        self._start(
            start,
            "OpenGearscout failed: the library could not start its discovery thread",
            "open() refused: called from the Gearscout callback, on the library's discovery "
            "thread, which opening would have to stop and wait for",
        )
        return self

    def close(self) -> None:
        """Closes discovery (``CloseGearscout``), dropping whatever is still
        queued in the library. Does nothing when not open. From the callback
        it raises :class:`~limlink.CalledFromCallbackError` and changes
        nothing."""
        if self._stop(
            self._lib.CloseGearscout,
            "Gearscout was closed",
            "CloseGearscout refused: close() was called from the Gearscout callback, on the "
            "library's discovery thread, and closing waits for that thread to end; call it from "
            "another thread",
        ):
            self._log.detach()

    def __enter__(self) -> "Gearscout":
        return self.open()

    def __exit__(self, *exc: object) -> None:
        self.close()

    def broadcast(self, frame: Union[Frame, BytesLike]) -> None:
        """Sends one frame to the group as one datagram (``BroadcastLim``).

        A :class:`~limlink.Frame` leaves with its check word set; bytes (one
        whole frame: magic first, ``totalLength`` equal to their number)
        leave unchanged, a wrong check word included. A failed send is not
        reported by the library.
        """
        data = whole_frame_bytes(frame, "broadcast")
        with self._call():
            if not self._lib.BroadcastLim(data, len(data)):
                raise LimError("BroadcastLim refused the frame")

    def discover(self) -> None:
        """Sends the discovery request (type 100) to the group
        (``BroadcastLim_Ext``); the answers arrive as frames
        (:meth:`Announcement.from_frame` decodes them). Right after
        :meth:`open` it first waits, up to 2 s, until the library listens on
        the group, so that the first answers are not missed."""
        self._wait_listening()
        with self._call():
            if not self._lib.BroadcastLim_Ext():
                raise LimError("BroadcastLim_Ext refused the discovery request")

    def _wait_listening(self, timeout: float = 2.0) -> None:
        # The receive socket's first placement on a local address is its
        # first move; a library without counters is simply not waited for.
        if self._listening:
            return
        get = self._lib.optional("GearscoutGetStats", _native.GEARSCOUT_OPTIONAL_EXPORTS["GearscoutGetStats"])
        if get is None or self.version < GEARSCOUT_VERSION_STATS:
            return
        deadline = time.monotonic() + timeout
        raw = GearscoutStatsStruct()
        while time.monotonic() < deadline:
            with self._call():
                if get(ctypes.byref(raw), ctypes.sizeof(raw)) and raw.moves > 0:
                    self._listening = True
                    return
            time.sleep(0.02)

    def configure(self, record: BytesLike, source: str) -> None:
        """Queues a configuration frame (type 116) carrying the 328-byte
        LDBCONFIG ``record`` (``BroadcastLim_SetLDBCONFIG``), to leave the
        group from the local address ``source`` within about 100 ms.

        ``source`` must be an address of this machine (the frame is lost
        otherwise); an empty ``source`` keeps frames waiting until a later
        call names one. Raises :class:`~limlink.InvalidArgumentError` for a
        record of another size or a source that is not dotted IPv4.
        """
        if not isinstance(record, (bytes, bytearray, memoryview)):
            raise InvalidArgumentError(f"the record is {type(record).__name__}, not bytes")
        record = bytes(record)
        if len(record) != LDBCONFIG_SIZE:
            raise InvalidArgumentError(
                f"the record holds {len(record)} bytes; an LDBCONFIG record is exactly {LDBCONFIG_SIZE}"
            )
        text = b"" if source == "" else check_address(source, "source address", _SOURCE_ROOM)
        buffer = ctypes.create_string_buffer(text, _SOURCE_ROOM)
        with self._call():
            if not self._lib.BroadcastLim_SetLDBCONFIG(record, buffer):
                raise InvalidArgumentError(f"BroadcastLim_SetLDBCONFIG refused the source address {source!r}")

    def next_frame(self, timeout: Optional[float] = None) -> Optional[Frame]:
        """The next queued frame, or None when ``timeout`` seconds pass
        without one (or discovery was closed and the queue is empty)."""
        return self._frames_queue().get(timeout)

    def frames(self, timeout: Optional[float] = None) -> Iterator[Frame]:
        """Yields queued frames as they come, until ``timeout`` seconds pass
        without one (None: until closed). Safe to read from any thread."""
        return self._frames_queue().iterate(timeout)

    def _frames_queue(self) -> "EventQueue[Frame]":
        return self._queued("Gearscout", "queue_frames")

    def _frame_from_library(self, _type: int, frame: int, length: int, _user: object) -> None:
        # Runs on the discovery thread; nothing raised here may reach it.
        with self._guard.running():
            try:
                received = frame_at(frame, length)
            except BaseException:
                log.exception("a frame from the group could not be read")
                return
            self._deliver(received, self._on_frame, "on_frame")


_close_at_exit = stop_at_exit(_slot, Gearscout.close)
