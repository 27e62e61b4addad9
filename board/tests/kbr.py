"""Replays taken apart and put back together, for making damaged and cut copies."""
import struct

import nacl.signing

from kelbix_board.replay import SIGN_MAGIC, xxh64

STATE_SIZES = {1: 127, 2: 4, 3: 17, 4: 69, 5: 5, 6: 4, 7: 4, 8: 1, 9: 96}


def slot(sequence, frames, end, head, stream):
    """A commit slot as the writer leaves it over head (the bytes before the slots) and stream."""
    body = struct.pack("<IIB3xQQ4x", sequence, frames, end, len(stream), xxh64(head + stream))
    return body + struct.pack("<Q", xxh64(body))


def signed(body, key):
    """body with the signature block key (a nacl SigningKey) makes for it."""
    return body + SIGN_MAGIC + bytes(key.verify_key) + key.sign(body).signature


class Replay:
    """A replay of either version; bytes() writes version 1, bytes_v2() version 2."""

    def __init__(self, data):
        if struct.unpack_from("<H", data, 8)[0] == 2:
            self._read_v2(data)
            return
        self.version, self.seed, self.frames, self.end, n = struct.unpack_from("<HIIBH", data, 8)
        self.program = data[21:21 + n].decode()
        (length,) = struct.unpack_from("<I", data, 21 + n)
        self.stream = data[25 + n:25 + n + length]
        assert xxh64(data[:-8]) == struct.unpack_from("<Q", data, len(data) - 8)[0], "checksum"

    def _read_v2(self, data):
        self.version, self.seed, n = struct.unpack_from("<HIH", data, 8)
        self.program = data[16:16 + n].decode()
        slots = [data[16 + n:56 + n], data[56 + n:96 + n]]
        best = max((struct.unpack_from("<IIB3xQ", s) for s in slots))
        _, self.frames, self.end, length = best
        self.stream = data[96 + n:96 + n + length]

    def bytes_v2(self, key=None, sequence=7, tail=b""):
        """Version 2 as a finished recording leaves it: the newer commit in slot B, the older in A;
        signed with key when given, then tail appended as it is."""
        name = self.program.encode()
        head = b"KBXRPLAY" + struct.pack("<HIH", 2, self.seed, len(name)) + name
        older = self.stream[:len(self.stream) // 2]
        body = (head + slot(sequence - 1, 1, 0, head, older) + slot(sequence, self.frames, self.end, head, self.stream)
                + self.stream)
        return (signed(body, key) if key else body) + tail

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

    def noop(self, frame):
        """The replay with an exit request of 0, which it already is at frame, written again there."""
        pos = self.frame_starts()[frame]
        head = self.stream[pos]
        assert head & 63 < 62, "room for one more block in the head"
        blocks_at = pos + 1 + (0 if head & 0xC0 else 4)
        block = bytes([8, 1, 0, 1, 0])
        self.stream = self.stream[:pos] + bytes([head + 1]) + self.stream[pos + 1:blocks_at] + block \
            + self.stream[blocks_at:]
        return self
