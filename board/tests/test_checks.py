"""What the board refuses before any verifier runs, and what it refuses of a verifier."""
import json

import pytest

import kbr
from conftest import golden
from kelbix_board import outcome
from kelbix_board.reasons import spanish
from kelbix_board.replay import NotAReplay, read_header


def bot():
    return kbr.Replay(golden("bot.kbr"))


def with_header(**fields):
    r = bot()
    for k, v in fields.items():
        setattr(r, k, v)
    return r.bytes()


@pytest.mark.parametrize("data, reason", [
    (b"", "empty upload"),
    (b"KBXRPL", "not a replay"),
    (b"\x89PNG\r\n\x1a\n" + bytes(100), "not a replay"),
    (golden("bot.kbr")[:30], "damaged replay"),
    (golden("bot.kbr")[:-1], "the file holds"),
    (golden("bot.kbr") + b"x", "the file holds"),
    (with_header(version=3), "replay format 3"),
    (with_header(end=7), "unknown end code"),
    (with_header(frames=0), "nothing recorded"),
    (with_header(frames=10 ** 9), "cannot fit"),
    (with_header(program="kelbix\x010.1"), "not plain text"),
], ids=["empty", "magic cut", "other file", "header cut", "stream short", "stream long", "format",
         "end code", "zero frames", "frames past bytes", "program name"])
def test_header_refusals(data, reason):
    with pytest.raises(NotAReplay, match=reason) as e:
        read_header(data)
    # The pages show every refusal at the door in Spanish.
    assert spanish(str(e.value)) != str(e.value)


def test_header_of_a_golden_replay():
    h = read_header(golden("bot.kbr"))
    assert (h.frames, h.end, h.program) == (bot().frames, "ended", bot().program)


GOOD = {"format": 1, "program": "kelbix 0.1.0", "content": [{"path": "fpg/kelbix.fpg", "size": 5,
                                                               "xxh3": "0123456789abcdef"}],
        "seed": 7, "frames": 100, "end": "ended", "pace": 25.0,
        "games": [{"start_frame": 5, "end_frame": 90, "score": 300, "level": 2, "wraps": 0, "lives": 0,
                   "end": "game_over"},
                  {"start_frame": 91, "end_frame": 99, "score": 300, "level": 1, "wraps": 0, "lives": 3,
                   "end": "abandoned"}]}


def line(obj):
    return (json.dumps(obj) + "\n").encode()


def changed(path, value):
    obj = json.loads(json.dumps(GOOD))
    *parents, last = path
    target = obj
    for p in parents:
        target = target[p]
    if value is KeyError:
        del target[last]
    else:
        target[last] = value
    return line(obj)


def test_outcome_read_and_best_game():
    o = outcome.parse(line(GOOD))
    assert (o.frames, o.end, len(o.games), o.best) == (100, "ended", 2, 0)  # a tie goes to the first
    assert outcome.parse(line(dict(GOOD, games=[]))).best is None


@pytest.mark.parametrize("stdout", [
    b"",
    line(GOOD)[:-1],                                   # no newline
    line(GOOD) + line(GOOD),                           # two objects
    b"[]\n",
    changed(["frames"], KeyError),
    changed(["frames"], "100"),
    changed(["frames"], 1.0),
    changed(["seed"], True),
    changed(["pace"], "25"),
    b'{"format": 1, "format": 1}\n',
    line(GOOD).replace(b"25.0", b"NaN"),
    changed(["end"], "won"),
    changed(["games", 0, "score"], -1),
    changed(["games", 0, "end"], "victory"),
    changed(["games", 0, "end_frame"], 101),           # past the run
    changed(["games", 0, "start_frame"], 95),          # ends before it starts
    changed(["games", 0, "level"], 0),
    changed(["content", 0, "xxh3"], "0123456789ABCDEF"),
    changed(["content", 0], "fpg/kelbix.fpg"),
    b"\xff\n",
], ids=["empty", "no newline", "two lines", "not an object", "key missing", "string int", "float int", "bool int",
        "string pace", "duplicate key", "NaN", "run end", "negative score", "game end", "past the run",
        "backwards game", "level 0", "upper hex", "content not object", "not UTF-8"])
def test_outcome_refused(stdout):
    with pytest.raises(outcome.VerifierFault):
        outcome.parse(stdout)


# Lines the verifier writes, and the board's own reasons when a verifier
# fails, as the pages show them; the API keeps them in English.
@pytest.mark.parametrize("reason, shown", [
    ("recorded by kelbix 0.0.9, this is kelbix 0.2.0", "grabada con kelbix 0.0.9; este verificador es kelbix 0.2.0"),
    ("other content: wav/come.wav is missing", "otro contenido: falta wav/come.wav"),
    ("other content: fpg/a.fpg was loaded when recorded, not fpg/b.fpg",
     "otro contenido: al grabar se cargó fpg/a.fpg, no fpg/b.fpg"),
    ("frame 2 differs from the recording", "el fotograma 2 no coincide con la grabación"),
    ("frame 70 differs: dat/kelbix.dat was read when recorded, not fpg/a.fpg",
     "el fotograma 70 no coincide: al grabar se leyó dat/kelbix.dat, no fpg/a.fpg"),
    ("frame 9 differs: something new", "el fotograma 9 no coincide: something new"),
    ("the run ended at frame 1564, but the replay is labelled stopped",
     "la partida terminó en el fotograma 1564, pero la repetición está marcada como detenida"),
    ("the run goes on after its last frame (599), but the replay is labelled cut",
     "la partida sigue después de su último fotograma (599), pero la repetición está marcada como cortada"),
    ("nothing was recorded", "no se grabó nada"),
    ("damaged (frame 704: unknown block)", "repetición dañada (fotograma 704: un bloque desconocido)"),
    ("damaged (frame 3: a fault not known here)", "repetición dañada (fotograma 3: a fault not known here)"),
    ("too large for a replay", "demasiado grande para ser una repetición"),
    ("not a replay", "no es una repetición"),
    ("the verifier took too long (over 99 s)", "el verificador tardó demasiado (más de 99 s)"),
    ("the verifier used too much CPU time (over 33 s)",
     "el verificador gastó demasiado tiempo de procesador (más de 33 s)"),
    ("the verifier ran out of memory (limit 1024 MiB)", "el verificador se quedó sin memoria (límite de 1024 MiB)"),
    ("the verifier crashed (SIGSEGV)", "el verificador se cerró de golpe (SIGSEGV)"),
    ("a line of a newer verifier", "a line of a newer verifier"),
])
def test_reasons_shown_in_spanish(reason, shown):
    assert spanish(reason) == shown
