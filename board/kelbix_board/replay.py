"""A quick look at a replay's header: enough to refuse what cannot be a run.

The verifier reads the whole file; this only checks what the header claims
against the bytes actually sent, so a board never queues garbage.
"""
import hashlib
import struct
from dataclasses import dataclass

MAGIC = b"KBXRPLAY"
FORMAT = 1
ENDS = {0: "cut", 1: "ended", 2: "stopped"}
MAX_PROGRAM = 64
CHECKSUM = 8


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


def read_header(data: bytes) -> Header:
    if not data:
        raise NotAReplay("empty upload: no replay sent")
    if len(data) < len(MAGIC) or data[:len(MAGIC)] != MAGIC:
        raise NotAReplay("not a replay: the file does not start as a replay does")
    fixed = len(MAGIC) + 2 + 4 + 4 + 1 + 2
    if len(data) < fixed:
        raise NotAReplay("damaged replay: the header is cut short")
    version, seed, frames, end, name_length = struct.unpack_from("<HIIBH", data, len(MAGIC))
    if version != FORMAT:
        raise NotAReplay(f"replay format {version} is not read here (only format {FORMAT})")
    if end not in ENDS:
        raise NotAReplay(f"damaged replay: unknown end code {end}")
    if name_length == 0 or name_length > MAX_PROGRAM:
        raise NotAReplay("damaged replay: the program's name has a bad length")
    if len(data) < fixed + name_length + 4:
        raise NotAReplay("damaged replay: the header is cut short")
    raw_name = data[fixed:fixed + name_length]
    try:
        program = raw_name.decode("ascii")
    except UnicodeDecodeError:
        raise NotAReplay("damaged replay: the program's name is not plain text") from None
    if not program.isprintable():
        raise NotAReplay("damaged replay: the program's name is not plain text")
    (stream_length,) = struct.unpack_from("<I", data, fixed + name_length)
    stream_start = fixed + name_length + 4
    if len(data) != stream_start + stream_length + CHECKSUM:
        raise NotAReplay(f"damaged replay: the header says {stream_length} bytes of frames, "
                         f"the file holds {max(len(data) - stream_start - CHECKSUM, 0)}")
    if frames == 0:
        raise NotAReplay("nothing recorded: the replay holds no frames")
    # Every frame takes at least its head byte.
    if frames > stream_length:
        raise NotAReplay(f"damaged replay: {frames} frames cannot fit in {stream_length} bytes")
    return Header(version, seed, frames, ENDS[end], program, stream_length, hashlib.sha256(data).hexdigest())
