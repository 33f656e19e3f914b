"""The counters of the libraries, as typed objects.

:meth:`Gearlink.stats` and :meth:`Gearscout.stats` return them. Every frame
toward the host ends in exactly one of delivered, dropped (by cause) or still
waiting, and every frame handed to :meth:`Gearlink.send` in exactly one of
written, dropped (by cause) or still waiting; ``docs/host-guide.md`` says when
each cause happens.
"""

from __future__ import annotations

import ctypes
import datetime
import enum
import re
from dataclasses import dataclass, fields
from typing import Any, Dict, Optional, Type, TypeVar

__all__ = [
    "LinkStats",
    "DiscoveryStats",
    "FailureCause",
    "MemoryBudget",
    "GEARLINK_VERSION_STATS",
    "GEARLINK_VERSION_BUDGET",
    "GEARSCOUT_VERSION_STATS",
]

GEARLINK_VERSION_STATS = 1005
"""The first Gearlink version with counters (``GearlinkGetStats``)."""
GEARLINK_VERSION_BUDGET = 1006
"""The first Gearlink version with the host's memory budget (``GearlinkSetBudget``)."""
GEARSCOUT_VERSION_STATS = 1003
"""The first Gearscout version with counters (``GearscoutGetStats``)."""

_u32, _u64 = ctypes.c_uint32, ctypes.c_uint64

# The C structs of gearlink.h and gearscout.h, field for field: two 32-bit
# words, then 64-bit counters only, so that every platform lays them out alike.
_GEARLINK_COUNTERS = (
    "framesReceived bytesReceived framesDelivered bytesDelivered framesAccepted bytesAccepted "
    "framesWritten bytesWritten droppedBehindFrames droppedBehindBytes droppedNoCallbackFrames "
    "droppedNoCallbackBytes droppedSendBoundFrames droppedSendBoundBytes droppedLinkDownFrames "
    "droppedLinkDownBytes droppedCutFrames droppedCutBytes droppedNotSentFrames droppedNotSentBytes "
    "waitingToHostFrames waitingToHostBytes waitingToDeviceFrames waitingToDeviceBytes connections "
    "resetsSilence resetsWriteFailed resetsClosedByDevice keepAlivesSent keepAliveReplies "
    "keepAliveRoundTripUs "
    # Why a device does not connect (a library before them leaves them 0).
    "connectAttempts connectFailures lastFailureCause lastFailureUnixMs "
    "droppedMemoryFrames droppedMemoryBytes droppedMemorySendFrames droppedMemorySendBytes"
).split()
_GEARSCOUT_COUNTERS = (
    "datagramsReceived bytesReceived framesReceived framesDelivered framesDropped framesWaiting "
    "malformed moves receiveErrors"
).split()


class FailureCause(enum.IntEnum):
    """Why a connection attempt failed (``GEARLINK_CAUSE_*`` of gearlink.h);
    ``str()`` gives it in words."""

    NONE = 0
    """No attempt has failed."""
    REFUSED = 1
    """The host answered; nothing listens on the port."""
    UNREACHABLE = 2
    """No route to the host's network."""
    NO_ROUTE = 3
    """No route to the host (it does not answer on its network)."""
    TIMED_OUT = 4
    """No answer within the attempt's 1.5 s."""
    NO_DESCRIPTOR = 5
    """The process had no descriptor left for the socket (``ulimit -n``)."""
    NO_MEMORY = 6
    """The system refused the memory for the socket."""
    OTHER = 7
    """Any other error of the system."""

    @classmethod
    def _missing_(cls, value: object) -> "FailureCause":
        return cls.OTHER

    def __str__(self) -> str:
        return _CAUSE_WORDS[self]


_CAUSE_WORDS = {
    FailureCause.NONE: "none",
    FailureCause.REFUSED: "refused",
    FailureCause.UNREACHABLE: "unreachable",
    FailureCause.NO_ROUTE: "no route to host",
    FailureCause.TIMED_OUT: "timed out",
    FailureCause.NO_DESCRIPTOR: "no descriptor left",
    FailureCause.NO_MEMORY: "memory refused",
    FailureCause.OTHER: "failed",
}


class GearlinkStatsStruct(ctypes.Structure):
    """``GearlinkStats`` of gearlink.h."""

    _fields_ = [("size", _u32), ("linkUp", _u32)] + [(n, _u64) for n in _GEARLINK_COUNTERS]


class GearlinkBudgetStruct(ctypes.Structure):
    """``GearlinkBudget`` of gearlink.h."""

    _fields_ = [("size", _u32), ("set", _u32), ("hostBytes", _u64), ("heldBytes", _u64),
                ("defaultBytes", _u64)]


class GearscoutStatsStruct(ctypes.Structure):
    """``GearscoutStats`` of gearscout.h."""

    _fields_ = [("size", _u32), ("reserved", _u32)] + [(n, _u64) for n in _GEARSCOUT_COUNTERS]


@dataclass(frozen=True)
class LinkStats:
    """The counters of one open device since it was opened (a move to another
    address keeps them). Frames and bytes (``totalLength``) each way."""

    link_up: bool
    """Whether the TCP connection is established now."""
    frames_received: int
    """Read from the device (keep-alive replies aside)."""
    bytes_received: int
    frames_delivered: int
    """Handed to the library's callbacks, which the binding calls this with.

    A frame the device types 2001 to 2005 goes to the status callback and
    counts here all the same."""
    bytes_delivered: int
    frames_accepted: int
    """Accepted by ``send``."""
    bytes_accepted: int
    frames_written: int
    """Written whole to the socket."""
    bytes_written: int
    dropped_behind_frames: int
    """The host fell behind: the oldest went, or frames were skipped unread."""
    dropped_behind_bytes: int
    dropped_no_callback_frames: int
    """Read while the library had no data callback (never with this binding)."""
    dropped_no_callback_bytes: int
    dropped_send_bound_frames: int
    """More waited for the device's link than its bound holds."""
    dropped_send_bound_bytes: int
    dropped_link_down_frames: int
    """The link was down: beyond the newest 100, or left when the device moved."""
    dropped_link_down_bytes: int
    dropped_cut_frames: int
    """Cut by a broken link or lost in a failed write."""
    dropped_cut_bytes: int
    dropped_not_sent_frames: int
    """Of type 11, which is never sent."""
    dropped_not_sent_bytes: int
    waiting_to_host_frames: int
    waiting_to_host_bytes: int
    waiting_to_device_frames: int
    waiting_to_device_bytes: int
    connections: int
    resets_silence: int
    resets_write_failed: int
    resets_closed_by_device: int
    keep_alives_sent: int
    keep_alive_replies: int
    keep_alive_round_trip_us: int
    """The last keep-alive's round trip in microseconds; 0 before the first reply."""
    connect_attempts: int
    """Connection attempts begun (one every 1.5 s while the device is down)."""
    connect_failures: int
    """Of them, those that failed."""
    last_failure_cause: FailureCause
    """Why the last failed attempt failed; ``FailureCause.NONE`` before the first."""
    last_failure_unix_ms: int
    """When it failed, in ms since 1970-01-01 UTC; 0 before the first."""
    dropped_memory_frames: int
    """The host's memory budget was spent, or memory was refused: read but not kept (1006)."""
    dropped_memory_bytes: int
    dropped_memory_send_frames: int
    """Accepted, then taken back by the memory budget for another device (1006)."""
    dropped_memory_send_bytes: int
    event_queue_dropped: int
    """This device's events that the binding's own event queue dropped because
    the script did not read them in time (beside the library's counters)."""

    @property
    def last_failure_time(self) -> Optional[datetime.datetime]:
        """When the last attempt failed (UTC), or ``None`` before the first."""
        if self.last_failure_unix_ms == 0:
            return None
        return datetime.datetime.fromtimestamp(self.last_failure_unix_ms / 1000, tz=datetime.timezone.utc)

    @property
    def last_failure(self) -> str:
        """The last failure in words: ``"refused at 12:14:32.758"`` (local
        time), or ``"none"``."""
        when = self.last_failure_time
        if when is None:
            return "none"
        return f"{self.last_failure_cause} at {when.astimezone().strftime('%H:%M:%S.%f')[:-3]}"

    @property
    def frames_dropped(self) -> int:
        """Every frame dropped, both ways and by every cause, the binding's own included."""
        return (
            self.dropped_behind_frames + self.dropped_no_callback_frames + self.dropped_send_bound_frames
            + self.dropped_link_down_frames + self.dropped_cut_frames + self.dropped_not_sent_frames
            + self.dropped_memory_frames + self.dropped_memory_send_frames + self.event_queue_dropped
        )


@dataclass(frozen=True)
class MemoryBudget:
    """The host's memory budget (``GearlinkSetBudget``): one bound for what
    all open devices hold together; ``docs/host-guide.md`` gives the rule."""

    host_bytes: int
    """The budget in force, in bytes."""
    held_bytes: int
    """What all devices hold now."""
    default_bytes: int
    """The default of this process."""


@dataclass(frozen=True)
class DiscoveryStats:
    """What discovery received since it was opened."""

    datagrams_received: int
    bytes_received: int
    frames_received: int
    frames_delivered: int
    """Handed to the library's callback."""
    frames_dropped: int
    """More than 200 waited for the callback and the oldest went."""
    frames_waiting: int
    malformed: int
    """Datagrams that held bytes that were no LIM frame."""
    moves: int
    """Times the receive socket was placed on a local address."""
    receive_errors: int
    event_queue_dropped: int
    """Frames that the binding's own queue dropped, unread by the script."""


def _snake(name: str) -> str:
    return re.sub(r"(?<!^)(?=[A-Z])", "_", name).lower()


S = TypeVar("S")


def from_struct(kind: Type[S], raw: ctypes.Structure, **extra: Any) -> S:
    """The dataclass ``kind`` filled from the C struct and ``extra``."""
    values: Dict[str, Any] = {_snake(name): getattr(raw, name) for name, _ in raw._fields_}
    values.update(extra)
    return kind(**{f.name: values[f.name] for f in fields(kind)})  # type: ignore[call-arg]
