"""The verifier's JSON, read strictly: it is the only source of a run's outcome.

Anything out of shape is the verifier's fault, not the player's, so it raises
VerifierFault (the run is retried, then rejected) rather than guessing.
"""
import json
import math
import re
from dataclasses import dataclass

RUN_ENDS = ("ended", "stopped", "cut")
GAME_ENDS = ("game_over", "abandoned", "cut")
HEX16 = re.compile(r"[0-9a-f]{16}\Z")
HEX32 = re.compile(r"[0-9a-f]{32}\Z")
HEX64 = re.compile(r"[0-9a-f]{64}\Z")
INT_MAX = 2 ** 63 - 1


class VerifierFault(ValueError):
    """The verifier's output does not keep the contract."""


@dataclass(frozen=True)
class Game:
    start_frame: int
    end_frame: int
    score: int
    level: int
    wraps: int
    lives: int
    end: str
    fingerprint: str = None
    opening: str = None


@dataclass(frozen=True)
class Outcome:
    format: int
    program: str
    content: tuple
    seed: int
    frames: int
    end: str
    pace: float
    games: tuple
    # From a verifier that knows them (older versions do not): the re-run's
    # fingerprint, the signer's key, and whether the replay records a clock.
    fingerprint: str = None
    signed: bool = False
    key: str = None
    clock: bool = None

    @property
    def best(self):
        """The index of the best game (highest score, the first on a tie), or None."""
        if not self.games:
            return None
        return max(range(len(self.games)), key=lambda i: (self.games[i].score, -i))


def _int(obj, key, low=0, high=INT_MAX):
    value = obj.get(key)
    # bool is an int in Python; the contract's integers are not booleans.
    if type(value) is not int or not low <= value <= high:
        raise VerifierFault(f"'{key}' is not an integer in [{low}, {high}]: {value!r:.40}")
    return value


def _choice(obj, key, allowed):
    value = obj.get(key)
    if value not in allowed or type(value) is not str:
        raise VerifierFault(f"'{key}' is not one of {', '.join(allowed)}: {value!r:.40}")
    return value


def _object(value, keys, what):
    if type(value) is not dict:
        raise VerifierFault(f"{what} is not an object")
    missing = [k for k in keys if k not in value]
    if missing:
        raise VerifierFault(f"{what} lacks {', '.join(missing)}")
    return value


def _hex(obj, key, pattern, what, null=False):
    """An optional field of lowercase hex digits; absent is None."""
    value = obj.get(key)
    if value is None and (null or key not in obj):
        return None
    if type(value) is not str or not pattern.match(value):
        raise VerifierFault(f"'{key}' is not {what} lowercase hex digits")
    return value


def _flag(obj, key):
    value = obj.get(key)
    if key in obj and type(value) is not bool:
        raise VerifierFault(f"'{key}' is not true or false")
    return value


def _reject_constant(name):
    raise VerifierFault(f"not a JSON number: {name}")


def _no_duplicates(pairs):
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise VerifierFault(f"key '{key}' given twice")
        seen[key] = value
    return seen


def parse(stdout: bytes) -> Outcome:
    try:
        text = stdout.decode("utf-8")
    except UnicodeDecodeError:
        raise VerifierFault("output is not UTF-8") from None
    if not text.endswith("\n") or "\n" in text[:-1]:
        raise VerifierFault("output is not exactly one line")
    try:
        top = json.loads(text, object_pairs_hook=_no_duplicates, parse_constant=_reject_constant)
    except json.JSONDecodeError as e:
        raise VerifierFault(f"output is not JSON: {e}") from None
    top = _object(top, ("format", "program", "content", "seed", "frames", "end", "pace", "games"), "the outcome")
    program = top["program"]
    if type(program) is not str or not 0 < len(program) <= 64 or not program.isprintable():
        raise VerifierFault("'program' is not a short printable string")
    content = top["content"]
    if type(content) is not list:
        raise VerifierFault("'content' is not a list")
    files = []
    for i, entry in enumerate(content):
        entry = _object(entry, ("path", "size", "xxh3"), f"content[{i}]")
        path, digest = entry["path"], entry["xxh3"]
        if type(path) is not str or not 0 < len(path) <= 4096:
            raise VerifierFault(f"content[{i}].path is not a path")
        if type(digest) is not str or not HEX16.match(digest):
            raise VerifierFault(f"content[{i}].xxh3 is not 16 lowercase hex digits")
        files.append((path, _int(entry, "size"), digest))
    pace = top["pace"]
    if type(pace) not in (int, float) or not math.isfinite(pace) or pace < 0:
        raise VerifierFault(f"'pace' is not a number >= 0: {pace!r:.40}")
    frames = _int(top, "frames", 1)
    games = top["games"]
    if type(games) is not list:
        raise VerifierFault("'games' is not a list")
    parsed = []
    for i, g in enumerate(games):
        g = _object(g, ("start_frame", "end_frame", "score", "level", "wraps", "lives", "end"), f"games[{i}]")
        start, end = _int(g, "start_frame", 0, frames), _int(g, "end_frame", 0, frames)
        if end < start:
            raise VerifierFault(f"games[{i}] ends before it starts")
        parsed.append(Game(start, end, _int(g, "score"), _int(g, "level", 1, 10_000), _int(g, "wraps"),
                           _int(g, "lives"), _choice(g, "end", GAME_ENDS),
                           _hex(g, "fingerprint", HEX32, "32"), _hex(g, "opening", HEX32, "32", null=True)))
    signed, key = _flag(top, "signed"), _hex(top, "key", HEX64, "64", null=True)
    if "signed" in top and signed != (key is not None):
        raise VerifierFault("'signed' and 'key' disagree")
    return Outcome(_int(top, "format", 1, 65535), program, tuple(files), _int(top, "seed", 0, 2 ** 32 - 1),
                   frames, _choice(top, "end", RUN_ENDS), float(pace), tuple(parsed),
                   _hex(top, "fingerprint", HEX32, "32"), bool(signed), key, _flag(top, "clock"))
