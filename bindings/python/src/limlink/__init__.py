"""limlink: LIM field devices from Python, through the Gearlink and Gearscout
shared libraries.

:class:`Gearlink` keeps one reconnecting TCP connection per device and
reports link events; :class:`Gearscout` discovers and configures devices over
UDP multicast. :class:`Frame` builds and reads LIM frames and
:class:`FrameScanner` cuts a byte stream into them. Every refusal is an
exception derived from :class:`LimError`.

The libraries are looked for at the path given as ``library=``, then at the
path in ``LIMLINK_GEARLINK`` / ``LIMLINK_GEARSCOUT``, then by the system's own
search (``libGearlink.so.1``, ``Gearlink.dll``).
"""

import atexit as _atexit

from .errors import (
    AlreadyLiveError,
    CalledFromCallbackError,
    FrameError,
    InvalidArgumentError,
    LibraryNotFoundError,
    LimError,
    NoRoomError,
    NotInitialisedError,
    UnknownDeviceError,
)
from .frame import (
    DEVICE_LINK_MAX_LENGTH,
    DISCOVERY_MAX_LENGTH,
    FIXED_WORD,
    GROUP_ADDRESS,
    GROUP_PORT,
    HEADER_SIZE,
    LDBCONFIG_SIZE,
    MAGIC,
    Frame,
    FrameScanner,
    FrameType,
)
from .gearlink import GEARLINK_VERSION_BATCH, Event, FrameBatch, FrameEvent, Gearlink, LinkEvent, Notification
from .gearscout import Gearscout
from .stats import DiscoveryStats, FailureCause, LinkStats, MemoryBudget
from .announcement import ANNOUNCEMENT_TYPE, Announcement
from . import gearlink as _gearlink, gearscout as _gearscout

__version__ = "1.0"

__all__ = [
    "ANNOUNCEMENT_TYPE",
    "Announcement",
    "MemoryBudget",
    "NoRoomError",
    "AlreadyLiveError",
    "CalledFromCallbackError",
    "DEVICE_LINK_MAX_LENGTH",
    "DISCOVERY_MAX_LENGTH",
    "DiscoveryStats",
    "Event",
    "FIXED_WORD",
    "FailureCause",
    "Frame",
    "FrameError",
    "FrameBatch",
    "FrameEvent",
    "GEARLINK_VERSION_BATCH",
    "FrameScanner",
    "FrameType",
    "GROUP_ADDRESS",
    "GROUP_PORT",
    "Gearlink",
    "Gearscout",
    "HEADER_SIZE",
    "InvalidArgumentError",
    "LDBCONFIG_SIZE",
    "LibraryNotFoundError",
    "LimError",
    "LinkEvent",
    "LinkStats",
    "MAGIC",
    "NotInitialisedError",
    "Notification",
    "UnknownDeviceError",
]

# Registered after the classes, so they run before anything the classes rely
# on is torn down.
_atexit.register(_gearlink._destroy_at_exit)
_atexit.register(_gearscout._close_at_exit)
