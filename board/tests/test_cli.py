"""The commands: tools/board.sh, kelbix-board submit, and the admin's hide, held, clear and release."""
import json
import os
import queue
import signal
import subprocess
import threading
import time

import pytest

import kbr
from conftest import BOARD, REPO, free_port, golden, golden_names, http, wait_final

COMMAND = os.path.join(BOARD, "kelbix-board")


def cli(*args, **env):
    done = subprocess.run([COMMAND, *args], capture_output=True, text=True, timeout=180,
                          env=dict(os.environ, **env))
    return done.returncode, done.stdout, done.stderr


@pytest.fixture(scope="module")
def server(make_server):
    return make_server(KELBIX_BOARD_ADMIN_TOKEN="tok-for-this-test")


def write(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


def test_submit(server, game, tmp_path):
    bot = write(tmp_path, "bot.kbr", golden("bot.kbr"))
    code, out, err = cli("submit", bot, "--name", "Consola", "--server", server.url, "--wait")
    expected = max(g["score"] for g in game["outcomes"]["bot.kbr"]["games"])
    lines = out.splitlines()
    assert code == 0 and lines[0].startswith(server.url + "/partidas/"), (out, err)
    assert lines[1].startswith(f"verified: score {expected}, level 1,")

    r = kbr.Replay(golden("bot.kbr")).cut(500)
    r.end = 1
    cheat = write(tmp_path, "cheat.kbr", r.bytes())
    cases = [
        (("submit", cheat, "--name", "Ana", "--server", server.url, "--wait"), 1, "rejected: the run goes on"),
        (("submit", write(tmp_path, "junk.kbr", b"junk"), "--name", "Ana", "--server", server.url), 1,
         "refused (400): not a replay"),
        (("submit", bot, "--name", "Ana", "--server", server.url), 1, "refused (409)"),
        (("submit", bot, "--server", server.url), 2, "--name"),
        (("submit", str(tmp_path / "none.kbr"), "--name", "Ana", "--server", server.url), 2, "No such file"),
        (("submit", bot, "--name", "Ana", "--server", f"http://127.0.0.1:{free_port()}"), 2, "cannot reach"),
    ]
    for args, want, text in cases:
        code, out, err = cli(*args)
        assert code == want and text in out + err, (args, code, out, err)
    # Without --wait it says where the run is and leaves.
    code, out, _ = cli("submit", write(tmp_path, "pad.kbr", golden("pad.kbr")), "--name", "Ana",
                       "--server", server.url)
    assert code == 0 and out.strip().startswith(server.url + "/partidas/")


def test_hide_needs_the_boards_token(server):
    status, _, body = http("POST", f"{server.url}/api/runs?name=Oculto",
                           kbr.Replay(golden("pad.kbr")).cut(120).bytes())
    run_id = int(body.decode().split('"id":')[1].split(",")[0])
    assert cli("hide", str(run_id), "--why", "prueba", "--server", server.url)[0] == 2
    code, _, err = cli("hide", str(run_id), "--why", "prueba", "--server", server.url,
                       KELBIX_BOARD_ADMIN_TOKEN="guessed")
    assert code == 1 and "wrong admin token" in err
    code, out, _ = cli("hide", str(run_id), "--why", "copiada", "--server", server.url,
                       KELBIX_BOARD_ADMIN_TOKEN="tok-for-this-test")
    assert code == 0
    status, _, page = http("GET", f"{server.url}/partidas/{run_id}")
    assert status == 410 and "copiada" in page.decode()
    code, out, err = cli("hide", str(run_id + 1000), "--why", "copiada", "--server", server.url,
                         KELBIX_BOARD_ADMIN_TOKEN="tok-for-this-test")
    assert (code, out) == (1, "") and "refused (404): no such run" in err


@pytest.mark.parametrize("args", [("held",), ("clear", "1"), ("release", "Ana")])
def test_admin_commands_need_the_boards_token(server, args):
    assert cli(*args, "--server", server.url)[0] == 2
    code, _, err = cli(*args, "--server", server.url, KELBIX_BOARD_ADMIN_TOKEN="guessed")
    assert code == 1 and "wrong admin token" in err


def test_held_copy_cleared_and_name_released(server):
    from sqlalchemy import create_engine, update
    from kelbix_board import names
    from kelbix_board.db import now, players, runs

    status, _, body = http("POST", f"{server.url}/api/runs?name=Copi%C3%B3n",
                           kbr.Replay(golden("pad.kbr")).cut(200).bytes())
    run_id = int(body.decode().split('"id":')[1].split(",")[0])
    wait_final(server.url, f"/api/runs/{run_id}")
    # Held as a copy of run 1, and the name bound to a key, as their verdicts leave them.
    db = create_engine(f"sqlite:///{os.path.join(server.data, 'board.db')}")
    with db.begin() as conn:
        conn.execute(update(runs).where(runs.c.id == run_id).values(held=True, copy_of=1))
        conn.execute(players.insert().values(skeleton=names.skeleton("Copión"), name="Copión", key="ab" * 32,
                                             run_id=run_id, created_at=now()))
    db.dispose()
    admin = {"KELBIX_BOARD_ADMIN_TOKEN": "tok-for-this-test"}
    code, out, _ = cli("held", "--server", server.url, **admin)
    assert code == 0 and f"run {run_id} by Copión" in out and "copy of run 1" in out
    assert "Retenida como copia" in http("GET", f"{server.url}/partidas/{run_id}")[2].decode()
    # Held is verified, not refused: the API gives the run, not the 409 of a run sent before.
    status, _, body = http("GET", f"{server.url}/api/runs/{run_id}")
    assert status == 200 and json.loads(body)["held"] is True
    assert cli("clear", str(run_id), "--server", server.url, **admin)[:2] == (
        0, f"run {run_id} cleared: it counts on the boards\n")
    code, _, err = cli("clear", str(run_id), "--server", server.url, **admin)
    assert code == 1 and "no run held as a copy" in err
    assert "Retenida" not in http("GET", f"{server.url}/partidas/{run_id}")[2].decode()

    other = kbr.Replay(golden("pad.kbr")).cut(210).bytes()
    status, _, body = http("POST", f"{server.url}/api/runs?name=COPI%C3%93N", other)
    assert status == 409 and b"the name belongs to another player" in body
    code, out, _ = cli("release", "copión", "--server", server.url, **admin)
    assert code == 0 and "name Copión released" in out
    code, _, err = cli("release", "Copión", "--server", server.url, **admin)
    assert code == 1 and "no key holds that name" in err
    assert http("POST", f"{server.url}/api/runs?name=COPI%C3%93N", other)[0] == 202


@pytest.mark.parametrize("name, value", [("KELBIX_BOARD_SWEEP_EVERY", "0"), ("KELBIX_BOARD_SWEEP_EVERY", "-5"),
                                         ("KELBIX_BOARD_SWEEP_EVERY", "nan"), ("KELBIX_BOARD_RATE_LIMIT", "diez")])
def test_a_setting_that_makes_no_sense_is_one_line(tmp_path, name, value):
    code, _, err = cli("migrate", **{"KELBIX_BOARD_DATA": str(tmp_path), name: value})
    assert code == 2 and err.count("\n") == 1 and name in err and "Traceback" not in err, err


class Output:
    """A command's output, read by a thread: a wait for a line the command
    never writes ends at its timeout instead of blocking on the pipe."""

    def __init__(self, proc):
        self.lines = []
        self.ended = False
        self.queue = queue.Queue()
        threading.Thread(target=self._read, args=(proc.stdout,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.queue.put(line)
        self.queue.put(None)

    def until(self, predicate, timeout=90):
        """The lines so far once predicate holds for them; fails at the end of the output or the timeout."""
        deadline = time.monotonic() + timeout
        if self.ended and predicate(self.lines, True):
            return self.lines
        while not self.ended:
            try:
                line = self.queue.get(timeout=max(deadline - time.monotonic(), 0))
            except queue.Empty:
                break
            if line is None:
                self.ended = True
            else:
                self.lines.append(line)
            if predicate(self.lines, self.ended):
                return self.lines
        raise AssertionError(f"board.sh said: {''.join(self.lines)}")


def test_board_sh_demo_and_ctrl_c(game, open_dirs):
    port = free_port()
    # Open to 65534, who runs the verifiers of a board started as root.
    data = open_dirs("board-sh") / "datos"

    def start(*extra):
        return subprocess.Popen(["bash", os.path.join(REPO, "tools", "board.sh"), "--port", str(port), "--data",
                                 str(data), "--game", game["dir"], *extra],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)

    def ctrl_c(proc, output):
        os.killpg(proc.pid, signal.SIGINT)
        assert proc.wait(timeout=30) == 0
        assert "".join(output.until(lambda _, ended: ended, 30)).strip().endswith("board: stopped")
        with pytest.raises(ProcessLookupError):
            os.killpg(proc.pid, 0)

    proc = start("--demo")
    output = Output(proc)
    try:
        verdicts = output.until(lambda ls, _: sum(l.startswith(("verified: ", "rejected: ")) for l in ls)
                                == len(golden_names()))
    finally:
        if proc.poll() is None:
            ctrl_c(proc, output)
    said = "".join(verdicts)
    # The signed title run re-runs as the unsigned one: whichever comes second is the same run.
    assert sum(l.startswith("verified: ") or "the same run was sent before" in l
               for l in verdicts) == len(golden_names()), said
    assert f"listening on http://127.0.0.1:{port}/ (data in {data}" in said
    assert (data / "board.db").exists() and (data / "verifiers" / game["version"] / "kelbix").exists()

    # Started again on the same folder, the demo's runs are still there; a
    # board started without --demo keeps their runs without a clock off its boards.
    proc = start()
    output = Output(proc)
    try:
        output.until(lambda ls, _: ls and "listening on" in ls[-1])
        for _ in range(100):
            try:
                status, _, page = http("GET", f"http://127.0.0.1:{port}/")
                break
            except OSError:
                time.sleep(0.1)
        else:
            raise AssertionError("board.sh said it listens, but the board did not answer within 10 s")
        assert status == 200 and "Demo" not in page.decode() and "Todavía no hay partidas" in page.decode()
        status, _, page = http("GET", f"http://127.0.0.1:{port}/partidas/1")
        assert status == 200 and "Demo " in page.decode() and "sin reloj grabado" in page.decode()
        assert "no cuenta en los marcadores" in page.decode()
    finally:
        ctrl_c(proc, output)
