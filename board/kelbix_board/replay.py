"""A quick look at a replay's header: enough to refuse what cannot be a run.

The verifier reads the whole file; this only checks what the header claims
against the bytes actually sent, so a board never queues garbage, and checks
a signed replay's signature before anything runs.
"""
import hashlib
import struct
from dataclasses import dataclass

import nacl.exceptions
import nacl.signing

MAGIC = b"KBXRPLAY"
FORMATS = (1, 2)
ENDS = {0: "cut", 1: "ended", 2: "stopped"}
MAX_PROGRAM = 64
CHECKSUM = 8
SLOT = 40
SIGN_MAGIC = b"KBXSIGN1"
SIGN_BLOCK = len(SIGN_MAGIC) + 32 + 64

M64 = (1 << 64) - 1
P1, P2, P3, P4, P5 = (0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9, 0x85EBCA77C2B2AE63,
                      0x27D4EB2F165667C5)


def _rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & M64


def _round(acc, lane):
    return (_rotl((acc + lane * P2) & M64, 31) * P1) & M64


def _merge(acc, val):
    return ((acc ^ _round(0, val)) * P1 + P4) & M64


def xxh64(data, seed=0):
    """XXH64; plain Python, so only for the few bytes of a commit slot (and the tests' fixtures)."""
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


class NotAReplay(ValueError):
    """The bytes are refused; str() is the reason a player reads."""


@dataclass(frozen=True)
class Header:
    format: int
    seed: int
    frames: int
    end: str
    program: str
    stream_length: int
    sha256: str
    key: str = None     # the signer's public key, hex, once the signature is checked; None unsigned


def _program(data, at):
    if len(data) < at + 2:
        raise NotAReplay("damaged replay: the header is cut short")
    (length,) = struct.unpack_from("<H", data, at)
    if length == 0 or length > MAX_PROGRAM:
        raise NotAReplay("damaged replay: the program's name has a bad length")
    if len(data) < at + 2 + length:
        raise NotAReplay("damaged replay: the header is cut short")
    try:
        program = data[at + 2:at + 2 + length].decode("ascii")
    except UnicodeDecodeError:
        raise NotAReplay("damaged replay: the program's name is not plain text") from None
    if not program.isprintable():
        raise NotAReplay("damaged replay: the program's name is not plain text")
    return program, at + 2 + length


def _counts(frames, stream_length):
    if frames == 0:
        raise NotAReplay("nothing recorded: the replay holds no frames")
    # Every frame takes at least its head byte.
    if frames > stream_length:
        raise NotAReplay(f"damaged replay: {frames} frames cannot fit in {stream_length} bytes")


def _version_1(data):
    seed, frames, end = struct.unpack_from("<IIB", data, len(MAGIC) + 2)
    if end not in ENDS:
        raise NotAReplay(f"damaged replay: unknown end code {end}")
    program, at = _program(data, len(MAGIC) + 11)
    if len(data) < at + 4:
        raise NotAReplay("damaged replay: the header is cut short")
    (stream_length,) = struct.unpack_from("<I", data, at)
    stream_start = at + 4
    if len(data) != stream_start + stream_length + CHECKSUM:
        raise NotAReplay(f"damaged replay: the header says {stream_length} bytes of frames, "
                         f"the file holds {max(len(data) - stream_start - CHECKSUM, 0)}")
    _counts(frames, stream_length)
    return Header(1, seed, frames, ENDS[end], program, stream_length, hashlib.sha256(data).hexdigest())


def _slot(raw):
    """(sequence, frames, end, stream length) of a commit slot that was written whole, else None."""
    sequence, frames, end, pad, stream_length, _, pad_2, own = struct.unpack_from("<IIB3sQQ4sQ", raw)
    if sequence == 0 or own != xxh64(raw[:32]):
        return None
    # The game writes zeros there; a whole slot holding anything else came from another writer.
    if pad != bytes(3) or pad_2 != bytes(4):
        raise NotAReplay("damaged replay: a commit slot's padding is not zero")
    return sequence, frames, end, stream_length


def _version_2(data):
    (seed,) = struct.unpack_from("<I", data, len(MAGIC) + 2)
    program, slots = _program(data, len(MAGIC) + 6)
    stream_start = slots + 2 * SLOT
    if len(data) < stream_start:
        raise NotAReplay("damaged replay: the header is cut short")
    found = [s for s in (_slot(data[slots:slots + SLOT]), _slot(data[slots + SLOT:stream_start])) if s]
    if not found:
        raise NotAReplay("damaged replay: no commit slot is whole")
    _, frames, end, stream_length = max(found)
    if end not in ENDS:
        raise NotAReplay(f"damaged replay: unknown end code {end}")
    after = len(data) - stream_start - stream_length
    if after < 0:
        raise NotAReplay(f"damaged replay: the header says {stream_length} bytes of frames, "
                         f"the file holds {len(data) - stream_start}")
    _counts(frames, stream_length)
    key = None
    tail = data[stream_start + stream_length:]
    if after == SIGN_BLOCK and tail.startswith(SIGN_MAGIC):
        public, signature = tail[8:40], tail[40:]
        try:
            nacl.signing.VerifyKey(public).verify(data[:-SIGN_BLOCK], signature)
        except (nacl.exceptions.BadSignatureError, nacl.exceptions.ValueError):
            raise NotAReplay("the signature does not match") from None
        key = public.hex()
    elif after and ENDS[end] != "cut":
        # Only a recording cut off mid-write may leave a torn append behind.
        raise NotAReplay(f"damaged replay: {after} bytes after the frames")
    return Header(2, seed, frames, ENDS[end], program, stream_length, hashlib.sha256(data).hexdigest(), key)


def read_header(data: bytes) -> Header:
    if not data:
        raise NotAReplay("empty upload: no replay sent")
    if len(data) < len(MAGIC) or data[:len(MAGIC)] != MAGIC:
        raise NotAReplay("not a replay: the file does not start as a replay does")
    if len(data) < len(MAGIC) + 11:
        raise NotAReplay("damaged replay: the header is cut short")
    (version,) = struct.unpack_from("<H", data, len(MAGIC))
    if version == 1:
        return _version_1(data)
    if version == 2:
        return _version_2(data)
    raise NotAReplay(f"replay format {version} is not read here (only formats 1 and 2)")
