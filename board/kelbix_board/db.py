"""The board's tables (SQLAlchemy Core) and its engine.

The row is the truth: a run's state changes only by conditional UPDATEs, so
two verifiers, or a verifier and a sweeper, can never both write a verdict.
The migrations in migrations/versions build exactly these tables.
"""
import os
from datetime import datetime, timezone

from sqlalchemy import (BigInteger, Boolean, Column, DateTime, Float, ForeignKey, Index, Integer, LargeBinary,
                        MetaData, String, Table, Text, create_engine, event, text)

from sqlalchemy.pool import NullPool, QueuePool

from . import pg  # noqa: F401  (postgresql+psycopg:// URLs)

metadata = MetaData()

STATES = ("pending", "verifying", "verified", "rejected")

replays = Table(
    "replays", metadata,
    Column("sha256", String(64), primary_key=True),
    Column("bytes", LargeBinary, nullable=False),
    Column("size", Integer, nullable=False),
    Column("created_at", DateTime, nullable=False),
)

runs = Table(
    "runs", metadata,
    Column("id", Integer, primary_key=True, autoincrement=True),
    Column("sha256", String(64), ForeignKey("replays.sha256"), nullable=False, unique=True),
    Column("name", String(64), nullable=False),
    Column("client", String(64), nullable=False),
    Column("created_at", DateTime, nullable=False),
    # From the header, for the pages before (and if never) verified.
    Column("program", String(64), nullable=False),
    Column("header_frames", BigInteger, nullable=False),
    Column("header_end", String(16), nullable=False),
    Column("state", String(16), nullable=False, default="pending"),
    Column("attempt", Integer, nullable=False, default=0),
    Column("claimed_at", DateTime),
    Column("claimed_by", String(128)),
    Column("queued_at", DateTime),   # last sent to a queue (with a broker only)
    Column("finished_at", DateTime),
    Column("reason", Text),
    # From the verifier's outcome.
    Column("format", Integer),
    Column("seed", BigInteger),
    Column("frames", BigInteger),
    Column("end", String(16)),
    Column("pace", Float),
    Column("content", Text),
    Column("best_score", BigInteger),
    Column("best_level", Integer),
    Column("best_wraps", Integer),
    Column("hidden", Boolean, nullable=False, default=False),
    Column("hidden_reason", Text),
    # Whose run and which: the signer's key (hex, from the signature the board
    # checked; null unsigned) and, from the re-run, the whole run's fingerprint.
    Column("key", String(64)),
    Column("fingerprint", String(32)),
    Column("clock", Boolean),        # the replay records time; null until verified
    Column("copy_of", Integer),      # the earlier run it repeats (a duplicate, or a held copy)
    Column("held", Boolean, nullable=False, default=False),   # off the boards until an admin clears it
    Index("runs_state", "state"),
    Index("runs_fingerprint", "fingerprint"),
    # One verified run per fingerprint: two verdicts at once cannot both stand.
    Index("runs_fingerprint_verified", "fingerprint", unique=True, sqlite_where=text("state = 'verified'"),
          postgresql_where=text("state = 'verified'")),
    Index("runs_client_created", "client", "created_at"),
    Index("runs_board", "state", "hidden", "finished_at"),
    Index("runs_name", "name", "id"),
)

games = Table(
    "games", metadata,
    Column("run_id", Integer, ForeignKey("runs.id"), primary_key=True),
    Column("idx", Integer, primary_key=True),
    Column("start_frame", BigInteger, nullable=False),
    Column("end_frame", BigInteger, nullable=False),
    Column("score", BigInteger, nullable=False),
    Column("level", Integer, nullable=False),
    Column("wraps", Integer, nullable=False),
    Column("lives", Integer, nullable=False),
    Column("end", String(16), nullable=False),
    Column("fingerprint", String(32)),
    Column("opening", String(32)),   # the first seconds of play; null in a shorter game
    # False when the same game already counts in an earlier run.
    Column("counted", Boolean, nullable=False, default=True),
    Index("games_fingerprint", "fingerprint"),
    Index("games_counted_once", "fingerprint", unique=True, sqlite_where=text("counted"),
          postgresql_where=text("counted")),
    Index("games_opening", "opening"),
)

# A name bound to the key of its first verified signed run. Names are one when
# their skeletons are (names.skeleton), so the skeleton is the key here.
players = Table(
    "players", metadata,
    Column("skeleton", String(128), primary_key=True),
    Column("name", String(64), nullable=False),
    Column("key", String(64), nullable=False),
    Column("run_id", Integer, ForeignKey("runs.id"), nullable=False),
    Column("created_at", DateTime, nullable=False),
    Index("players_key", "key"),
)


# Each player's best game on each board: "all" (start is EPOCH), each ISO
# week (start is its Monday) and each day, in UTC. Kept at every verdict and
# hide, so a page reads one page of rows through bests_rank.
bests = Table(
    "bests", metadata,
    Column("period", String(8), primary_key=True),
    Column("start", DateTime, primary_key=True),
    Column("name", String(64), primary_key=True),
    Column("score", BigInteger, nullable=False),
    Column("level", Integer, nullable=False),
    Column("wraps", Integer, nullable=False),
    Column("run_id", Integer, ForeignKey("runs.id"), nullable=False),
    Column("game", Integer, nullable=False),
    Column("created_at", DateTime, nullable=False),
    Column("program", String(64), nullable=False),
)
Index("bests_rank", bests.c.period, bests.c.start, bests.c.score.desc(), bests.c.created_at, bests.c.run_id)
Index("bests_name", bests.c.name)
Index("bests_run", bests.c.run_id)

# How many rows of a board hold each score, kept with the best table in the
# same transaction: a rank adds the counts of the higher scores (one per
# distinct score, not one per player) and counts only its ties on bests_rank.
bests_scores = Table(
    "bests_scores", metadata,
    Column("period", String(8), primary_key=True),
    Column("start", DateTime, primary_key=True),
    Column("score", BigInteger, primary_key=True),
    Column("n", Integer, nullable=False),
)

# The one row saying under which rule (store.rule) the best table was built.
bests_rule = Table(
    "bests_rule", metadata,
    Column("rule", String(32), primary_key=True),
)

# A game that took first place of all time when its run was verified.
records = Table(
    "records", metadata,
    Column("run_id", Integer, ForeignKey("runs.id"), primary_key=True),
    Column("game", Integer, nullable=False),
    Column("name", String(64), nullable=False),
    Column("score", BigInteger, nullable=False),
    Column("level", Integer, nullable=False),
    Column("at", DateTime, nullable=False),
    Index("records_at", "at"),
)

# A verified run's video (videos.py): "rendering", "ready", "failed", or
# "evicted" to keep the budget; the files are named by the run.
videos = Table(
    "videos", metadata,
    Column("run_id", Integer, ForeignKey("runs.id"), primary_key=True),
    Column("state", String(16), nullable=False),
    Column("bytes", BigInteger, nullable=False),
    Column("views", BigInteger, nullable=False),
    Column("last_viewed", DateTime),
    Column("rendered_at", DateTime),
    Column("claimed_at", DateTime),
    Column("reason", Text),
    Index("videos_state_views", "state", "views"),
)


def now():
    """UTC without a zone: what both SQLite and PostgreSQL store the same way."""
    return datetime.now(timezone.utc).replace(tzinfo=None)


def _sqlite_pragmas(dbapi_connection, _record):
    cursor = dbapi_connection.cursor()
    # WAL lets the pages read while a verifier writes; the timeout rides out a
    # short write lock instead of failing a submission.
    cursor.execute("PRAGMA journal_mode=WAL")
    cursor.execute("PRAGMA synchronous=NORMAL")
    cursor.execute("PRAGMA foreign_keys=ON")
    cursor.execute("PRAGMA busy_timeout=10000")
    cursor.close()


def make_engine(settings, pooled=True):
    """The engine; pooled=False keeps no connection between uses (for a
    process that forks children, which must not inherit open connections)."""
    url = settings.database_url
    pool = {} if pooled else {"poolclass": NullPool}
    if url.startswith("sqlite:///"):
        os.makedirs(os.path.dirname(url[len("sqlite:///"):]) or ".", exist_ok=True)
        if pooled:
            # Kept open: a new connection per page (SQLite's default here) costs
            # more than the page's query, with the pragmas run again each time.
            pool = {"poolclass": QueuePool, "pool_size": 16, "max_overflow": 16}
        engine = create_engine(url, future=True, connect_args={"check_same_thread": False, "timeout": 10}, **pool)
        event.listen(engine, "connect", _sqlite_pragmas)
        return engine
    return create_engine(url, future=True, pool_pre_ping=True, **pool)
