"""A board killed with runs in flight loses none and verifies each once after a restart."""
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from datetime import timedelta
from pathlib import Path

import pytest
from sqlalchemy import create_engine, select, text, update

import kbr
import services
from conftest import CONTENT, abandon, dead_claimant, golden, http, wait_final
from kelbix_board import jobs, migrate, store
from kelbix_board.db import make_engine, now, runs, workers
from kelbix_board.settings import from_env

LENGTHS = range(700, 1500, 80)
BOARD = Path(__file__).resolve().parent.parent


def test_sigkill_and_restart_finishes_every_run_once(make_server, tmp_path):
    server = make_server(KELBIX_BOARD_POOL_SIZE=1)
    runs = {}
    for frames in LENGTHS:
        data = kbr.Replay(golden("bot.kbr")).cut(frames).bytes()
        status, _, body = http("POST", f"{server.url}/api/runs?name=Corte{frames}", data)
        assert status == 202
        runs[frames] = json.loads(body)
    server.kill(signal.SIGKILL)

    db = create_engine(f"sqlite:///{os.path.join(server.data, 'board.db')}")
    with db.connect() as conn:
        states = dict(conn.execute(text("SELECT state, count(*) FROM runs GROUP BY state")).all())
    assert sum(states.values()) == len(LENGTHS)
    assert states.get("pending", 0) + states.get("verifying", 0) > 0, states

    again = make_server(data=server.data, KELBIX_BOARD_POOL_SIZE=1)
    finished = {frames: wait_final(again.url, body["run"]) for frames, body in runs.items()}
    assert {r["state"] for r in finished.values()} == {"verified"}
    with db.connect() as conn:
        rows = conn.execute(text("SELECT r.id, r.attempt, count(g.idx) FROM runs r "
                                 "LEFT JOIN games g ON g.run_id = r.id GROUP BY r.id")).all()
    for run_id, attempt, game_count in rows:
        # One game in each cut, written once; a claim cut short by the kill is the only second try.
        assert game_count == 1 and attempt in (1, 2), (run_id, attempt, game_count)
    for frames, run in finished.items():
        assert run["frames"] == frames and run["games"][0]["end"] == "cut"


def test_claim_of_a_dead_verifier_is_swept_while_serving(make_server):
    """The pool sweeps as often as the settings say, not only at start."""
    server = make_server(KELBIX_BOARD_POOL_SIZE=1, KELBIX_BOARD_SWEEP_EVERY=0.3)
    settings = from_env(data=server.data, database=f"sqlite:///{os.path.join(server.data, 'board.db')}")
    engine = make_engine(settings)
    run_id = store.submit(engine, settings, kbr.Replay(golden("bot.kbr")).cut(500).bytes(), "Huerfana", "test")
    # Stored behind the server's back, so nothing but a sweep brings it to the pool.
    abandon(engine, run_id)
    engine.dispose()
    run = wait_final(server.url, f"/api/runs/{run_id}", timeout=20)
    assert (run["state"], run["frames"]) == ("verified", 500)


def test_sweep_judges_each_claim_by_its_owner(tmp_path):
    """Which claims a sweep gives back: by the owner's process where the sweeper
    can see it (a stopped one is alive, a reused pid is not), by its heartbeat
    elsewhere, and any claim older than any verification."""
    settings = from_env(data=str(tmp_path), database="", stale_after=1000, dead_after=30)
    migrate.upgrade(settings)
    engine = make_engine(settings)
    me = os.getpid()
    here = dict(host=jobs.HOST, boot=jobs.BOOT, pidns=jobs.PIDNS)
    away = dict(host=jobs.HOST, boot=jobs.BOOT, pidns="pid:[1]")   # the same pids, another namespace
    owners = {  # owner row (None: no row), heartbeat seconds ago
        "unregistered": (None, 0),
        "me, silent": (dict(here, pid=me, start=jobs.process_start(me)), 100),
        "pid reused": (dict(here, pid=me, start="1"), 0),
        "ended": (dict(here, pid=int(dead_claimant().split(":")[1]), start="1"), 0),
        "away, beating": (dict(away, pid=me, start="1"), 5),
        "away, lapsed": (dict(away, pid=me, start="1"), 60),
        # A process id that has ended here may well run on its own host.
        "elsewhere, pid gone here": (dict(host="elsewhere", boot="another-boot", pidns=jobs.PIDNS,
                                          pid=int(dead_claimant().split(":")[1]), start="1"), 5),
    }
    claims = {  # owner, claimed seconds ago -> back
        ("unregistered", 1): True,
        ("me, silent", 1): False,
        ("me, silent", 2000): True,
        ("pid reused", 1): True,
        ("ended", 1): True,
        ("away, beating", 1): False,
        ("away, beating", 2000): True,
        ("away, lapsed", 1): True,
        ("elsewhere, pid gone here", 1): False,
    }
    with engine.begin() as conn:
        for name, (row, ago) in owners.items():
            if row:
                conn.execute(workers.insert().values(id=name, versions="[]", started_at=now(),
                                                     seen_at=now() - timedelta(seconds=ago), **row))
    ids = {claim: store.submit(engine, settings, kbr.Replay(golden("bot.kbr")).cut(500 + i).bytes(),
                               "Barrida", "test")
           for i, claim in enumerate(claims)}
    with engine.begin() as conn:
        for (by, ago), run_id in ids.items():
            conn.execute(update(runs).where(runs.c.id == run_id).values(
                state="verifying", attempt=1, claimed_by=by, claimed_at=now() - timedelta(seconds=ago)))

    back = jobs.sweep(engine, settings)
    assert sorted(back) == sorted(ids[c] for c, expected in claims.items() if expected)
    with engine.connect() as conn:
        states = dict(conn.execute(select(runs.c.id, runs.c.state)).all())
        seen = dict(conn.execute(select(workers.c.id, workers.c.seen_at)).all())
    assert {states[i] for i in back} == {"pending"}
    assert {states[i] for i in set(ids.values()) - set(back)} == {"verifying"}
    # A live process the sweeper sees is vouched for: a sweeper elsewhere leaves its claim too.
    assert seen["me, silent"] > now() - timedelta(seconds=10)
    assert seen["away, lapsed"] < now() - timedelta(seconds=50)


CLAIMANT = """
import sys, time
from kelbix_board import jobs
from kelbix_board.db import make_engine
from kelbix_board.settings import from_env
settings = from_env()
engine = make_engine(settings)
assert jobs._claim(engine, int(sys.argv[1]), settings) is not None
print(jobs.worker_id(), flush=True)
time.sleep(300)
"""


def test_claims_of_twin_processes_in_pid_namespaces(tmp_path):
    """Two verifiers with the same host name and the same pid (each pid 1 of
    its own namespace): the one killed loses its claim, the live one keeps it."""
    env = dict(os.environ, PYTHONPATH=str(BOARD), KELBIX_BOARD_DATA=str(tmp_path), KELBIX_BOARD_DATABASE="",
               KELBIX_BOARD_HEARTBEAT_EVERY="0.2", KELBIX_BOARD_DEAD_AFTER="1.5")
    settings = from_env(data=str(tmp_path), database="", heartbeat_every=0.2, dead_after=1.5)
    migrate.upgrade(settings)
    engine = make_engine(settings)
    ids = [store.submit(engine, settings, kbr.Replay(golden("bot.kbr")).cut(600 + i).bytes(), "Gemela", "test")
           for i in range(2)]
    twins = [subprocess.Popen(["unshare", "--pid", "--fork", "--mount-proc", sys.executable, "-c", CLAIMANT,
                               str(run_id)], env=env, stdout=subprocess.PIPE, text=True, start_new_session=True)
             for run_id in ids]
    try:
        names = [t.stdout.readline().strip() for t in twins]
        assert names[0].split(":")[:2] == names[1].split(":")[:2] == [jobs.HOST, "1"], names
        os.killpg(twins[0].pid, signal.SIGKILL)
        twins[0].wait()
        assert jobs.sweep(engine, settings) == []   # its heartbeat has not lapsed yet
        time.sleep(2.0)
        assert jobs.sweep(engine, settings) == [ids[0]]
        with engine.connect() as conn:
            claims = dict(conn.execute(select(runs.c.id, runs.c.claimed_by)).all())
        assert claims == {ids[0]: None, ids[1]: names[1]}
    finally:
        for t in twins:
            if t.poll() is None:
                os.killpg(t.pid, signal.SIGKILL)
                t.wait()


def fill(folder):
    """Writes a file in folder until its file system has no room left; returns its path."""
    path = os.path.join(folder, "filler")
    block = b"\0" * (1 << 20)
    with open(path, "wb", buffering=0) as f:
        try:
            while True:
                f.write(block)
        except OSError:
            pass
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass
    return path


@pytest.fixture
def small_disk(tmp_path):
    """A file system of its own, 24 MiB, to fill."""
    if os.geteuid() != 0:
        pytest.fail("filling a disk needs a file system of its own: run as root (CI does)")
    where = tmp_path / "disk"
    where.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=24m", "tmpfs", str(where)], check=True)
    yield str(where)
    subprocess.run(["umount", "-l", str(where)], check=False)


def test_full_disk_strands_no_run(make_server, small_disk):
    """Runs accepted around a disk that fills and is freed all reach their verdict,
    each verified once; meanwhile submitters and the log hear it is a full disk."""
    server = make_server(KELBIX_BOARD_POOL_SIZE=2, KELBIX_BOARD_RATE_LIMIT=10000,
                         KELBIX_BOARD_DATABASE=f"sqlite:///{small_disk}/board.db")
    accepted, refusals = [], []
    stop = threading.Event()

    def client():
        for frames in range(300, 3000, 7):
            if stop.is_set():
                return
            status, _, body = http("POST", f"{server.url}/api/runs?name=Lleno{frames}",
                                   kbr.Replay(golden("bot.kbr")).cut(frames).bytes())
            (accepted if status == 202 else refusals).append((status, json.loads(body)))
            time.sleep(0.1)

    thread = threading.Thread(target=client)
    thread.start()
    try:
        deadline = time.monotonic() + 30
        while len(accepted) < 5 and time.monotonic() < deadline:
            time.sleep(0.05)
        filler = fill(small_disk)
        deadline = time.monotonic() + 30
        while not refusals and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(2)
        os.unlink(filler)
        time.sleep(1)
    finally:
        stop.set()
        thread.join(60)
    assert refusals and {s for s, _ in refusals} == {503}, refusals[:3]
    assert {b["error"] for _, b in refusals} == {"the board's disk is full; try again later"}
    assert "disk is full" in server.read_log()
    finished = [wait_final(server.url, body["run"], timeout=60) for _, body in accepted]
    assert [r["state"] for r in finished] == ["verified"] * len(accepted)
    db = create_engine(f"sqlite:///{small_disk}/board.db")
    with db.connect() as conn:
        attempts = conn.execute(text("SELECT id, attempt FROM runs WHERE attempt != 1")).all()
    assert attempts == []
    server.stop()   # before its disk goes


def test_pool_leaves_a_version_another_process_holds_then_takes_it(tmp_path, game):
    """The embedded pool, lacking a run's version that another live process
    verifies, leaves the run pending and looks again: it verifies the run
    once the version is installed here, instead of rejecting it."""
    from kelbix_board.dispatch import PoolDispatcher
    settings = from_env(data=str(tmp_path), database="", verifiers=str(tmp_path / "verifiers"), pool_size=1,
                        sandbox="none", sweep_every=60)
    (tmp_path / "verifiers").mkdir()
    migrate.upgrade(settings)
    engine = make_engine(settings)
    with engine.begin() as conn:
        conn.execute(workers.insert().values(id="elsewhere:1:0", host="elsewhere", boot="b", pidns="p", pid=1,
                                             start="1", versions=json.dumps([game["version"]]),
                                             started_at=now(), seen_at=now()))
    run_id = store.submit(engine, settings, kbr.Replay(golden("bot.kbr")).cut(400).bytes(), "Paciente", "test")
    pool = PoolDispatcher(engine, settings).start()
    try:
        deadline = time.monotonic() + 10
        while store.run(engine, run_id)[0].attempt == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)
        assert (store.run(engine, run_id)[0].state, store.run(engine, run_id)[0].attempt) == ("pending", 0)
        folder = tmp_path / "verifiers" / game["version"]
        folder.mkdir()
        shutil.copy2(os.path.join(game["dir"], "kelbix"), folder / "kelbix")
        for sub in CONTENT:
            shutil.copytree(os.path.join(game["dir"], sub), folder / sub)
        deadline = time.monotonic() + 30
        while store.run(engine, run_id)[0].state in ("pending", "verifying") and time.monotonic() < deadline:
            time.sleep(0.1)
        row = store.run(engine, run_id)[0]
        assert (row.state, row.frames, row.attempt) == ("verified", 400, 1), row.reason
    finally:
        pool.stop(wait=True)


def test_a_broker_that_cannot_be_read_holds_everything(tmp_path):
    """Nothing is sent again to a broker that is away: each send would only wait and fail."""
    from kelbix_board import queue
    port = services.free_port()   # nothing listens there
    settings = from_env(data=str(tmp_path), database="", broker=f"redis://127.0.0.1:{port}/0")
    held = queue.held(queue.make_celery(settings))
    assert 1 in held and 12345 in held
