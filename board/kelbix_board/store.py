"""Submissions in and boards out: every query the web side makes."""
import hashlib
import io
from datetime import timedelta

from sqlalchemy import and_, delete, func, or_, select, text, update
from sqlalchemy.exc import IntegrityError

from . import names
from .db import games, now, players, replays, runs
from .replay import NotAReplay, read_header

class Refused(Exception):
    """A submission refused: status, reason, and the run it points at (409)."""

    def __init__(self, status, reason, run_id=None):
        super().__init__(reason)
        self.status = status
        self.reason = reason
        self.run_id = run_id


NAME_TAKEN = "the name belongs to another player"


def clean_name(raw):
    """The name as stored, or Refused(400) with the reason."""
    try:
        return names.clean(raw)
    except names.BadName as e:
        raise Refused(400, str(e)) from None


def owner(conn, name):
    """The players row the name (or a name one with it) is bound to, or None."""
    return conn.execute(select(players).where(players.c.skeleton == names.skeleton(name))).first()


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
        bound = owner(conn, name)
    if first is not None:
        raise Refused(409, "this replay was sent before", first)
    if bound is not None:
        if bound.key != header.key:
            raise Refused(409, NAME_TAKEN)
        # The player's own spelling: "ANA" signed by Ana's key is Ana.
        name = bound.name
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
                header_frames=header.frames, header_end=header.end, state="pending", attempt=0, hidden=False,
                key=header.key, held=False))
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


def board(engine, settings, period="all", limit=100):
    """Each name's best counted game in the period, best first."""
    conditions = counts(settings) + [runs.c.best_score.isnot(None)]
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
    with engine.begin() as conn:
        return conn.execute(update(runs).where(runs.c.id == run_id)
                            .values(hidden=True, hidden_reason=why)).rowcount == 1


KEY_MISMATCH = "the verifier reports another key than the replay's signature"


def _another_player(me):
    """Runs of a player other than me's: another key, or, where either is unsigned, another name."""
    if me.key is None:
        return runs.c.name != me.name
    return or_(and_(runs.c.key.isnot(None), runs.c.key != me.key),
               and_(runs.c.key.is_(None), runs.c.name != me.name))


def settle(found):
    """What a verified re-run means for the boards, decided inside the verdict's
    transaction: settle(found)(conn, run_id, game_rows) writes the run's
    fingerprint, clock, name binding, copy hold and best counted game, and
    returns the game rows to store (none when the run turns out refused).

    Two verdicts at once cannot both stand on the same fingerprint, game or
    name: the unique indexes refuse the second (IntegrityError), whose
    verdict is then tried again and sees the first."""

    def apply(conn, run_id, game_rows):
        me = conn.execute(select(runs.c.name, runs.c.key).where(runs.c.id == run_id)).first()

        def refuse(reason, first=None):
            conn.execute(update(runs).where(runs.c.id == run_id).values(
                state="rejected", reason=reason, copy_of=first, fingerprint=found.fingerprint,
                best_score=None, best_level=None, best_wraps=None))
            return []

        # The board checked the signature itself; the re-run must have read the same key.
        if found.key != me.key:
            return refuse(KEY_MISMATCH)
        if found.fingerprint is not None:
            first = conn.execute(select(func.min(runs.c.id)).where(and_(
                runs.c.fingerprint == found.fingerprint, runs.c.state == "verified",
                runs.c.id != run_id))).scalar()
            if first is not None:
                return refuse(f"the same run was sent before (run {first})", first)
        bound = owner(conn, me.name)
        if bound is not None and bound.key != me.key:
            return refuse(NAME_TAKEN)
        if bound is None and me.key is not None:
            conn.execute(players.insert().values(skeleton=names.skeleton(me.name), name=me.name, key=me.key,
                                                 run_id=run_id, created_at=now()))
        rows, seen, copy_of = [], set(), None
        for row in game_rows:
            row = dict(row, counted=True)
            fingerprint = row.get("fingerprint")
            if fingerprint is not None:
                row["counted"] = fingerprint not in seen and conn.execute(select(games.c.run_id).where(and_(
                    games.c.fingerprint == fingerprint, games.c.counted.is_(True))).limit(1)).first() is None
                seen.add(fingerprint)
            if row["counted"] and row.get("opening") is not None and copy_of is None:
                copy_of = conn.execute(
                    select(func.min(games.c.run_id)).select_from(games.join(runs, games.c.run_id == runs.c.id))
                    .where(and_(games.c.opening == row["opening"], games.c.run_id != run_id,
                                _another_player(me)))).scalar()
            rows.append(row)
        counted = [r for r in rows if r["counted"]]
        best = max(counted, key=lambda r: (r["score"], -r["idx"]), default=None)
        clock = found.clock if found.clock is not None else found.pace > 0
        conn.execute(update(runs).where(runs.c.id == run_id).values(
            fingerprint=found.fingerprint, clock=clock, held=copy_of is not None, copy_of=copy_of,
            best_score=best and best["score"], best_level=best and best["level"],
            best_wraps=best and best["wraps"]))
        return rows

    return apply


def counts(settings):
    """The conditions for a run to count on the public boards."""
    conditions = [runs.c.state == "verified", runs.c.hidden.is_(False), runs.c.held.is_(False)]
    if not settings.allow_no_clock:
        conditions.append(runs.c.clock.is_(True))
    return conditions


def clear_copy(engine, run_id):
    """An admin's word that a held run is its player's own: True if it was held."""
    with engine.begin() as conn:
        return conn.execute(update(runs).where(and_(runs.c.id == run_id, runs.c.held.is_(True)))
                            .values(held=False)).rowcount == 1


def release_name(engine, name):
    """Frees a name (and its lookalikes) for the next key; the name as it was bound, or None."""
    with engine.begin() as conn:
        bound = owner(conn, name)
        if bound is None:
            return None
        conn.execute(delete(players).where(players.c.skeleton == bound.skeleton))
        return bound.name


def held_runs(engine):
    """Runs held as copies, oldest first, with the run each repeats."""
    with engine.connect() as conn:
        return conn.execute(select(runs.c.id, runs.c.name, runs.c.copy_of, runs.c.best_score)
                            .where(and_(runs.c.held.is_(True), runs.c.state == "verified"))
                            .order_by(runs.c.id)).all()


def player(engine, settings, raw, recent=10):
    """A player's page: (the name's binding or None, the name shown, best run per period, last runs);
    None when no run or binding holds the name."""
    try:
        name = names.clean(raw)
    except names.BadName:
        return None
    with engine.connect() as conn:
        bound = owner(conn, name)
        if bound is not None:
            name = bound.name
        last = conn.execute(select(runs).where(and_(runs.c.name == name, runs.c.hidden.is_(False)))
                            .order_by(runs.c.id.desc()).limit(recent)).all()
        if bound is None and not last:
            return None
        bests = {}
        for period in PERIODS:
            conditions = counts(settings) + [runs.c.name == name, runs.c.best_score.isnot(None)]
            start = period_start(period)
            if start is not None:
                conditions.append(runs.c.created_at >= start)
            bests[period] = conn.execute(select(runs).where(and_(*conditions))
                                         .order_by(runs.c.best_score.desc(), runs.c.created_at, runs.c.id)
                                         .limit(1)).first()
    return bound, name, bests, last
