"""The answer of a device to the discovery request, decoded.

A device that hears the discovery request (type 100) answers on the group
with a header-only frame of type 101: ``param0`` holds its IPv4 address, the
four octets in dotted order as the frame's bytes 16 to 19, ``param1`` its TCP
port, ``param2`` its index among the devices of one answering unit and
``param3`` how many there are (limsim answers so, one frame per device).
"""

from __future__ import annotations

import struct
from dataclasses import dataclass
from typing import Optional

from .frame import HEADER_SIZE, Frame

__all__ = ["Announcement", "ANNOUNCEMENT_TYPE"]

ANNOUNCEMENT_TYPE = 101
"""The frame type of a device's answer to the discovery request."""


@dataclass(frozen=True)
class Announcement:
    """Where a device can be opened, as it announced itself."""

    address: str
    """Its dotted IPv4 address, ready for :meth:`Gearlink.open`."""
    port: int
    """Its TCP port."""
    index: int
    """Its index among the devices that answered together (0 first)."""
    count: int
    """How many devices answered together."""

    @classmethod
    def from_frame(cls, frame: Frame) -> Optional["Announcement"]:
        """The announcement a frame holds, or None for any other frame (another
        type, a body, a port of 0, an index not below a non-zero count)."""
        if frame.type != ANNOUNCEMENT_TYPE or frame.total_length != HEADER_SIZE:
            return None
        port, index, count = frame.param1, frame.param2, frame.param3
        if not 1 <= port <= 65535 or count == 0 or index >= count:
            return None
        address = ".".join(str(octet) for octet in struct.pack("<I", frame.param0))
        return cls(address, port, index, count)
