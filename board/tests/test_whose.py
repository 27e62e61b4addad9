"""Whose run it is, against the real game's re-run: a published run sent again
with a change that changes nothing, a run spliced onto another's start, and a
longer recording of a game already counted."""
import json
import os
import subprocess
import urllib.parse

import pytest

import kbr
from conftest import GAME_DIR, golden, http, wait_final
from test_cli import cli

BOT_REPLAYS = os.path.join(os.path.dirname(GAME_DIR), "bench", "bot_replays")
ADMIN = {"KELBIX_BOARD_ADMIN_TOKEN": "tok-whose"}


@pytest.fixture(scope="module")
def server(make_server):
    return make_server(**ADMIN)


def send(server, data, name):
    status, _, body = http("POST", f"{server.url}/api/runs?" + urllib.parse.urlencode({"name": name}), data,
                           {"Content-Type": "application/octet-stream"})
    assert status == 202, body
    return json.loads(body)


def verdict(server, sent):
    status, _, body = http("GET", server.url + sent["run"])
    return status, json.loads(body)


@pytest.fixture(scope="module")
def published(server):
    """A run on the board, and its replay as its page gives it."""
    run = wait_final(server.url, send(server, golden("bot.kbr"), "Ana")["run"])
    assert run["state"] == "verified"
    status, _, data = http("GET", server.url + run["replay"])
    assert status == 200
    return run, data


@pytest.mark.parametrize("frame", [0, 700], ids=["frame 0", "mid-stream"])
def test_a_published_run_changed_by_nothing_is_the_first(server, published, frame):
    first, data = published
    # An exit request of 0, which it already is, written again: other bytes, the same frames.
    thief = kbr.Replay(data).noop(frame).bytes()
    assert thief != data
    sent = send(server, thief, "Ladrón")
    wait_final(server.url, sent["run"])
    status, run = verdict(server, sent)
    assert (status, run["state"], run["page"]) == (409, "rejected", first["page"])
    assert run["error"] == f"the same run was sent before (run {first['id']})"


def test_submit_wait_shows_the_first(server, published, tmp_path):
    first, data = published
    path = tmp_path / "robada.kbr"
    path.write_bytes(kbr.Replay(data).noop(300).bytes())
    code, out, _ = cli("submit", str(path), "--name", "Ladrón", "--server", server.url, "--wait")
    assert code == 1 and f"(first sent as {server.url}{first['page']})" in out, out


def test_a_longer_recording_counts_its_game_once(server):
    # A recording of one session cut once its game was over, then the whole session.
    short = wait_final(server.url, send(server, kbr.Replay(golden("pad.kbr")).cut(440).bytes(), "Eva")["run"])
    whole = wait_final(server.url, send(server, golden("pad.kbr"), "Eva")["run"])
    assert (short["state"], whole["state"]) == ("verified", "verified")
    assert [g["counted"] for g in short["games"]] == [True]
    assert [g["counted"] for g in whole["games"]] == [False]
    assert whole["score"] is None


def bot_run(folder, seconds, turn=None):
    """A bot's recording through the game's own record path, in a home of its own (its own key)."""
    home = folder / "home"
    home.mkdir(parents=True)
    # Seed 4322: the bot's first game outlasts 90 s, so a turn at 60 s falls inside it, past its opening.
    args = [BOT_REPLAYS, str(folder), "1", str(seconds), str(seconds), "4322"] + ([str(turn)] if turn else [])
    done = subprocess.run(args, capture_output=True, text=True, timeout=600,
                          env=dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / "data")))
    assert done.returncode == 0, done.stderr
    return (folder / "bot-0000.kbr").read_bytes()


def test_a_spliced_run_is_held_until_cleared(server, tmp_path):
    if not os.access(BOT_REPLAYS, os.X_OK):
        pytest.fail(f"no {BOT_REPLAYS}: build it (cmake --build --preset default --target bot_replays)")
    # The first 60 s of a published run's play, then other play.
    original = wait_final(server.url, send(server, bot_run(tmp_path / "a", 90), "Rosa")["run"])
    spliced = send(server, bot_run(tmp_path / "b", 90, turn=60), "Copión")
    run = wait_final(server.url, spliced["run"])
    assert original["state"] == "verified"
    assert (run["state"], run["held"], run["copy_of"]) == ("verified", True, f"/api/runs/{original['id']}")
    status, _, page = http("GET", server.url + spliced["page"])
    assert "Retenida como copia" in page.decode()
    code, out, _ = cli("held", "--server", server.url, **ADMIN)
    assert code == 0 and f"run {run['id']} by Copión" in out
    assert cli("clear", str(run["id"]), "--server", server.url, **ADMIN)[0] == 0
    assert verdict(server, spliced)[1]["held"] is False
