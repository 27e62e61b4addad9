"""Whose run it is: names a person can read, names bound to keys, signatures,
and a game known by its re-run (counted once, copies held, the same run refused)."""
import json
import re
import struct

import nacl.signing
import pytest

import kbr
from conftest import golden
from kelbix_board import jobs, migrate, names, outcome, store
from kelbix_board.db import make_engine
from kelbix_board.reasons import spanish
from kelbix_board.replay import NotAReplay, read_header, xxh64
from kelbix_board.settings import from_env

ANA = nacl.signing.SigningKey(bytes(range(32)))
THIEF = nacl.signing.SigningKey(bytes(range(1, 33)))


# -- names

# Every kind of name the board refuses, with the reason's words.
@pytest.mark.parametrize("raw, reason", [
    ("", "a name is needed"),
    ("   ", "a name is needed"),
    ("a" * 17, "too long"),
    (" Ana", "begin or end with a space"),
    ("Ana ", "begin or end with a space"),
    ("a\nb", "control character (U+000A)"),
    ("x\u200by", "invisible formatting character"),              # zero-width space
    ("Ana\u202e", "invisible formatting character (direction"),    # right-to-left override
    ("\ue000Ana", "private-use character"),
    ("Ana\u0378", "Unicode has not assigned"),
    ("\u3164\u3164\u3164", "invisible letter (U+3164)"),            # Hangul fillers
    ("A\u115fna", "invisible letter (U+115F)"),
    ("a" + "\u0301" * 15, "more than 2 marks"),
    ("e\u0301\u0302\u0303", "more than 2 marks"),                  # the first composes; still three
    ("\u0301a", "mark with no letter"),
    ("\U0001d400\U0001d427\U0001d41a", "styled letter (U+1D400)"),  # mathematical bold
    ("Ａｎａ", "styled letter (U+FF21)"),                           # full-width
    (".", "visible letter or digit"),
    ("-_.", "visible letter or digit"),
    ("<b>x</b>", "only letters, digits"),
    ("a&b", "only letters, digits"),
    ("😀", "only letters, digits"),
    ("a\u00a0b", "only letters, digits"),                          # no-break space
    ("a  b", "two spaces in a row"),
])
def test_names_refused_with_the_reason(raw, reason):
    with pytest.raises(names.BadName, match=re.escape(reason)) as e:
        names.clean(raw)
    # Through the door: a 400 whose reason the pages give in Spanish.
    with pytest.raises(store.Refused) as door:
        store.clean_name(raw)
    assert door.value.status == 400 and str(e.value) == door.value.reason
    assert spanish(door.value.reason) != door.value.reason


HONEST = ["Ana", "a" * 16, "Ελένη_Δ-2.0", "José Ñúñez", "María-José", "Zoë_2", "Nguyễn Thị", "Ελένη", "Пётр", "小龍", "김민준", "محمد", "श्रेया",
          "Søren", "Çağrı", "Łukasz"]


@pytest.mark.parametrize("raw", HONEST)
def test_honest_names_kept_as_typed(raw):
    assert names.clean(raw) == raw


def test_names_stored_composed():
    assert names.clean("Jose\u0301") == "José"


# Names one with "Ana": case, lookalike letters of other scripts, separators.
@pytest.mark.parametrize("other, same", [
    ("ANA", True),
    ("ana", True),
    ("\u0410na", True),             # Cyrillic А
    ("An\u0430", True),             # Cyrillic а
    ("Ana.", True),
    ("A-na", True),
    ("Ána", False),
    ("Anna", False),
    ("Ava", False),
])
def test_one_name_by_case_and_looks(other, same):
    assert (names.skeleton(names.clean(other)) == names.skeleton("Ana")) is same


def test_lookalike_letter_pairs_are_one():
    assert names.skeleton("rn") == names.skeleton("m")
    assert names.skeleton("Paypal") == names.skeleton("P\u0430yp\u0430l")


# -- signatures, read before anything runs

def flipped(data, at):
    b = bytearray(data)
    b[at] ^= 0x01
    return bytes(b)


def swapped_key(data):
    return data[:-96] + bytes(THIEF.verify_key) + data[-64:]


SIGNED = kbr.Replay(golden("bot.kbr")).bytes_v2(ANA)
STREAM_AT = len(SIGNED) - 104 - 100


@pytest.mark.parametrize("data, key, refused", [
    (SIGNED, ANA, None),
    (flipped(SIGNED, STREAM_AT), None, "the signature does not match"),        # one bit of the frames
    (flipped(SIGNED, 12), None, "the signature does not match"),               # one bit of the seed
    (swapped_key(SIGNED), None, "the signature does not match"),
    (flipped(SIGNED, len(SIGNED) - 1), None, "the signature does not match"),  # one bit of the signature
    (SIGNED[:-104], "unsigned", None),                                        # the block cut off whole
    (SIGNED[:-50], None, "54 bytes after the frames"),                        # the block cut in part
    (SIGNED + b"\0", None, "105 bytes after the frames"),
    (kbr.Replay(golden("bot.kbr")).bytes_v2(), "unsigned", None),
    (golden("bot.kbr"), "unsigned", None),                                    # version 1
    (kbr.Replay(golden("bot.kbr")).cut(900).bytes_v2(tail=b"\x05\x07"), "unsigned", None),  # a torn append
], ids=["good", "frames bit", "seed bit", "key swapped", "signature bit", "block cut", "block cut in part",
        "byte after the block", "version 2 unsigned", "version 1", "torn append of a cut recording"])
def test_signatures(data, key, refused):
    if refused:
        with pytest.raises(NotAReplay, match=refused) as e:
            read_header(data)
        assert spanish(str(e.value)) != str(e.value)
        return
    header = read_header(data)
    assert header.key == (None if key == "unsigned" else bytes(key.verify_key).hex())
    assert header.frames == kbr.Replay(data).frames


def test_newer_commit_with_a_broken_slot_gives_the_older():
    data = bytearray(kbr.Replay(golden("bot.kbr")).bytes_v2())
    slot_b = 16 + len("kelbix 0.2.0") + 40
    data[slot_b + 4] ^= 0xFF   # the newer slot's frame count, its own hash now wrong
    header = read_header(bytes(data))
    # The older commit, a cut recording of one frame: the newer's bytes are its torn append.
    assert (header.frames, header.end) == (1, "cut")


def resealed(data, at, fields):
    """data with the slot at `at` made of fields (its first 32 bytes) and its own hash of them, so it reads whole."""
    fields = bytes(fields)
    return data[:at] + fields + struct.pack("<Q", xxh64(fields)) + data[at + 40:]


BOT_V2 = kbr.Replay(golden("bot.kbr")).bytes_v2()
SLOT_B = 16 + len("kelbix 0.2.0") + 40


@pytest.mark.parametrize("fields, refused", [
    (BOT_V2[SLOT_B:SLOT_B + 8] + b"\3" + BOT_V2[SLOT_B + 9:SLOT_B + 32], "unknown end code 3"),
    (BOT_V2[SLOT_B:SLOT_B + 10] + b"\1" + BOT_V2[SLOT_B + 11:SLOT_B + 32], "padding is not zero"),   # after the end
    (BOT_V2[SLOT_B:SLOT_B + 31] + b"\1", "padding is not zero"),                                     # before the hash
], ids=["end code", "three zero bytes", "four zero bytes"])
def test_a_whole_slot_the_game_would_not_write_is_refused(fields, refused):
    with pytest.raises(NotAReplay, match=refused) as e:
        read_header(resealed(BOT_V2, SLOT_B, fields))
    assert spanish(str(e.value)) != str(e.value)


def test_only_the_slot_hash_over_32_bytes_counts():
    # Its hash over the 28 bytes of fields alone, as an early writer had it, leaves slot B torn: the older commit.
    fields = BOT_V2[SLOT_B:SLOT_B + 28]
    early = BOT_V2[:SLOT_B] + fields + struct.pack("<Q", xxh64(fields)) + bytes(4) + BOT_V2[SLOT_B + 40:]
    assert (read_header(early).frames, read_header(early).end) == (1, "cut")


def test_the_games_signed_recording_reads():
    header = read_header(golden("title-signed.kbr"))
    assert header.format == 2 and header.end != "cut" and header.frames > 1 and len(header.key) == 64


# -- a game known by its re-run

FP = {name: f"{i:032x}" for i, name in enumerate(["run", "run2", "run3", "run4", "game1", "game2", "game3",
                                                   "open1", "open2"], 1)}


def found(run, games, key=None, clock=True):
    """The verifier's outcome: games as (score, game fingerprint, opening) on a 2000-frame run."""
    line = {"format": 2, "program": "kelbix 0.2.0", "content": [], "seed": 4242, "frames": 1565, "end": "ended",
            "pace": 25.0 if clock else 0.0, "fingerprint": FP[run], "signed": key is not None,
            "key": bytes(key.verify_key).hex() if key else None, "clock": clock,
            "games": [{"start_frame": 10 * i, "end_frame": 10 * i + 5, "score": score, "level": 1, "wraps": 0,
                       "lives": 0, "end": "game_over", "fingerprint": FP[g],
                       "opening": FP[o] if o else None} for i, (score, g, o) in enumerate(games)]}
    return outcome.parse((json.dumps(line) + "\n").encode())


@pytest.fixture
def board(tmp_path):
    settings = from_env(data=str(tmp_path), database="", broker="")
    migrate.upgrade(settings)
    engine = make_engine(settings)
    serial = iter(range(1, 1000))

    def send(name, key=None, seed=None):
        data = kbr.Replay(golden("bot.kbr"))
        data.seed = seed or next(serial)   # other bytes, so no same-bytes 409
        return store.submit(engine, settings, data.bytes_v2(key), name, "test")

    def verdict(run_id, result):
        claimed = jobs._claim(engine, run_id, settings)
        return jobs.record(engine, run_id, claimed.attempt, result, settings)

    yield engine, settings, send, verdict
    engine.dispose()


def state(engine, run_id):
    row, games = store.run(engine, run_id)
    return row, [g.counted for g in games]


def on_board(engine, settings):
    return [(r["name"], r["score"]) for r in store.board(engine, settings).rows]


def test_the_same_run_under_another_name_points_at_the_first(board):
    engine, settings, send, verdict = board
    first = send("Ana", ANA)
    assert verdict(first, found("run", [(300, "game1", "open1")], ANA)) == "verified"
    thief = send("Ladrón", THIEF)
    assert verdict(thief, found("run", [(300, "game1", "open1")], THIEF)) == "rejected"
    row, games = state(engine, thief)
    assert (row.copy_of, row.reason, games) == (first, f"the same run was sent before (run {first})", [])
    assert spanish(row.reason) == f"la misma partida ya se envió (partida {first})"
    assert on_board(engine, settings) == [("Ana", 300)]


def test_a_game_counts_once(board):
    engine, settings, send, verdict = board
    short = send("Ana", ANA)
    verdict(short, found("run", [(900, "game1", "open1")], ANA))
    longer = send("Ana", ANA)
    assert verdict(longer, found("run2", [(900, "game1", "open1"), (400, "game2", "open2")], ANA)) == "verified"
    row, counted = state(engine, longer)
    # Only its new game counts: its best is that one, and no copy is held of the player's own game.
    assert (counted, row.best_score, row.held) == ([False, True], 400, False)
    assert on_board(engine, settings) == [("Ana", 900)]


def test_a_copied_opening_is_held_until_cleared(board):
    engine, settings, send, verdict = board
    first = send("Ana", ANA)
    verdict(first, found("run", [(300, "game1", "open1")], ANA))
    spliced = send("Ladrón", THIEF)
    assert verdict(spliced, found("run2", [(5000, "game2", "open1")], THIEF)) == "verified"
    row, counted = state(engine, spliced)
    assert (row.held, row.copy_of, counted) == (True, first, [True])
    assert on_board(engine, settings) == [("Ana", 300)]
    # Unsigned under another name is another player too.
    unsigned = send("Otro")
    verdict(unsigned, found("run3", [(50, "game3", "open1")]))
    assert state(engine, unsigned)[0].held
    assert store.clear_copy(engine, settings, spliced) and not store.clear_copy(engine, settings, spliced)
    assert on_board(engine, settings) == [("Ladrón", 5000), ("Ana", 300)]
    # The player's own opening again (another key's run is not it): not held.
    again = send("Ana", ANA)
    verdict(again, found("run4", [(10, "game3", "open2"), (20, "game1", "open1")], ANA))
    assert not state(engine, again)[0].held


def test_names_bound_to_the_key_of_the_first_verified_signed_run(board):
    engine, settings, send, verdict = board
    # Unsigned runs bind nothing: another key may still take the name.
    early = send("Ana")
    verdict(early, found("run", [(10, "game1", None)]))
    first = send("Ana", ANA)
    verdict(first, found("run2", [(300, "game2", None)], ANA))
    for name, key in [("Ana", THIEF), ("ANA", THIEF), ("\u0410na", None), ("Ana.", THIEF), ("Ana", None)]:
        with pytest.raises(store.Refused) as e:
            send(name, key)
        assert (e.value.status, e.value.reason) == (409, store.NAME_TAKEN), name
        assert spanish(e.value.reason) == "el nombre es de otro jugador"
    # The key's own player under another case: stored as first bound.
    mine = send("ANA", ANA)
    assert store.run(engine, mine)[0].name == "Ana"
    assert store.release_name(engine, "ana") == "Ana" and store.release_name(engine, "Ana") is None
    taken = send("Ana", THIEF)
    verdict(mine, found("run3", [(1, "game3", None)], ANA))
    # The thief's run waited while Ana's bound the name again: refused at its verdict.
    assert verdict(taken, found("run4", [(2, "game1", None)], THIEF)) == "rejected"
    assert store.run(engine, taken)[0].reason == store.NAME_TAKEN


def test_a_verdict_that_loses_a_race_is_weighed_again(board):
    """Two verdicts at once on one fingerprint (PostgreSQL lets both read
    before either writes): the unique index refuses the second, which then
    sees the first."""
    from sqlalchemy.exc import IntegrityError
    engine, settings, send, verdict = board
    first = send("Ana", ANA)
    verdict(first, found("run", [(300, "game1", None)], ANA))
    thief = send("Ladrón", THIEF)
    weighed = []

    def racing(conn, run_id, rows):
        weighed.append(run_id)
        if len(weighed) == 1:
            raise IntegrityError("INSERT", {}, Exception("as the index would"))
        return store.settle(found("run", [(300, "game1", None)], THIEF))(conn, run_id, rows)

    claimed = jobs._claim(engine, thief, settings)
    assert jobs._finish(engine, thief, claimed.attempt, {"state": "verified"}, [], racing)
    assert weighed == [thief, thief] and store.run(engine, thief)[0].copy_of == first


def test_a_verifier_reading_another_key_is_not_believed(board):
    engine, settings, send, verdict = board
    run_id = send("Ana", ANA)
    assert verdict(run_id, found("run", [(300, "game1", None)], THIEF)) == "rejected"
    assert store.run(engine, run_id)[0].reason == store.KEY_MISMATCH


@pytest.mark.parametrize("allow", [False, True])
def test_runs_without_a_clock(board, allow):
    engine, settings, send, verdict = board
    verdict(send("Bot"), found("run", [(900, "game1", None)], clock=False))
    verdict(send("Ana", ANA), found("run2", [(300, "game2", None)], ANA))
    expected = [("Bot", 900), ("Ana", 300)] if allow else [("Ana", 300)]
    # The boards are kept under the setting: a board that changes it builds them again.
    changed = settings.but(allow_no_clock=allow)
    with engine.begin() as conn:
        store.rebuild_bests(conn, changed)
    assert on_board(engine, changed) == expected
