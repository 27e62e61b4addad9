"""A board killed with runs in flight loses none and verifies each once after a restart."""
import json
import os
import signal
from datetime import timedelta

from sqlalchemy import create_engine, select, text, update

import kbr
from conftest import abandon, dead_claimant, golden, http, wait_final
from kelbix_board import jobs, migrate, queue, store
from kelbix_board.db import make_engine, now, runs
from kelbix_board.settings import from_env

LENGTHS = range(700, 1500, 80)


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


def test_sweeps_take_back_only_abandoned_claims(tmp_path):
    """Which claims each sweep gives back: the pool's (a process gone from this
    host, or older than any verification) and the queue's (older than the
    claim's own task limit, wherever its worker ran)."""
    settings = from_env(data=str(tmp_path), database="", stale_after=1000)
    migrate.upgrade(settings)
    engine = make_engine(settings)
    # About 500 frames: a task limit of a little over two minutes with these settings.
    assert 100 < queue.time_limit(settings, 500) + settings.sweep_every < 300
    claims = {  # claimed by, seconds ago -> back by the pool's sweep, back by the queue's
        (dead_claimant(), 1): (True, False),
        (f"{jobs.HOST}:{os.getpid()}", 1): (False, False),
        ("elsewhere:1", 1): (False, False),
        # A process id that has ended here may well run on its own host.
        ("elsewhere:" + dead_claimant().rpartition(":")[2], 1): (False, False),
        ("elsewhere:1", 300): (False, True),
        ("elsewhere:1", 2000): (True, True),
    }
    ids = {claim: store.submit(engine, settings, kbr.Replay(golden("bot.kbr")).cut(500 + i).bytes(),
                               "Barrida", "test")
           for i, claim in enumerate(claims)}

    def claim_all():
        with engine.begin() as conn:
            for (by, ago), run_id in ids.items():
                conn.execute(update(runs).where(runs.c.id == run_id).values(
                    state="verifying", attempt=1, claimed_by=by, claimed_at=now() - timedelta(seconds=ago)))

    for which, sweep in enumerate((jobs.sweep, queue.sweep_expired)):
        claim_all()
        back = sweep(engine, settings)
        assert sorted(back) == sorted(ids[c] for c, expected in claims.items() if expected[which]), sweep.__name__
        with engine.connect() as conn:
            states = dict(conn.execute(select(runs.c.id, runs.c.state)).all())
        assert {states[i] for i in back} <= {"pending"}
        assert {states[i] for i in set(ids.values()) - set(back)} <= {"verifying"}
