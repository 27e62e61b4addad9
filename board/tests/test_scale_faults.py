"""The board on PostgreSQL with Celery workers on Redis, under faults.

Each test runs a private PostgreSQL database, a private Redis, the web tier as
the shipped unit starts it (gunicorn, several processes) and queue workers,
and kills or restarts one of them while runs are on their way. Afterwards
every accepted run has exactly one verdict and one set of games: nothing lost,
nothing counted twice.

The verifier here is a stand-in that answers from the replay's header after a
pause, so a verification is reliably in progress when the fault comes; the
real game verifies in the API table.
"""
import json
import os
import re
import shlex
import shutil
import signal
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

import services
from queued import postgres  # noqa: F401  (a fixture)

HERE = Path(__file__).resolve().parent
BOARD = HERE.parent
REPO = BOARD.parent
DEPLOY = BOARD / "deploy"
GOLDEN_BOT = REPO / "tests" / "replays" / "bot.kbr"

STANDIN = """#!/usr/bin/python3
# Stand-in verifier: the outcome from the header alone, after a pause.
import json, os, struct, sys, time
if sys.argv[1] == "--version":
    print(os.path.basename(os.path.dirname(os.path.abspath(sys.argv[0]))))
    sys.exit(0)
data = open(sys.argv[2], "rb").read()
_, seed, frames, end, n = struct.unpack_from("<HIIBH", data, 8)
program = data[21:21 + n].decode()
time.sleep({delay})
print(json.dumps({{"format": 1, "program": program, "content": [], "seed": seed, "frames": frames,
                  "end": ["cut", "ended", "stopped"][end], "pace": 25.0,
                  "games": [{{"start_frame": 0, "end_frame": frames - 1, "score": seed % 10000, "level": 1,
                             "wraps": 0, "lives": 0, "end": "game_over"}}]}}))
"""


def replays(count, first_seed):
    """Distinct replays: the golden bot game under other seeds (the stand-in never re-runs them)."""
    import kbr
    base = kbr.Replay(GOLDEN_BOT.read_bytes())
    out = []
    for i in range(count):
        base.seed = first_seed + i
        out.append(base.bytes())
    return out


def program_of(data):
    n = int.from_bytes(data[19:21], "little")
    return data[21:21 + n].decode()


def unit_command(unit, **replace):
    """ExecStart of a shipped unit as argv, with options replaced (e.g. bind=...)."""
    text = (DEPLOY / unit).read_text().replace("\\\n", " ")
    line = next(l for l in text.splitlines() if l.startswith("ExecStart="))
    argv = shlex.split(line[len("ExecStart="):])
    for option, value in replace.items():
        flag = "--" + option
        assert flag in argv, f"{unit} has no {flag}"
        argv[argv.index(flag) + 1] = value
    return argv


def http(method, url, data=None, headers=None, timeout=30):
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


class Board:
    """One board: its own database, Redis, web tier and workers."""

    def __init__(self, root, postgres, delay=1.0, persist=False, **settings):
        self.root = root
        self.postgres = postgres
        self.database = postgres.create_database()
        self.redis = services.Redis(root=root / "redis", persist=persist).start()
        self.delay = delay
        # Verifiers run as 65534, who must pass through to them.
        root.chmod(0o711)
        verifiers = self.verifiers(program_of(GOLDEN_BOT.read_bytes()))
        # Recovery must not lean on the long resend timer: it stays at its default.
        self.env = dict(
            os.environ, PYTHONPATH=str(BOARD), KELBIX_BOARD_DATA=str(root / "data"),
            KELBIX_BOARD_DATABASE=self.database, KELBIX_BOARD_BROKER=self.redis.url,
            KELBIX_BOARD_VERIFIERS=str(verifiers), KELBIX_BOARD_RATE_LIMIT="100000",
            KELBIX_BOARD_SWEEP_EVERY="0.5", KELBIX_BOARD_HEARTBEAT_EVERY="0.3", KELBIX_BOARD_DEAD_AFTER="2")
        self.env.update({k: str(v) for k, v in settings.items()})
        services.run_logged([services.PYTHON, "-m", "kelbix_board", "migrate"], env=self.env, cwd=BOARD)
        self.port = services.free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.web = None
        self.workers = []

    def verifiers(self, *versions):
        """A verifiers folder holding the stand-in under each version."""
        folder = self.root / ("verifiers-" + "-".join(v.replace(" ", "_") for v in versions))
        folder.mkdir()
        for version in versions:
            program = folder / version / "kelbix"
            program.parent.mkdir(parents=True)
            program.write_text(STANDIN.format(delay=self.delay))
            program.chmod(0o755)
        return folder

    def start_web(self):
        argv = unit_command("kelbix-board-web.service", bind=f"127.0.0.1:{self.port}", workers="2")
        self.web = services.Process("web", argv, env=self.env, cwd=BOARD, log=self.root / "web.log").start()
        services.wait_port(self.port, self.web.proc, what="the web tier")
        return self.web

    def start_worker(self, **env):
        n = len(self.workers) + 1
        argv = [services.PYTHON, "-m", "kelbix_board", "worker", "--name", f"w{n}@%h"]
        worker = services.Process(f"worker{n}", argv, env=dict(self.env, **env), cwd=BOARD,
                                  log=self.root / f"worker{n}.log").start()
        self.workers.append(worker)
        return worker

    def submit(self, data, name="prueba"):
        return http("POST", f"{self.url}/api/runs?name={name}", data,
                    {"Content-Type": "application/octet-stream"})

    def rows(self):
        import psycopg
        with psycopg.connect(self.database.replace("+psycopg", "")) as conn:
            runs = conn.execute("SELECT id, sha256, state, attempt, best_score, reason FROM runs ORDER BY id").fetchall()
            games = dict(conn.execute("SELECT run_id, count(*) FROM games GROUP BY run_id").fetchall())
        return runs, games

    def registered(self):
        import psycopg
        with psycopg.connect(self.database.replace("+psycopg", "")) as conn:
            return conn.execute("SELECT id, versions FROM workers").fetchall()

    def wait_all_final(self, count, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            runs, games = self.rows()
            if len(runs) >= count and all(r[2] in ("verified", "rejected") for r in runs):
                return runs, games
            time.sleep(0.2)
        raise AssertionError(f"not all final after {timeout} s: {[(r[0], r[2], r[3]) for r in runs]}\n"
                             + self.logs())

    def logs(self):
        import subprocess
        queue = subprocess.run(["redis-cli", "-p", str(self.redis.port), "llen", "kelbix_board"],
                               capture_output=True, text=True).stdout.strip()
        unacked = subprocess.run(["redis-cli", "-p", str(self.redis.port), "hlen", "unacked"],
                                 capture_output=True, text=True).stdout.strip()
        parts = [f"--- redis: {queue} queued, {unacked} unacknowledged"]
        for p in [self.web] + self.workers:
            if p is not None:
                parts.append(f"--- {p.name}\n{p.log()[-3000:]}")
        return "\n".join(parts)

    def stop(self):
        for w in self.workers:
            w.stop(timeout=10)
        if self.web:
            self.web.stop()
        self.redis.cleanup()
        shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture
def make_board(postgres):
    boards = []

    def make(**kw):
        root = services.private_dir("kelbix-board-")
        board = Board(root, postgres, **kw)
        boards.append(board)
        return board

    yield make
    for b in boards:
        b.stop()


def wait_until(predicate, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} after {timeout} s")
        time.sleep(0.02)


def check_once_each(board, sent, timeout=60):
    """Every replay sent has one run, verified, with one set of games."""
    runs, games = board.wait_all_final(len(sent), timeout)
    import hashlib
    assert sorted(r[1] for r in runs) == sorted(hashlib.sha256(d).hexdigest() for d in sent)
    assert [r for r in runs if r[2] != "verified"] == []
    assert all(games.get(r[0]) == 1 for r in runs), games
    return runs


def test_worker_killed_mid_verification_is_finished_by_another(make_board):
    board = make_board(delay=2.0)
    board.start_web()
    doomed, survivor = board.start_worker(), board.start_worker()
    sent = replays(4, 100)
    for data in sent:
        assert board.submit(data)[0] == 202
    # Wait until the first worker is inside a verification, then kill it whole.
    deadline = time.monotonic() + 30
    victim = None
    while victim is None and time.monotonic() < deadline:
        import psycopg
        with psycopg.connect(board.database.replace("+psycopg", "")) as conn:
            for run_id, claimed_by in conn.execute(
                    "SELECT id, claimed_by FROM runs WHERE state = 'verifying'").fetchall():
                pid = int(claimed_by.split(":")[-2])
                try:
                    if os.getpgid(pid) == doomed.pid:
                        victim = run_id
                except ProcessLookupError:
                    pass
        time.sleep(0.05)
    assert victim is not None, "the first worker never took a run\n" + board.logs()
    doomed.kill_group(signal.SIGKILL)
    doomed.stop()
    runs = check_once_each(board, sent)
    attempts = {r[0]: r[3] for r in runs}
    assert attempts == {r[0]: 2 if r[0] == victim else 1 for r in runs}


def claimed_by_group(board, group):
    """The run a process of that group holds a claim on, or None."""
    import psycopg
    with psycopg.connect(board.database.replace("+psycopg", "")) as conn:
        for run_id, claimed_by in conn.execute(
                "SELECT id, claimed_by FROM runs WHERE state = 'verifying'").fetchall():
            try:
                if os.getpgid(int(claimed_by.split(":")[-2])) == group:
                    return run_id
            except ProcessLookupError:
                pass
    return None


def test_stopped_worker_keeps_its_claim_and_finishes_it(make_board):
    """A worker stopped (SIGSTOP) far past the heartbeat's lapse is alive:
    its claim is left to it, and no replay is verified twice."""
    board = make_board(delay=1.0)
    board.start_web()
    paused, other = board.start_worker(), board.start_worker()
    sent = replays(4, 700)
    for data in sent:
        assert board.submit(data)[0] == 202
    holding = []
    wait_until(lambda: holding.append(claimed_by_group(board, paused.pid)) or holding[-1] is not None,
               "a claim by the worker to stop", timeout=30)
    paused.kill_group(signal.SIGSTOP)
    try:
        time.sleep(5)   # more than twice KELBIX_BOARD_DEAD_AFTER
        runs, _ = board.rows()
        assert {r[0]: r[2] for r in runs}[holding[-1]] == "verifying"
    finally:
        paused.kill_group(signal.SIGCONT)
    runs = check_once_each(board, sent)
    assert [r[3] for r in runs] == [1] * len(sent), runs


def test_worker_without_a_version_leaves_its_runs_to_one_with_it(make_board):
    """Only the board as a whole calls a version unknown: a worker lacking it
    neither rejects the run nor counts a try."""
    board = make_board(delay=0.2)
    board.start_web()
    other = board.verifiers("kelbix 0.0.1")
    board.start_worker(KELBIX_BOARD_VERIFIERS=str(other))
    board.start_worker()
    wait_until(lambda: len(board.registered()) == 2, "both workers registered", timeout=30)
    sent = replays(8, 800)
    for data in sent:
        assert board.submit(data)[0] == 202
    runs = check_once_each(board, sent)
    assert [r[3] for r in runs] == [1] * len(sent), runs
    # The lone worker is left: the version is now unknown to the whole board.
    board.workers[1].stop()
    assert board.submit(replays(1, 900)[0])[0] == 202
    runs, _ = board.wait_all_final(len(sent) + 1)
    assert runs[-1][2] == "rejected" and "is not verified here" in runs[-1][5], runs[-1]


@pytest.mark.parametrize("case", ["empty verifiers", "no bwrap"])
def test_worker_refuses_a_host_that_cannot_verify(make_board, tmp_path, case):
    board = make_board()
    env = {"KELBIX_BOARD_VERIFIERS": str(tmp_path)} if case == "empty verifiers" else {"PATH": str(tmp_path)}
    worker = board.start_worker(**env)
    worker.proc.wait(60)
    assert worker.proc.returncode == 78
    said = worker.log()
    assert "this host cannot verify" in said
    assert (str(tmp_path) if case == "empty verifiers" else "bubblewrap") in said, said


def test_workers_sweep_while_no_web_tier_runs(make_board):
    """A run left verifying by a lost worker and a run never sent are both
    verified by a worker alone."""
    from conftest import abandon
    from kelbix_board import store
    from kelbix_board.db import make_engine
    from kelbix_board.settings import from_env

    board = make_board(delay=0.1)
    settings = from_env(database=board.database, rate_limit=100)
    engine = make_engine(settings)
    sent = replays(2, 500)
    abandoned, unsent = (store.submit(engine, settings, data, "Solo", "test") for data in sent)
    abandon(engine, abandoned)
    engine.dispose()
    board.start_worker()
    check_once_each(board, sent)


@pytest.mark.parametrize("persist", [False, True], ids=["no-aof", "aof"])
def test_redis_restart_loses_no_queued_run(make_board, persist):
    """What the broker lost is sent again as soon as it answers, not after the resend timer."""
    board = make_board(delay=0.5, persist=persist)
    board.start_web()
    board.start_worker()
    sent = replays(10, 200)
    for data in sent:
        assert board.submit(data)[0] == 202
    # Killed: the messages of the last moments, or all of them without the
    # append-only file, are gone.
    board.redis.restart(signal.SIGKILL)
    runs = check_once_each(board, sent)
    assert [r[3] for r in runs] == [1] * len(sent)


def test_postgres_restart_during_submissions(make_board, postgres):
    board = make_board(delay=0.2)
    board.start_web()
    board.start_worker()
    sent = replays(60, 300)
    outcome = {}

    def client():
        for data in sent:
            while True:
                status = board.submit(data)[0]
                outcome.setdefault(status, 0)
                outcome[status] += 1
                if status != 503:
                    break
                time.sleep(0.2)
            assert status in (202, 409), status
            time.sleep(0.05)

    thread = threading.Thread(target=client)
    thread.start()
    # Stopped with submissions under way, and down until some have met it.
    wait_until(lambda: outcome.get(202, 0) >= 5, "submissions before the stop")
    postgres.stop()
    wait_until(lambda: outcome.get(503, 0) >= 3, "503 while the database is down")
    postgres.start()
    thread.join(120)
    assert not thread.is_alive()
    assert outcome.get(503, 0) > 0, outcome
    assert set(outcome) <= {202, 409, 503}, outcome
    runs = check_once_each(board, sent)
    # A verdict reached while the database was away waits for it: no replay verified twice.
    assert [r for r in runs if r[3] != 1] == []


def test_web_tier_restarted_during_uploads(make_board):
    board = make_board(delay=0.2)
    web = board.start_web()
    board.start_worker()
    sent = replays(40, 400)
    statuses = []

    def client():
        for data in sent:
            while True:
                try:
                    status = board.submit(data)[0]
                except (urllib.error.URLError, ConnectionError, OSError):
                    time.sleep(0.1)
                    continue
                statuses.append(status)
                # 409: the first try was stored before its answer was lost.
                assert status in (202, 409), status
                break
            time.sleep(0.03)

    thread = threading.Thread(target=client)
    thread.start()
    # Killed with uploads behind it and most still to come.
    wait_until(lambda: len(statuses) >= 5, "uploads before the kill")
    web.kill_group(signal.SIGKILL)
    web.stop()
    board.start_web()
    thread.join(120)
    assert not thread.is_alive()
    check_once_each(board, sent)


def test_nginx_in_front_limits_uploads_and_passes_runs(make_board):
    board = make_board(delay=0.1, KELBIX_BOARD_TRUST_FORWARDED="1")
    board.start_web()
    board.start_worker()
    site = DEPLOY / "kelbix-board.nginx"
    nginx = services.Nginx(site, [
        ("listen 80;\n    listen [::]:80;", "listen 127.0.0.1:{port};"),
        ("server 127.0.0.1:8000;", f"server 127.0.0.1:{board.port};"),
        ("/opt/kelbix-board/", f"{BOARD}/"),
        ("/var/log/nginx/", "{root}/"),
    ]).start()
    try:
        front = f"http://127.0.0.1:{nginx.port}"
        status, headers, body = http("POST", f"{front}/api/runs?name=grande", b"\0" * (2 << 20),
                                     {"Content-Type": "application/octet-stream"})
        assert status == 413 and headers.get("Server", "").startswith("nginx")
        assert json.loads(body) == {"error": "the request is too large"}
        assert "grande" not in board.web.log()

        data = replays(1, 500)[0]
        status, _, body = http("POST", f"{front}/api/runs?name=normal", data,
                               {"Content-Type": "application/octet-stream"})
        assert status == 202, body
        run = json.loads(body)
        runs = check_once_each(board, [data])
        status, _, body = http("GET", front + run["run"])
        assert status == 200 and json.loads(body)["state"] == "verified"
        # The board saw the client's own address, not a header it could forge.
        status, _, _ = http("POST", f"{front}/api/runs?name=otro", replays(1, 501)[0],
                            {"Content-Type": "application/octet-stream", "X-Forwarded-For": "203.0.113.9"})
        assert status == 202
        import psycopg
        with psycopg.connect(board.database.replace("+psycopg", "")) as conn:
            clients = {c for (c,) in conn.execute("SELECT client FROM runs").fetchall()}
        assert clients == {"127.0.0.1"}, clients

        # The style sheet comes from the files: what the board renders, from disk.
        status, headers, from_nginx = http("GET", f"{front}/estilo.css")
        assert status == 200 and "text/css" in headers.get("Content-Type", "")
        assert from_nginx.rstrip(b"\n") == http("GET", f"{board.url}/estilo.css")[2].rstrip(b"\n")
        # gunicorn logs a request after its answer has gone: wait for the line.
        deadline = time.monotonic() + 10
        while "GET /estilo.css" not in board.web.log() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert board.web.log().count("GET /estilo.css") == 1
    finally:
        nginx.cleanup()
