"""Replays taken apart and put back together, for making damaged and cut copies."""
import struct

M64 = (1 << 64) - 1
P1, P2, P3, P4, P5 = (0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9, 0x85EBCA77C2B2AE63,
                      0x27D4EB2F165667C5)
STATE_SIZES = {1: 127, 2: 4, 3: 17, 4: 69, 5: 5, 6: 4, 7: 4, 8: 1, 9: 96}


def _rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & M64


def _round(acc, lane):
    return (_rotl((acc + lane * P2) & M64, 31) * P1) & M64


def _merge(acc, val):
    return ((acc ^ _round(0, val)) * P1 + P4) & M64


def xxh64(data, seed=0):
    n, i = len(data), 0
    if n >= 32:
        v = [(seed + P1 + P2) & M64, (seed + P2) & M64, seed, (seed - P1) & M64]
        while i + 32 <= n:
            for k in range(4):
                v[k] = _round(v[k], struct.unpack_from("<Q", data, i + 8 * k)[0])
            i += 32
        h = (_rotl(v[0], 1) + _rotl(v[1], 7) + _rotl(v[2], 12) + _rotl(v[3], 18)) & M64
        for k in range(4):
            h = _merge(h, v[k])
    else:
        h = (seed + P5) & M64
    h = (h + n) & M64
    while i + 8 <= n:
        h = (_rotl(h ^ _round(0, struct.unpack_from("<Q", data, i)[0]), 27) * P1 + P4) & M64
        i += 8
    if i + 4 <= n:
        h = (_rotl(h ^ (struct.unpack_from("<I", data, i)[0] * P1) & M64, 23) * P2 + P3) & M64
        i += 4
    while i < n:
        h = (_rotl(h ^ (data[i] * P5) & M64, 11) * P1) & M64
        i += 1
    h ^= h >> 33
    h = (h * P2) & M64
    h ^= h >> 29
    h = (h * P3) & M64
    return h ^ (h >> 32)


class Replay:
    def __init__(self, data):
        self.version, self.seed, self.frames, self.end, n = struct.unpack_from("<HIIBH", data, 8)
        self.program = data[21:21 + n].decode()
        (length,) = struct.unpack_from("<I", data, 21 + n)
        self.stream = data[25 + n:25 + n + length]
        assert xxh64(data[:-8]) == struct.unpack_from("<Q", data, len(data) - 8)[0], "checksum"

    def bytes(self):
        name = self.program.encode()
        body = (b"KBXRPLAY" + struct.pack("<HIIBH", self.version, self.seed, self.frames, self.end, len(name)) + name
                + struct.pack("<I", len(self.stream)) + self.stream)
        return body + struct.pack("<Q", xxh64(body))

    def frame_starts(self):
        """The offset of each frame in the stream."""
        s, pos, starts = self.stream, 0, []
        while pos < len(s):
            starts.append(pos)
            head = s[pos]
            pos += 1
            blocks = head & 63
            if blocks == 63:
                (blocks,) = struct.unpack_from("<H", s, pos)
                pos += 2
            if not head & 0xC0:
                pos += 4
            for _ in range(blocks):
                kind = s[pos]
                pos += 1
                if kind in STATE_SIZES:
                    runs = s[pos]
                    pos += 1
                    for _ in range(runs):
                        pos += 2 + s[pos + 1]
                else:
                    (n,) = struct.unpack_from("<H", s, pos)
                    pos += 2 + n
                    if kind == 64:
                        pos += 16
                    else:
                        (n,) = struct.unpack_from("<I", s, pos + 1)
                        pos += 5 + n
        assert len(starts) == self.frames, (len(starts), self.frames)
        return starts

    def cut(self, frames):
        """The replay as a recording stopped after its first frames frames would have left it."""
        starts = self.frame_starts() + [len(self.stream)]
        self.stream = self.stream[:starts[frames]]
        self.frames = frames
        self.end = 0
        return self

    def content_hash_changed(self, path):
        """The hash of a content file opened, changed: a replay of other content."""
        at = self.stream.index(struct.pack("<H", len(path)) + path.encode())
        hash_at = at + 2 + len(path) + 8
        s = bytearray(self.stream)
        s[hash_at] ^= 0xFF
        self.stream = bytes(s)
        return self

    def clocked(self, centiseconds, frame=1):
        """The replay as if its clock gave centiseconds every frame from frame on (25 frames a second is 4)."""
        pos = self.frame_starts()[frame]
        head = self.stream[pos]
        assert head & 63 < 62, "room for one more block in the head"
        blocks_at = pos + 1 + (0 if head & 0xC0 else 4)
        # A source block: the clock's state, one run of 4 bytes at offset 0.
        block = bytes([6, 1, 0, 4]) + struct.pack("<i", centiseconds)
        self.stream = self.stream[:pos] + bytes([head + 1]) + self.stream[pos + 1:blocks_at] + block \
            + self.stream[blocks_at:]
        return self
