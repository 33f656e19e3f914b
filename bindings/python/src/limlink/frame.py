"""LIM frames: the header words by name, the check word, and the stream scanner.

A LIM frame is a 40-byte header of ten little-endian unsigned 32-bit words
(``magic``, ``fixed_word``, ``route``, ``type``, ``param0`` to ``param3``,
``total_length``, ``check_word``) followed by ``total_length - 40`` bytes of
body. The check word is the XOR of every header word but ``route`` and itself.
"""

from __future__ import annotations

import ctypes
import enum
import struct
from dataclasses import dataclass
from typing import Iterator, List, Union

from .errors import FrameError, InvalidArgumentError

__all__ = [
    "HEADER_SIZE",
    "MAGIC",
    "FIXED_WORD",
    "GROUP_ADDRESS",
    "GROUP_PORT",
    "LDBCONFIG_SIZE",
    "DEVICE_LINK_MAX_LENGTH",
    "DISCOVERY_MAX_LENGTH",
    "FrameType",
    "Frame",
    "FrameScanner",
    "check_word",
]

HEADER_SIZE = 40
MAGIC = 0xF5EC96A5
FIXED_WORD = 0x01000000
GROUP_ADDRESS = "237.1.1.200"
GROUP_PORT = 2111
LDBCONFIG_SIZE = 328
# The most a receiver can ever hold: a header that claims more is broken.
DEVICE_LINK_MAX_LENGTH = 2_048_000
DISCOVERY_MAX_LENGTH = 5_120

_HEADER = struct.Struct("<10I")
_MAGIC_BYTES = struct.pack("<I", MAGIC)
_WORD_MAX = 0xFFFFFFFF
_REPR_BODY = 32

BytesLike = Union[bytes, bytearray, memoryview]


class FrameType(enum.IntEnum):
    """The frame types the libraries themselves build or look at.

    Every other type belongs to the host and the device; the libraries carry
    it without looking into it.
    """

    KEEPALIVE = 10
    KEEPALIVE_REPLY = 11
    DISCOVERY_REQUEST = 100
    CONFIGURATION = 116


def check_word(words: "tuple[int, ...] | List[int]") -> int:
    """The check word of a header given as its first nine (or all ten) words."""
    w = words
    return w[0] ^ w[1] ^ w[3] ^ w[4] ^ w[5] ^ w[6] ^ w[7] ^ w[8]


@dataclass(repr=False)
class Frame:
    """One LIM frame.

    ``total_length`` and ``check_word`` are not stored: they follow from the
    body and the other words, so a frame built here always leaves with the
    right ones. ``route`` is the routing word; the libraries rewrite it on the
    way (the device id in frames a :class:`~limlink.Gearlink` delivers) and
    ignore it in frames a host sends.
    """

    type: int
    param0: int = 0
    param1: int = 0
    param2: int = 0
    param3: int = 0
    body: bytes = b""
    route: int = 0
    fixed_word: int = FIXED_WORD

    def __post_init__(self) -> None:
        for name in ("type", "param0", "param1", "param2", "param3", "route", "fixed_word"):
            value = getattr(self, name)
            if not isinstance(value, int) or not 0 <= value <= _WORD_MAX:
                raise InvalidArgumentError(
                    f"frame word {name} = {value!r}: a header word is an unsigned 32-bit number"
                )
        self.body = bytes(self.body)
        if HEADER_SIZE + len(self.body) > _WORD_MAX:
            raise InvalidArgumentError(f"a body of {len(self.body)} bytes does not fit totalLength")

    def __repr__(self) -> str:
        # Bodies run to megabytes: a printed frame shows their start.
        body = repr(self.body[:_REPR_BODY])
        if len(self.body) > _REPR_BODY:
            body += f" (+{len(self.body) - _REPR_BODY} bytes)"
        words = "".join(f", {n}={getattr(self, n)}" for n in ("param0", "param1", "param2", "param3", "route"))
        if self.fixed_word != FIXED_WORD:
            words += f", fixed_word={self.fixed_word:#010x}"
        return f"Frame(type={self.type}{words}, body={body})"

    @property
    def magic(self) -> int:
        """The magic word, 0xF5EC96A5: the bytes a5 96 ec f5 start every frame."""
        return MAGIC

    @property
    def total_length(self) -> int:
        """Length of the whole frame, header included."""
        return HEADER_SIZE + len(self.body)

    @property
    def check_word(self) -> int:
        """The check word this frame carries on the wire."""
        return check_word(self._words())

    def _words(self) -> "tuple[int, ...]":
        return (MAGIC, self.fixed_word, self.route, self.type, self.param0, self.param1,
                self.param2, self.param3, self.total_length)

    def to_bytes(self) -> bytes:
        """The frame as it goes on the wire, with its check word set."""
        words = self._words()
        return _HEADER.pack(*words, check_word(words)) + self.body

    def __bytes__(self) -> bytes:
        return self.to_bytes()

    @classmethod
    def from_bytes(cls, data: BytesLike, *, verify: bool = True) -> "Frame":
        """Reads exactly one whole frame.

        Raises :class:`~limlink.FrameError` when ``data`` is shorter than a
        header, does not start with the magic, holds another number of bytes
        than its ``totalLength`` says, or (with ``verify``) carries a wrong
        check word.
        """
        data = bytes(data)
        if len(data) < HEADER_SIZE:
            raise FrameError(f"{len(data)} bytes: a LIM frame has at least {HEADER_SIZE} (the header)")
        words = _HEADER.unpack_from(data)
        if words[0] != MAGIC:
            raise FrameError(f"the frame starts with {data[:4].hex()}, not the magic a596ecf5")
        if words[8] != len(data):
            raise FrameError(f"totalLength says {words[8]} bytes, {len(data)} were given")
        if verify and words[9] != check_word(words):
            raise FrameError(
                f"check word {words[9]:#010x} is wrong: the header's is {check_word(words):#010x}"
            )
        return cls._of_words(words, data[HEADER_SIZE:])

    @classmethod
    def _of_words(cls, words: "tuple[int, ...]", body: bytes) -> "Frame":
        frame = cls.__new__(cls)
        frame.fixed_word, frame.route, frame.type = words[1], words[2], words[3]
        frame.param0, frame.param1, frame.param2, frame.param3 = words[4:8]
        frame.body = body
        return frame

    @classmethod
    def discovery_request(cls) -> "Frame":
        """The discovery request that :meth:`Gearscout.discover` sends."""
        return cls(FrameType.DISCOVERY_REQUEST, param0=GROUP_PORT)

    @classmethod
    def configuration(cls, record: BytesLike) -> "Frame":
        """A configuration frame carrying a 328-byte LDBCONFIG record."""
        record = bytes(record)
        if len(record) != LDBCONFIG_SIZE:
            raise InvalidArgumentError(
                f"the record holds {len(record)} bytes; an LDBCONFIG record is exactly {LDBCONFIG_SIZE}"
            )
        return cls(FrameType.CONFIGURATION, body=record)


def frame_at(address: int, length: int) -> Frame:
    """A copy of the frame a library hands to a callback, whose buffer is
    valid only until the callback returns."""
    return frame_of_bytes(ctypes.string_at(address, length))


def frame_of_bytes(raw: bytes) -> Frame:
    """The frame in the bytes a library delivered (its header is whole)."""
    return Frame._of_words(_HEADER.unpack_from(raw), raw[HEADER_SIZE:])


def whole_frame_bytes(frame: "Frame | BytesLike", what: str) -> bytes:
    """The bytes of a frame a host hands to a library, checked so that the
    library never reads past them: the magic first and ``totalLength`` equal
    to the number of bytes. The check word is left as it is."""
    if isinstance(frame, Frame):
        return frame.to_bytes()
    if not isinstance(frame, (bytes, bytearray, memoryview)):
        raise InvalidArgumentError(f"{what}: a Frame or bytes, not {type(frame).__name__}")
    data = bytes(frame)
    if len(data) < HEADER_SIZE:
        raise InvalidArgumentError(
            f"{what}: not a whole LIM frame: {len(data)} bytes; a LIM frame has at least {HEADER_SIZE}"
        )
    words = _HEADER.unpack_from(data)
    if words[0] != MAGIC:
        raise InvalidArgumentError(f"{what}: not a LIM frame: it starts with {data[:4].hex()}, not a596ecf5")
    if words[8] != len(data):
        raise InvalidArgumentError(
            f"{what}: its totalLength says {words[8]} bytes, but {len(data)} were given"
        )
    return data


class FrameScanner:
    """Cuts a byte stream (or a datagram) into frames, as the libraries' receivers do.

    Garbage between frames, frames with a broken header and frames split into
    any number of pieces cost nothing but the bad bytes; no frame is reported
    twice or before its last byte is there. A header is broken when its check
    word is wrong or its ``totalLength`` is below 40 or above ``max_length``
    (the most the receiver can ever hold).
    """

    def __init__(self, max_length: int = DEVICE_LINK_MAX_LENGTH) -> None:
        if max_length < HEADER_SIZE:
            raise InvalidArgumentError(f"max_length {max_length} is below the header's {HEADER_SIZE} bytes")
        self.max_length = max_length
        self._held = bytearray()

    @property
    def pending(self) -> int:
        """How many bytes are held for the next :meth:`feed`."""
        return len(self._held)

    def feed(self, data: BytesLike) -> List[Frame]:
        """Adds bytes and returns every frame they complete, in stream order."""
        self._held += data
        return list(self._cut())

    def _cut(self) -> Iterator[Frame]:
        held = self._held
        start = 0
        try:
            while len(held) - start >= HEADER_SIZE:
                at = held.find(_MAGIC_BYTES, start)
                if at < 0:
                    start = len(held) - _magic_prefix_at_end(held)
                    return
                if len(held) - at < HEADER_SIZE:
                    start = at
                    return
                words = _HEADER.unpack_from(held, at)
                total = words[8]
                if words[9] != check_word(words) or not HEADER_SIZE <= total <= self.max_length:
                    start = at + 4
                    continue
                if total > len(held) - at:
                    start = at
                    return
                start = at + total
                yield Frame._of_words(words, bytes(held[at + HEADER_SIZE:start]))
        finally:
            del held[:start]


def _magic_prefix_at_end(held: bytearray) -> int:
    """How many bytes at the end of ``held`` may be the start of a magic."""
    for n in (3, 2, 1):
        if held.endswith(_MAGIC_BYTES[:n]):
            return n
    return 0
