"""A board killed with runs in flight loses none and verifies each once after a restart."""
import json
import os
import signal
import time

from sqlalchemy import create_engine, text

import kbr
from conftest import golden, http, wait_final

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
