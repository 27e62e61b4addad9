#!/usr/bin/python3
"""The board's pages at a million runs: figures, not a test.

Fills a fresh database with RUNS verified runs of PLAYERS players, spread
over the last 60 days, then serves it with `kelbix-board serve` (gunicorn,
8 threads) and prints, for each page: the median and 95th percentile of one
client's requests, one after the other; then the pages a second that 8
clients (processes of their own, each with a kept-alive connection) get
together from a mix of the board pages.

The fill writes the rows of verified runs straight into the tables (the
replays are empty, the games made up; on PostgreSQL through COPY) rather
than verifying a million replays, then builds the best table with the board's own rebuild: the same
rows its verdicts keep one by one.

  /usr/bin/python3 board/bench/pages.py [--runs 1000000] [--players 100000] [--databases sqlite postgresql]
"""
import argparse
import http.client
import multiprocessing
import os
import random
import statistics
import sys
import tempfile
import time
from datetime import timedelta
from pathlib import Path

HERE = Path(__file__).resolve().parent
BOARD = HERE.parent
sys.path.insert(0, str(BOARD))

from tests import services  # noqa: E402
from kelbix_board import migrate, store  # noqa: E402
from kelbix_board.db import games, make_engine, now, replays, runs  # noqa: E402
from kelbix_board.settings import from_env  # noqa: E402

BATCH = 20000
ROWS_PER_INSERT = 1000   # under SQLite's 32766 parameters a statement
DAYS = 60


def percentile(values, p):
    values = sorted(values)
    k = (len(values) - 1) * p
    lo, hi = int(k), min(int(k) + 1, len(values) - 1)
    return values[lo] + (values[hi] - values[lo]) * (k - lo)


def copy_rows(conn, table, rows):
    """The rows through PostgreSQL's COPY (psycopg's copy): inserts, even many
    rows to a statement, filled at about 400 runs a second on a loaded machine."""
    columns = list(rows[0])
    with conn.connection.driver_connection.cursor() as cursor:
        names = ', '.join(f'"{c}"' for c in columns)   # "end" is a reserved word
        with cursor.copy(f"COPY {table.name} ({names}) FROM STDIN") as copy:
            for row in rows:
                copy.write_row([row[c] for c in columns])


def fill(engine, settings, count, players, seed=1):
    """count verified runs of `players` players, one to three games each; returns (seconds, best rows)."""
    rng = random.Random(seed)
    began = time.monotonic()
    today = now()
    run_id = 0
    while run_id < count:
        size = min(BATCH, count - run_id)
        replay_rows, run_rows, game_rows = [], [], []
        for _ in range(size):
            run_id += 1
            sha = f"{run_id:064x}"
            at = today - timedelta(seconds=rng.randrange(DAYS * 86400))
            scores = [int(rng.paretovariate(1.5) * 1000) // 10 * 10 for _ in range(rng.choice((1, 1, 2, 3)))]
            replay_rows.append(dict(sha256=sha, bytes=b"", size=0, created_at=at))
            run_rows.append(dict(
                id=run_id, sha256=sha, name=f"Jugador {rng.randrange(players)}", client="bench", created_at=at,
                program="kelbix bench", header_frames=5000, header_end="ended", state="verified", attempt=1,
                finished_at=at, clock=True, held=False, fingerprint=sha[32:], frames=5000, end="ended", pace=25.0, best_score=max(scores),
                best_level=1 + max(scores) // 5000, best_wraps=0, hidden=False))
            game_rows += [dict(run_id=run_id, idx=i, start_frame=0, end_frame=5000, score=s, level=1 + s // 5000,
                               wraps=0, lives=0, end="game_over") for i, s in enumerate(scores)]
        with engine.begin() as conn:
            for table, rows in ((replays, replay_rows), (runs, run_rows), (games, game_rows)):
                if conn.dialect.name == "postgresql":
                    copy_rows(conn, table, rows)
                    continue
                # Many rows to a statement, under SQLite's parameter limit.
                for at in range(0, len(rows), ROWS_PER_INSERT):
                    conn.execute(table.insert().values(rows[at:at + ROWS_PER_INSERT]))
    with engine.begin() as conn:
        written = store.rebuild_bests(conn, settings)
    if engine.dialect.name == "postgresql":
        # Bump the sequence past the ids given here, as a real board's inserts would have.
        with engine.begin() as conn:
            conn.exec_driver_sql("SELECT setval('runs_id_seq', (SELECT max(id) FROM runs))")
    # What autovacuum would have done by then: statistics, and on PostgreSQL the
    # visibility map that lets a count read the index alone.
    if engine.dialect.name == "postgresql":
        import psycopg
        url = engine.url.set(drivername="postgresql").render_as_string(hide_password=False)
        with psycopg.connect(url, autocommit=True) as conn:
            conn.execute("VACUUM ANALYZE")
    else:
        with engine.begin() as conn:
            conn.exec_driver_sql("ANALYZE")
    return time.monotonic() - began, written


def get(conn, path):
    conn.request("GET", path)
    answer = conn.getresponse()
    answer.read()
    if answer.status != 200:
        raise RuntimeError(f"{path}: {answer.status}")


def one_client(port, paths, seconds, seed, out):
    rng = random.Random(seed)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    done, deadline = 0, time.monotonic() + seconds
    while time.monotonic() < deadline:
        get(conn, rng.choice(paths))
        done += 1
    out.put(done)


def measure(port, count, players, requests, seconds, clients):
    rng = random.Random(2)
    pages = {
        "/": ["/"], "/semana": ["/semana"], "/hoy": ["/hoy"],
        "/?pagina=2": ["/?pagina=2"],
        "/?pagina=N/2 (middle)": [f"/?pagina={max(1, players // 100)}"],
        "/partidas/ID": [f"/partidas/{rng.randrange(1, count + 1)}" for _ in range(requests)],
        "/api/boards/all": ["/api/boards/all"],
        "/api/players/NAME": [f"/api/players/Jugador%20{rng.randrange(players)}" for _ in range(requests)],
        "/records.atom": ["/records.atom"],
    }
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    figures = {}
    for label, paths in pages.items():
        for path in paths[:5]:
            get(conn, path)    # warm the caches
        times = []
        for i in range(requests):
            began = time.perf_counter()
            get(conn, paths[i % len(paths)])
            times.append((time.perf_counter() - began) * 1000)
        figures[label] = (statistics.median(times), percentile(times, 0.95))
    mix = ["/", "/semana", "/hoy", "/?pagina=2", "/api/boards/all"]
    out = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=one_client, args=(port, mix, seconds, n, out)) for n in range(clients)]
    for p in procs:
        p.start()
    total = sum(out.get(timeout=seconds + 120) for _ in procs)
    for p in procs:
        p.join()
    return figures, total / seconds


def run_setup(database, count, players, args):
    with tempfile.TemporaryDirectory(prefix="kelbix-pages-") as data:
        postgres = None
        if database == "postgresql":
            postgres = services.Postgres().start()
            url = postgres.url
        else:
            url = ""
        try:
            settings = from_env(data=data, database=url)
            migrate.upgrade(settings)
            engine = make_engine(settings)
            fill_seconds, best_rows = fill(engine, settings, count, players)
            engine.dispose()
            port = services.free_port()
            env = dict(os.environ, KELBIX_BOARD_DATABASE=url, KELBIX_BOARD_VERIFIERS=os.path.join(data, "none"),
                       KELBIX_BOARD_BROKER="", KELBIX_BOARD_POOL_SIZE="1", KELBIX_BOARD_RATE_LIMIT="20")
            web = services.Process("web", [services.PYTHON, "-m", "kelbix_board", "serve", "--port", str(port),
                                           "--data", data], env=env, cwd=BOARD,
                                   log=Path(data) / "web.log").start()
            try:
                services.wait_port(port, web.proc, what="the board")
                figures, rate = measure(port, count, players, args.requests, args.seconds, args.clients)
            finally:
                web.stop()
        finally:
            if postgres:
                postgres.cleanup()
    print(f"\n{database}, {count:,} runs of {players:,} players: filled in {fill_seconds:.0f} s "
          f"({best_rows:,} best rows)", flush=True)
    print(f"  {'page':<24} {'median ms':>10} {'p95 ms':>8}")
    for label, (median, p95) in figures.items():
        print(f"  {label:<24} {median:>10.1f} {p95:>8.1f}")
    print(f"  {args.clients} clients, board pages: {rate:.0f} pages/s (load {os.getloadavg()[0]:.2f})", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, nargs="+", default=[10_000, 1_000_000])
    parser.add_argument("--players", type=int, default=100_000, help="players at the largest run count "
                        "(fewer at fewer runs: one per ten runs)")
    parser.add_argument("--databases", nargs="+", default=["sqlite", "postgresql"],
                        choices=["sqlite", "postgresql"])
    parser.add_argument("--requests", type=int, default=200, help="requests per page, one client")
    parser.add_argument("--seconds", type=float, default=20, help="length of the 8-client run")
    parser.add_argument("--clients", type=int, default=8)
    args = parser.parse_args()
    for database in args.databases:
        for count in args.runs:
            run_setup(database, count, min(args.players, max(1, count // 10)), args)


if __name__ == "__main__":
    main()
