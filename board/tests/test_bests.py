"""The boards' pages, ranks, JSON and feed against boards computed by brute force from the runs."""
import random
import re
import threading
import xml.etree.ElementTree as ET
from datetime import datetime, timedelta

import pytest
from sqlalchemy import select

import services
from kelbix_board import jobs, migrate, outcome, store
from kelbix_board.db import bests, bests_scores, make_engine, replays, runs
from kelbix_board.settings import from_env
from kelbix_board.web import create_app

# A Sunday evening: the week board began on Monday the 14th, the day board at midnight.
AT = datetime(2026, 12, 20, 21, 0)
ATOM = "{http://www.w3.org/2005/Atom}"


@pytest.fixture(scope="module")
def postgres():
    server = services.Postgres().start()
    yield server
    server.cleanup()


@pytest.fixture(params=["sqlite", "postgresql"])
def board(request, tmp_path):
    database = "" if request.param == "sqlite" else request.getfixturevalue("postgres").create_database()
    settings = from_env(data=str(tmp_path), database=database)
    migrate.upgrade(settings)
    engine = make_engine(settings)
    yield Board(engine, settings)
    engine.dispose()


class Board:
    """Runs stored and verified through the board's own verdict; what the boards should then show."""

    def __init__(self, engine, settings):
        self.engine, self.settings = engine, settings
        self.runs = {}   # id -> (name, created_at, [(score, counted)], on the boards)
        self.counted = set()   # game fingerprints that count somewhere

    def add(self, name, created_at, scores, verdict="verified", clock=True, same_game=()):
        """same_game: indexes of games that repeat a game already counted (by its fingerprint)."""
        serial = len(self.runs) + 1
        with self.engine.begin() as conn:
            sha = f"{serial:064x}"
            conn.execute(replays.insert().values(sha256=sha, bytes=b"", size=0, created_at=created_at))
            run_id = conn.execute(runs.insert().values(
                sha256=sha, name=name, client="test", created_at=created_at, program="kelbix test",
                header_frames=1, header_end="ended", state="verifying", attempt=1, hidden=False, held=False)
            ).inserted_primary_key[0]
        if verdict == "verified":
            prints = [sorted(self.counted)[0] if i in same_game and self.counted else f"{serial:024x}{i:08x}"
                      for i in range(len(scores))]
            games_of = tuple(outcome.Game(0, 1, s, 1 + s // 1000, 0, 0, "game_over", fingerprint=f)
                             for s, f in zip(scores, prints))
            found = outcome.Outcome(2, "kelbix test", (), 1, 1, "ended", 25.0 if clock else 0.0, games_of,
                                    fingerprint=f"{serial:032x}", clock=clock)
            assert jobs.record(self.engine, run_id, 1, found, self.settings) == "verified"
            counted = []
            for f in prints:
                counted.append(f not in self.counted)
                self.counted.add(f)
            self.runs[run_id] = (name, created_at, list(zip(scores, counted)), clock)
        else:
            assert jobs._reject(self.engine, run_id, 1, "refused", self.settings)
            self.runs[run_id] = (name, created_at, [], False)
        return run_id

    def hide(self, run_id):
        assert store.hide(self.engine, self.settings, run_id, "test")
        name, created_at, scores, _ = self.runs[run_id]
        self.runs[run_id] = (name, created_at, scores, False)

    def expected(self, kind, start):
        """[(name, score, run_id, game)] of the board (kind, start), in rank order."""
        best = {}
        for run_id, (name, created_at, scores, shown) in self.runs.items():
            if not shown or (kind, start) not in store.starts(created_at):
                continue
            for idx, (score, counted) in enumerate(scores):
                if not counted:
                    continue
                key = (-score, created_at, run_id, idx)
                best[name] = min(best.get(name, key), key)
        return [(name, -k[0], k[2], k[3]) for name, k in sorted(best.items(), key=lambda item: item[1])]

    def shown(self, period, per_page):
        """Every page of the board, concatenated, checking the ranks and the paging on the way."""
        rows, number = [], 1
        while True:
            page = store.board(self.engine, self.settings, period, number, per_page=per_page, at=AT)
            assert page is not None and len(page.rows) <= per_page
            assert [r["rank"] for r in page.rows] == list(range(len(rows) + 1, len(rows) + len(page.rows) + 1))
            rows += [(r["name"], r["score"], r["run_id"], r["game"]) for r in page.rows]
            if not page.more:
                assert store.board(self.engine, self.settings, period, number + 1, per_page=per_page, at=AT) is None
                return rows
            assert len(page.rows) == per_page
            number += 1


def seeded_runs(board, seed, count=120):
    """Players, ties of score (within a run too), runs submitted at the same instant, rejected runs, runs
    without a clock, games counted in an earlier run, and times across the week's and the day's start."""
    rng = random.Random(seed)
    names = [f"Jugador {i}" for i in range(17)] + ["Ñandú", "ÑANDÚ"]
    instants = [AT - timedelta(hours=rng.choice([0, 1, 5, 20, 21, 22, 30, 24 * 6 + 20, 24 * 6 + 22, 24 * 9]))
                for _ in range(count // 3)]
    for _ in range(count):
        scores = [rng.choice(range(0, 3000, 250)) for _ in range(rng.choice([0, 1, 1, 2, 3]))]
        board.add(rng.choice(names), rng.choice(instants), scores,
                  verdict="rejected" if rng.random() < 0.1 else "verified", clock=rng.random() > 0.1,
                  same_game={0} if rng.random() < 0.1 else ())
    return rng


def check_everything(board):
    for period in store.PERIODS:
        kind, start = store.board_key(period, AT)
        expected = board.expected(kind, start)
        # One row a page starts a page on every row: at the first and the
        # last of a score's ties and inside them.
        for per_page in (1, 4):
            assert board.shown(period, per_page=per_page) == expected, (period, per_page)
    # The kept counts per score are those of the best table, with no empty score left behind.
    with board.engine.connect() as conn:
        kept = sorted(map(tuple, conn.execute(select(bests_scores))))
        counted = {}
        for row in conn.execute(select(bests.c.period, bests.c.start, bests.c.score)):
            counted[tuple(row)] = counted.get(tuple(row), 0) + 1
    assert kept == sorted(key + (n,) for key, n in counted.items())
    # Each run's rank on each board it heads for its player, and nowhere else.
    heads = {}
    for kind, start in {pair for (_, created_at, _, _) in board.runs.values() for pair in store.starts(created_at)}:
        for rank, (_, _, run_id, _) in enumerate(board.expected(kind, start), 1):
            heads.setdefault(run_id, []).append((kind, start, rank))
    for run_id in board.runs:
        assert store.run_ranks(board.engine, run_id) == sorted(
            heads.get(run_id, []), key=lambda h: ("all", "week", "day").index(h[0])), run_id


def test_pages_and_ranks_match_a_brute_force_board(board):
    rng = seeded_runs(board, 37)
    check_everything(board)
    # A hide takes the run's games off every board; the player's next best takes its place.
    for run_id in rng.sample(sorted(r for r, v in board.runs.items() if v[3]), 15):
        board.hide(run_id)
    check_everything(board)
    # A rebuild from the runs gives the rows the verdicts and hides kept.
    with board.engine.connect() as conn:
        kept = sorted(map(tuple, conn.execute(select(bests))))
    with board.engine.begin() as conn:
        assert store.rebuild_bests(conn, board.settings, batch=7) == len(kept)
    with board.engine.connect() as conn:
        assert sorted(map(tuple, conn.execute(select(bests)))) == kept
    check_everything(board)


@pytest.mark.parametrize("version", ["0003_names", "0004_bests"])
def test_an_older_board_filled_by_its_upgrade(tmp_path, version):
    settings = from_env(data=str(tmp_path), database="")
    migrate.upgrade(settings)
    engine = make_engine(settings)
    old = Board(engine, settings)
    seeded_runs(old, 5, count=60)
    # The tables as a board before the best table (or before its counts per
    # score) had them, then brought up to date.
    with engine.begin() as conn:
        # What came after them goes too, to be made again by the upgrade.
        conn.exec_driver_sql("DROP TABLE workers")
        conn.exec_driver_sql("DROP TABLE bests_scores")
        if version == "0003_names":
            conn.exec_driver_sql("DROP TABLE bests")
            conn.exec_driver_sql("DROP TABLE records")
            conn.exec_driver_sql("DROP TABLE bests_rule")
            conn.exec_driver_sql("DROP INDEX runs_name")
        conn.exec_driver_sql(f"UPDATE alembic_version SET version_num = '{version}'")
    migrate.upgrade(settings)
    check_everything(old)


# One player: each verdict must see the others' games. Several players with
# one score: each verdict must add to the same count of that score.
@pytest.mark.parametrize("players", [1, 8])
def test_verdicts_at_once_keep_the_best(postgres, tmp_path, players):
    settings = from_env(data=str(tmp_path), database=postgres.create_database())
    migrate.upgrade(settings)
    engine = make_engine(settings)
    board = Board(engine, settings)
    for round_ in range(3):
        ids = []
        for m in range(8):
            with engine.begin() as conn:
                sha = f"{round_}-{m}".rjust(64, "0")
                conn.execute(replays.insert().values(sha256=sha, bytes=b"", size=0, created_at=AT))
                ids.append(conn.execute(runs.insert().values(
                    sha256=sha, name=f"Ana {m % players}", client="t", created_at=AT - timedelta(minutes=m + 10 * round_),
                    program="kelbix test", header_frames=1, header_end="ended", state="verifying", attempt=1,
                    hidden=False, held=False)).inserted_primary_key[0])
        start = threading.Barrier(len(ids))
        failures = []

        def verdict(run_id, score):
            start.wait()
            try:
                jobs.record(engine, run_id, 1, outcome.Outcome(
                    2, "kelbix test", (), 1, 1, "ended", 25.0,
                    (outcome.Game(0, 1, score, 1, 0, 0, "game_over", fingerprint=f"{run_id:032x}"),),
                    fingerprint=f"{run_id:032x}", clock=True), settings)
            except Exception as e:  # noqa: BLE001  (the failure is what is checked)
                failures.append(e)

        threads = [threading.Thread(target=verdict, args=(run_id, (100 * (i + 1) if players == 1 else 100) + round_))
                   for i, run_id in enumerate(ids)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert not failures
        for i, run_id in enumerate(ids):
            score = (100 * (i + 1) if players == 1 else 100) + round_
            board.runs[run_id] = (f"Ana {i % players}", AT - timedelta(minutes=i + 10 * round_), [(score, True)], True)
        check_everything(board)
    engine.dispose()


class NoDispatch:
    def submit(self, run_id):
        pass


def test_json_boards_player_and_records_feed(tmp_path):
    settings = from_env(data=str(tmp_path), database="")
    migrate.upgrade(settings)
    engine = make_engine(settings)
    board = Board(engine, settings)
    now = datetime.utcnow()
    first = board.add("Ana", now - timedelta(days=8), [500])
    board.add("Ana", now, [300])
    refused = board.add("Ana", now, [], verdict="rejected")
    second = board.add("Bea", now, [900, 900])
    board.add("Cid", now, [200])
    for i in range(store.PER_PAGE):
        board.add(f"Relleno {i}", now, [10])
    board.add("Dan", now, [900])   # a tie: not a record, Bea was first
    client = create_app(settings, engine, dispatcher=NoDispatch(), start=False).test_client()

    all_time = client.get("/api/boards/all").get_json()
    assert [(r["rank"], r["name"], r["score"]) for r in all_time["rows"][:4]] == [
        (1, "Bea", 900), (2, "Dan", 900), (3, "Ana", 500), (4, "Cid", 200)]
    assert all_time["rows"][0]["run"] == f"/api/runs/{second}" and all_time["rows"][0]["game"] == 0
    assert all_time["next"] == "/api/boards/all?page=2" and all_time["previous"] is None
    last = client.get(all_time["next"]).get_json()
    assert [r["rank"] for r in last["rows"]] == [51, 52, 53, 54] and last["next"] is None
    week = client.get("/api/boards/week").get_json()
    assert ("Ana", 300) in [(r["name"], r["score"]) for r in week["rows"]] and week["start"].endswith("T00:00:00Z")
    for path, status in [("/api/boards/all?page=3", 404), ("/api/boards/month", 404),
                         ("/api/boards/all?page=0", 404), ("/api/boards/all?page=x", 400),
                         ("/api/boards/all?page=99999999999999999999", 404), ("/api/players/Nadie", 404),
                         ("/?pagina=3", 404), ("/hoy?pagina=-1", 404), ("/semana?pagina=١", 404)]:
        answer = client.get(path)
        assert answer.status_code == status, path
        assert path.startswith("/?") or path.startswith("/hoy") or path.startswith("/semana") or \
            "error" in answer.get_json()

    ana = client.get("/api/players/Ana").get_json()
    assert ana["boards"]["all"]["rank"] == 3 and ana["boards"]["all"]["score"] == 500
    assert ana["boards"]["today"]["score"] == 300 and ana["boards"]["today"]["run"].endswith(str(first + 1))
    assert [(r["id"], r["state"], r["score"]) for r in ana["runs"]] == [
        (refused, "rejected", None), (first + 1, "verified", 300), (first, "verified", 500)]

    front = client.get("/").get_data(as_text=True)
    assert re.findall(r'<tr(?: class="([^"]*)")?>\s*<td class="rank">(\d+)', front)[:5] == [
        ("top top1", "1"), ("top top2", "2"), ("top top3", "3"), ("", "4"), ("", "5")]
    page_two = client.get("/?pagina=2").get_data(as_text=True)
    assert "Relleno" in page_two and 'rel="prev"' in page_two and 'rel="next"' not in page_two
    run_page = client.get(f"/partidas/{second}").get_data(as_text=True)
    assert "1.º de siempre" in run_page

    feed = client.get("/records.atom")
    assert feed.mimetype == "application/atom+xml"
    entries = ET.fromstring(feed.data).findall(f"{ATOM}entry")
    assert [e.find(f"{ATOM}title").text for e in entries] == ["Bea: 900 puntos", "Ana: 500 puntos"]
    assert entries[0].find(f"{ATOM}link").get("href") == f"http://localhost/partidas/{second}"
    board.hide(second)
    entries = ET.fromstring(client.get("/records.atom").data).findall(f"{ATOM}entry")
    assert [e.find(f"{ATOM}title").text for e in entries] == ["Ana: 500 puntos"]
    assert client.get("/api/boards/all").get_json()["rows"][0]["name"] == "Dan"
    engine.dispose()
