#!/usr/bin/env python3
"""Writes the hand-made seed inputs of each fuzz target into tests/fuzz/corpus.

The seeds are the golden frames of the unit tests and the byte patterns of
limsim's fault modes (split writes, garbage between frames, bad check words,
short lengths, dropped links). Run it again only to add seeds; the fuzzers'
own finds are merged into the same folders by scripts/fuzz.sh.
"""
import os
import struct
import sys

MAGIC = 0xF5EC96A5
FIXED = 0x01000000

KEEPALIVE_KEY1 = bytes([
    0xA5, 0x96, 0xEC, 0xF5, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x87, 0x96, 0xEC, 0xF4,
])


def frame(ftype, total, route=0, body_seed=0, check_ok=True, length=None):
    words = [MAGIC, FIXED, route, ftype, 0, 0, 0, 0, total if length is None else length]
    check = 0
    for i, w in enumerate(words):
        if i != 2:
            check ^= w
    if not check_ok:
        check ^= 0x00010000
    header = struct.pack('<10I', *words, check)
    body = bytes((body_seed + i) & 0xFF for i in range(max(0, total - 40)))
    return header + body


def garbage(n, seed=7):
    return bytes((seed * 31 + i * 17) & 0xFF for i in range(n))


# Wire streams as limsim's fault modes produce them.
STREAMS = {
    'keepalive': KEEPALIVE_KEY1,
    'keepalive-reply': frame(11, 40, route=1),
    'two-frames': frame(3000, 64) + frame(3001, 100, body_seed=9),
    'garbage-frame-rest': garbage(5) + frame(3000, 100) + garbage(30, 3),
    'bad-check-then-good': frame(3000, 40, check_ok=False) + frame(3000, 64),
    'short-length': frame(3000, 40, length=20) + frame(3000, 48),
    'partial-frame': frame(3000, 200)[:120],
    'magic-split-at-end': garbage(45) + bytes([0xA5, 0x96, 0xEC]),
    'discovery-answer': frame(101, 120, body_seed=1),
    'configuration': frame(116, 368),
    'notification-types': b''.join(frame(t, 40) for t in range(2001, 2006)),
    'long-header': frame(3000, 40, length=0x7FFFFFF0)[:40] + frame(3000, 40),
    'magic-in-body': frame(3000, 80, body_seed=0xA5) + KEEPALIVE_KEY1,
}


def pieces(chunks):
    """FuzzInput format: raw pieces, each a kind byte 0 and a length n = a*8+b."""
    out = bytearray()
    for c in chunks:
        assert len(c) <= 255 * 8 + 255
        out += bytes([0, len(c) // 8, len(c) % 8]) + c
    return bytes(out)


def split(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, 'seed-' + name), 'wb') as f:
        f.write(data)


ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus')

# ScanFuzz reads one byte first: 0 scans without a bound, 1 with a bound of
# 256 bytes, which the longer seed frames exceed.
for name, data in STREAMS.items():
    for target in ('StreamFuzz', 'DatagramFuzz'):
        write(target, name, pieces([data]))
    write('ScanFuzz', name, b'\x00' + pieces([data]))
    write('ScanFuzz', name + '-bounded', b'\x01' + pieces([data]))
    # limsim --split: the same bytes in small writes.
    write('StreamFuzz', name + '-split7', pieces(split(data, 7)))
    write('ScanFuzz', name + '-split7', b'\x00' + pieces(split(data, 7)))
# An empty datagram between two good ones (an empty piece).
write('DatagramFuzz', 'lost-datagram', pieces([frame(101, 60), b'', frame(101, 60)]))
# Headers that announce more than their datagram holds, each followed by a
# datagram that must be read on its own.
write('DatagramFuzz', 'header-announcing-twice-its-size',
      pieces([frame(3000, 80)[:40], frame(101, 40)]))
write('DatagramFuzz', 'header-announcing-5000',
      pieces([frame(3000, 5000)[:40], frame(101, 40), frame(101, 40, route=1)]))
write('DatagramFuzz', 'garbage-then-a-frame', pieces([garbage(16) + frame(101, 40)]))
write('DatagramFuzz', 'frames-then-a-partial-one',
      pieces([garbage(6) + frame(101, 100) + frame(3000, 200)[:100], frame(101, 40)]))
# FuzzInput's generated frames: kind 1 (length from n), 3 (huge), 5 (cut body), 9 (cut header).
write('StreamFuzz', 'generated-kinds', bytes([1, 8, 0, 1, 10, 3, 0, 0, 2, 0, 16, 0, 5, 12, 0, 1, 11, 9, 0, 0, 1, 10, 20]))
write('ScanFuzz', 'generated-kinds', bytes([0, 1, 8, 0, 1, 10, 3, 0, 0, 2, 0, 16, 0, 5, 12, 0, 1, 11]))

ADDRESSES = ['127.0.0.1', '198.18.0.1', '0.0.0.0', '255.255.255.255', '1.2.3', '1.2.3.4.5',
             '01.2.3.4', '256.1.1.1', '1.2.3.4 ', ' 1.2.3.4', '1..2.3', '123.123.123.1234',
             '123.123.123.123', '0x7f.0.0.1', '1.2.3.-4', 'localhost', '']
for i, a in enumerate(ADDRESSES):
    write('AddressFuzz', '%02d' % i, a.encode())
write('AddressFuzz', 'no-nul-16', b'1234567890123456')

hexes = {
    'keepalive': KEEPALIVE_KEY1.hex(),
    'grouped': ' '.join(KEEPALIVE_KEY1[i:i + 4].hex() for i in range(0, 40, 4)),
    'prefixed': ' '.join('0x' + KEEPALIVE_KEY1[i:i + 4].hex() for i in range(0, 40, 4)),
    'colons': ':'.join('%02X' % b for b in KEEPALIVE_KEY1),
    'odd-digits': KEEPALIVE_KEY1.hex()[:-1],
    'two-frames': (frame(3000, 40) + frame(3000, 44)).hex(),
    'short': frame(3000, 40).hex()[:60],
    'bad-digit': 'a596ecf5 zz',
}
for name, h in hexes.items():
    write('FrameTextFuzz', 'hex-' + name, b'\x00' + h.encode())
    write('FrameTextFuzz', 'file-hex-' + name, b'\x01' + (h + '\n').encode())
for name in ('two-frames', 'short-length', 'partial-frame', 'keepalive'):
    write('FrameTextFuzz', 'file-raw-' + name, b'\x01' + STREAMS[name])

sys.exit(0)
