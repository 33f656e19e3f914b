"""Frame and FrameScanner against the golden bytes of the wire format."""

import pytest

from limlink import (
    DISCOVERY_MAX_LENGTH,
    FIXED_WORD,
    Frame,
    FrameError,
    FrameScanner,
    FrameType,
    InvalidArgumentError,
)

KEEPALIVE = bytes.fromhex(
    "a596ecf5 00000001 01000000 0a000000 00000000 00000000 00000000 00000000 28000000 8796ecf4"
)
KEEPALIVE_REPLY = bytes.fromhex(
    "a596ecf5 00000001 01000000 0b000000 00000000 00000000 00000000 00000000 28000000 8696ecf4"
)
DISCOVERY_REQUEST = bytes.fromhex(
    "a596ecf5 00000001 00000000 64000000 3f080000 00000000 00000000 00000000 28000000 d69eecf4"
)
CONFIGURATION_HEADER = bytes.fromhex(
    "a596ecf5 00000001 00000000 74000000 00000000 00000000 00000000 00000000 70010000 a197ecf4"
)
ANNOUNCEMENT = bytes.fromhex(
    "a596ecf5 00000001 00000000 65000000 c6120002 419c0000 00000000 02000000 28000000 6d18ecf6"
)
RECORD = bytes(i % 256 for i in range(328))


@pytest.mark.parametrize(
    "frame, wire",
    [
        (Frame(FrameType.KEEPALIVE, route=1), KEEPALIVE),
        (Frame(FrameType.KEEPALIVE_REPLY, route=1), KEEPALIVE_REPLY),
        (Frame.discovery_request(), DISCOVERY_REQUEST),
        (Frame.configuration(RECORD), CONFIGURATION_HEADER + RECORD),
        (Frame(101, param0=0x020012C6, param1=40001, param3=2), ANNOUNCEMENT),
    ],
    ids=["keep-alive", "reply", "discovery", "configuration", "announcement"],
)
def test_golden_frames_both_ways(frame: Frame, wire: bytes) -> None:
    assert frame.to_bytes() == wire
    assert Frame.from_bytes(wire) == frame
    assert frame.check_word == int.from_bytes(wire[36:40], "little")
    assert frame.total_length == len(wire)


def test_route_lies_outside_the_check_word() -> None:
    assert Frame(11, route=7).check_word == Frame(11, route=1).check_word
    assert Frame.from_bytes(KEEPALIVE_REPLY[:8] + bytes(4) + KEEPALIVE_REPLY[12:]).route == 0


def test_header_words_by_name() -> None:
    frame = Frame.from_bytes(ANNOUNCEMENT)
    assert (frame.magic, frame.fixed_word, frame.type) == (0xF5EC96A5, FIXED_WORD, 101)
    assert (frame.param0, frame.param1, frame.param2, frame.param3) == (0x020012C6, 40001, 0, 2)
    assert frame.body == b""


@pytest.mark.parametrize(
    "data, says",
    [
        (KEEPALIVE[:39], "at least 40"),
        (b"\0" + KEEPALIVE[1:], "not the magic"),
        (KEEPALIVE + b"x", "totalLength says 40 bytes, 41"),
        (KEEPALIVE[:36] + b"\0\0\0\0", "check word 0x00000000 is wrong"),
    ],
)
def test_from_bytes_refuses_what_is_no_whole_frame(data: bytes, says: str) -> None:
    with pytest.raises(FrameError, match=says):
        Frame.from_bytes(data)


def test_from_bytes_can_read_a_wrong_check_word() -> None:
    assert Frame.from_bytes(KEEPALIVE[:36] + b"\0\0\0\0", verify=False).type == 10


@pytest.mark.parametrize("word", [-1, 1 << 32, 1.0, None])
def test_words_are_unsigned_32_bit(word: object) -> None:
    with pytest.raises(InvalidArgumentError, match="unsigned 32-bit"):
        Frame(3000, param2=word)  # type: ignore[arg-type]


def test_configuration_record_size() -> None:
    with pytest.raises(InvalidArgumentError, match="327 bytes"):
        Frame.configuration(RECORD[:327])


A = Frame(3000, param0=1, body=b"first").to_bytes()
B = Frame(3001, param0=2, body=bytes(100)).to_bytes()
BAD_CHECK = A[:36] + bytes(4) + A[40:]


def _with_length(frame: bytes, length: int) -> bytes:
    """The header of ``frame`` claiming ``length`` bytes, with a check word that fits."""
    words = [int.from_bytes(frame[i:i + 4], "little") for i in range(0, 40, 4)]
    words[8] = length
    words[9] = words[0] ^ words[1] ^ words[3] ^ words[4] ^ words[5] ^ words[6] ^ words[7] ^ length
    return b"".join(w.to_bytes(4, "little") for w in words)


@pytest.mark.parametrize(
    "chunks, found, pending",
    [
        ([A + B], [A, B], 0),
        ([b"garbage" + A + b"\xa5\x96" + B], [A, B], 0),
        ([bytes([c]) for c in A + B], [A, B], 0),
        ([BAD_CHECK + B], [B], 0),
        ([_with_length(A, 24) + B], [B], 0),
        ([_with_length(A, DISCOVERY_MAX_LENGTH + 1) + B], [B], 0),
        # A magic split across two chunks behind garbage survives.
        ([b"x" * 50 + A[:3], A[3:]], [A], 0),
        # An incomplete frame is kept, what lies before it is dropped.
        ([b"noise" + B[:60]], [], 60),
        ([b"no magic here at all, just noise, noise, noise!"], [], 0),
    ],
    ids=["two", "garbage", "bytewise", "bad-check", "short-length", "too-long", "straddle",
         "incomplete", "noise"],
)
def test_scanner(chunks: list, found: list, pending: int) -> None:
    scanner = FrameScanner(max_length=DISCOVERY_MAX_LENGTH)
    frames = [f for chunk in chunks for f in scanner.feed(chunk)]
    assert [f.to_bytes() for f in frames] == found
    assert scanner.pending == pending
