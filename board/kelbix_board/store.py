"""Submissions in and boards out: every query the web side makes."""
import hashlib
import io
import unicodedata
from datetime import timedelta

from sqlalchemy import and_, func, select, text
from sqlalchemy.exc import IntegrityError

from .db import games, now, replays, runs
from .replay import NotAReplay, read_header

NAME_MAX = 16
NAME_MARKS = ("Mn", "Mc")


class Refused(Exception):
    """A submission refused: status, reason, and the run it points at (409)."""

    def __init__(self, status, reason, run_id=None):
        super().__init__(reason)
        self.status = status
        self.reason = reason
        self.run_id = run_id


def clean_name(raw):
    """The name as stored, or Refused: 1 to 16 characters, letters of any
    language (with their marks), digits, space and -_."""
    name = unicodedata.normalize("NFC", raw or "").strip()
    if not name:
        raise Refused(400, "a name is needed (1 to 16 characters)")
    if len(name) > NAME_MAX:
        raise Refused(400, f"the name is too long ({len(name)} characters, at most {NAME_MAX})")
    previous = ""
    for ch in name:
        ok = (ch.isalpha() or ch.isdecimal() or ch in " -_."
              or (unicodedata.category(ch) in NAME_MARKS and previous.isalpha()))
        if not ok:
            raise Refused(400, "the name may hold only letters, digits, spaces and - _ .")
        if not unicodedata.category(ch).startswith("M"):
            previous = ch
    if "  " in name:
        raise Refused(400, "the name may not hold two spaces in a row")
    return name


def read_bounded(stream, limit):
    """At most limit bytes from stream, or Refused(413): the declared length is not trusted."""
    buffer = io.BytesIO()
    while True:
        chunk = stream.read(min(65536, limit + 1 - buffer.tell()))
        if not chunk:
            return buffer.getvalue()
        buffer.write(chunk)
        if buffer.tell() > limit:
            raise Refused(413, f"the replay is larger than {limit // 1024} KiB")


def _rate_refused(settings):
    return Refused(429, f"too many submissions from your address (at most {settings.rate_limit} "
                        f"in {settings.rate_window // 60} minutes); try again later")


def _count_recent(conn, settings, client):
    since = now() - timedelta(seconds=settings.rate_window)
    return conn.execute(select(func.count()).select_from(runs)
                        .where(and_(runs.c.client == client, runs.c.created_at >= since))).scalar_one()


def check_rate(engine, settings, client):
    """A cheap early refusal before the body is read; submit decides for good."""
    with engine.connect() as conn:
        if _count_recent(conn, settings, client) >= settings.rate_limit:
            raise _rate_refused(settings)


def _lock_client(conn, client):
    """Serialises the count-then-insert of one address's submissions until commit."""
    if conn.dialect.name == "postgresql":
        key = int.from_bytes(hashlib.sha256(client.encode()).digest()[:8], "big", signed=True)
        conn.execute(text("SELECT pg_advisory_xact_lock(:key)"), {"key": key})
    else:
        # SQLite has one writer: a write as the transaction's first statement
        # takes that lock (waiting out the busy timeout) before anything is read.
        conn.execute(text("UPDATE runs SET id = id WHERE 0"))


def submit(engine, settings, data, name, client):
    """Stores the replay and a pending run; returns the run's id."""
    if len(data) > settings.max_replay_bytes:
        raise Refused(413, f"the replay is larger than {settings.max_replay_bytes // 1024} KiB")
    try:
        header = read_header(data)
    except NotAReplay as e:
        raise Refused(400, str(e)) from None
    name = clean_name(name)
    client = client[:64]
    with engine.connect() as conn:
        first = conn.execute(select(runs.c.id).where(runs.c.sha256 == header.sha256)).scalar()
    if first is not None:
        raise Refused(409, "this replay was sent before", first)
    try:
        with engine.begin() as conn:
            # The count and the insert in one transaction, under a lock per
            # address: a burst gets exactly the limit through.
            _lock_client(conn, client)
            if _count_recent(conn, settings, client) >= settings.rate_limit:
                raise _rate_refused(settings)
            stamp = now()
            conn.execute(replays.insert().values(sha256=header.sha256, bytes=data, size=len(data), created_at=stamp))
            result = conn.execute(runs.insert().values(
                sha256=header.sha256, name=name, client=client, created_at=stamp, program=header.program,
                header_frames=header.frames, header_end=header.end, state="pending", attempt=0, hidden=False))
            return result.inserted_primary_key[0]
    except IntegrityError:
        # The same bytes sent twice at once: the other one won.
        with engine.connect() as conn:
            first = conn.execute(select(runs.c.id).where(runs.c.sha256 == header.sha256)).scalar()
        raise Refused(409, "this replay was sent before", first) from None


def run(engine, run_id):
    with engine.connect() as conn:
        row = conn.execute(select(runs).where(runs.c.id == run_id)).first()
        if row is None:
            return None, []
        game_rows = conn.execute(select(games).where(games.c.run_id == run_id).order_by(games.c.idx)).all()
    return row, game_rows


def replay_bytes(engine, run_id):
    with engine.connect() as conn:
        return conn.execute(select(replays.c.bytes, runs.c.hidden)
                            .select_from(runs.join(replays, runs.c.sha256 == replays.c.sha256))
                            .where(runs.c.id == run_id)).first()


PERIODS = ("all", "week", "today")


def period_start(period, at=None):
    at = at or now()
    today = at.replace(hour=0, minute=0, second=0, microsecond=0)
    if period == "today":
        return today
    if period == "week":
        return today - timedelta(days=today.weekday())
    return None


def board(engine, period="all", limit=100):
    """Each name's best verified game in the period, best first."""
    conditions = [runs.c.state == "verified", runs.c.hidden.is_(False), runs.c.best_score.isnot(None)]
    start = period_start(period)
    if start is not None:
        conditions.append(runs.c.created_at >= start)
    ranked = (select(runs.c.id, runs.c.name, runs.c.best_score, runs.c.best_level, runs.c.best_wraps,
                     runs.c.created_at, runs.c.program,
                     func.row_number().over(partition_by=runs.c.name,
                                            order_by=(runs.c.best_score.desc(), runs.c.created_at, runs.c.id))
                     .label("nth"))
              .where(and_(*conditions)).subquery())
    query = (select(ranked).where(ranked.c.nth == 1)
             .order_by(ranked.c.best_score.desc(), ranked.c.created_at, ranked.c.id).limit(limit))
    with engine.connect() as conn:
        return conn.execute(query).all()


def hide(engine, run_id, why):
    """Hides a run and its replay; True if there was such a run."""
    from sqlalchemy import update
    with engine.begin() as conn:
        return conn.execute(update(runs).where(runs.c.id == run_id)
                            .values(hidden=True, hidden_reason=why)).rowcount == 1
