"""Submissions in and boards out: every query the web side makes."""
import hashlib
import io
from datetime import datetime, timedelta

from sqlalchemy import and_, delete, func, or_, select, text, update
from sqlalchemy.exc import IntegrityError

from . import names
from .db import bests, bests_rule, bests_scores, games, now, players, records, replays, runs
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
KINDS = {"all": "all", "week": "week", "today": "day"}
EPOCH = datetime(1970, 1, 1)
PER_PAGE = 50
ROWS_PER_INSERT = 1000  # ten columns a row: under SQLite's 32766 parameters
# Far past any real board (a million players is 20,000 pages) and small
# enough that the offset stays a plain integer to every database.
MAX_PAGE = 1_000_000


def period_start(period, at=None):
    """The start of the period's board at `at` (now by default); None for all time."""
    kind, start = board_key(period, at)
    return None if kind == "all" else start


def starts(at):
    """The boards a game submitted at `at` (UTC) stands on: (kind, start) for
    all time, its ISO week (from Monday) and its day."""
    day = at.replace(hour=0, minute=0, second=0, microsecond=0)
    return (("all", EPOCH), ("week", day - timedelta(days=day.weekday())), ("day", day))


def board_key(period, at=None):
    """(kind, start) of the board a period's page shows at `at` (now by default)."""
    kind = KINDS[period]
    return kind, dict(starts(at or now()))[kind]


def _counted_games(settings):
    # The runs that count, and in them each game counted once.
    return (select(runs.c.name, games.c.run_id, games.c.idx, games.c.score, games.c.level, games.c.wraps,
                   runs.c.created_at, runs.c.program)
            .select_from(games.join(runs, games.c.run_id == runs.c.id))
            .where(and_(*counts(settings), games.c.counted.is_(True))))


def _order(g):
    # Higher score first; on a tie the game submitted first, then the first
    # run and the first game in it: every row has one place.
    return (-g.score, g.created_at, g.run_id, g.idx)


def best_rows(game_rows):
    """The best table's rows for these games (of one player or several)."""
    best = {}
    for g in game_rows:
        for kind, start in starts(g.created_at):
            held = best.get((kind, start, g.name))
            if held is None or _order(g) < _order(held):
                best[(kind, start, g.name)] = g
    return [dict(period=kind, start=start, name=name, score=g.score, level=g.level, wraps=g.wraps,
                 run_id=g.run_id, game=g.idx, created_at=g.created_at, program=g.program)
            for (kind, start, name), g in best.items()]


def refresh_bests(conn, settings, player):
    """Recomputes the player's rows of the best table, inside the caller's
    transaction (the verdict's or the hide's)."""
    if conn.dialect.name == "postgresql":
        # Two verdicts of one player at once would each read the games
        # without the other's and the later write would lose one.
        conn.execute(text("SELECT pg_advisory_xact_lock(hashtext(:name))"), {"name": player})
    rows = best_rows(conn.execute(_counted_games(settings).where(runs.c.name == player)))
    old = conn.execute(select(bests.c.period, bests.c.start, bests.c.score).where(bests.c.name == player)).all()
    conn.execute(delete(bests).where(bests.c.name == player))
    _insert_bests(conn, rows)
    change = {}
    for key in old:
        change[tuple(key)] = change.get(tuple(key), 0) - 1
    for row in rows:
        key = (row["period"], row["start"], row["score"])
        change[key] = change.get(key, 0) + 1
    _count_scores(conn, change)


def _count_scores(conn, change):
    # In key order, so two verdicts that touch the same scores take their row
    # locks in the same order and cannot deadlock on PostgreSQL.
    if conn.dialect.name == "postgresql":
        from sqlalchemy.dialects.postgresql import insert as upsert
    else:
        from sqlalchemy.dialects.sqlite import insert as upsert
    for (period, start, score), delta in sorted(change.items()):
        if delta == 0:
            continue
        add = upsert(bests_scores).values(period=period, start=start, score=score, n=delta)
        conn.execute(add.on_conflict_do_update(index_elements=["period", "start", "score"],
                                               set_={"n": bests_scores.c.n + add.excluded.n}))
        if delta < 0:
            conn.execute(delete(bests_scores).where(and_(
                bests_scores.c.period == period, bests_scores.c.start == start,
                bests_scores.c.score == score, bests_scores.c.n == 0)))


def _fill_scores(conn):
    conn.execute(delete(bests_scores))
    conn.execute(bests_scores.insert().from_select(
        ["period", "start", "score", "n"],
        select(bests.c.period, bests.c.start, bests.c.score, func.count())
        .group_by(bests.c.period, bests.c.start, bests.c.score)))


def _insert_bests(conn, rows):
    # Many rows to a statement: row by row, a million-run rebuild on
    # PostgreSQL spends its time in round trips.
    for at in range(0, len(rows), ROWS_PER_INSERT):
        conn.execute(bests.insert().values(rows[at:at + ROWS_PER_INSERT]))


def rule(settings):
    """The settings that change which runs count, as the best table notes them."""
    return "any clock" if settings.allow_no_clock else "clock"


def rebuild_bests(conn, settings, batch=20000):
    """The whole best table again from the counting games (after a change of
    rule, or a bulk load); returns the rows written."""
    conn.execute(delete(bests_rule))
    conn.execute(bests_rule.insert().values(rule=rule(settings)))
    conn.execute(delete(bests))
    written, pending, player, games_of = 0, [], None, []
    result = conn.execution_options(stream_results=True, yield_per=batch).execute(
        _counted_games(settings).order_by(runs.c.name))
    for g in result:
        if g.name != player:
            pending += best_rows(games_of)
            player, games_of = g.name, []
        games_of.append(g)
        if len(pending) >= batch:
            _insert_bests(conn, pending)
            written, pending = written + len(pending), []
    pending += best_rows(games_of)
    _insert_bests(conn, pending)
    _fill_scores(conn)
    return written + len(pending)


def _rank(conn, row):
    """1 + the rows of row's board ranked before it: the kept counts of the
    higher scores, then its ties ahead of it on the rank index."""
    board = and_(bests.c.period == row.period, bests.c.start == row.start)
    higher = select(func.coalesce(func.sum(bests_scores.c.n), 0)).where(and_(
        bests_scores.c.period == row.period, bests_scores.c.start == row.start, bests_scores.c.score > row.score))
    tied = select(func.count()).select_from(bests).where(and_(
        board, bests.c.score == row.score,
        or_(bests.c.created_at < row.created_at,
            and_(bests.c.created_at == row.created_at, bests.c.run_id < row.run_id))))
    return 1 + conn.execute(select(higher.scalar_subquery() + tied.scalar_subquery())).scalar_one()


def upkeep(conn, settings, run_id):
    """After a change to the run (a verdict, a hide, a copy cleared): its
    player's rows of the best table, and a record if it now stands first."""
    refresh_bests(conn, settings, conn.execute(select(runs.c.name).where(runs.c.id == run_id)).scalar_one())
    note_record(conn, run_id)


def note_record(conn, run_id):
    """Notes the run's game as a record if it now stands first of all time."""
    top = conn.execute(select(bests).where(and_(bests.c.period == "all", bests.c.start == EPOCH))
                       .order_by(bests.c.score.desc(), bests.c.created_at, bests.c.run_id).limit(1)).first()
    if top is not None and top.run_id == run_id and conn.execute(
            select(records.c.run_id).where(records.c.run_id == run_id)).first() is None:
        conn.execute(records.insert().values(run_id=run_id, game=top.game, name=top.name, score=top.score,
                                             level=top.level, at=now()))


class Page:
    """One page of a board: rows with their ranks, and whether more follow."""

    def __init__(self, period, start, number, rows, more):
        self.period, self.start, self.number, self.rows, self.more = period, start, number, rows, more


def board(engine, settings, period="all", page=1, per_page=PER_PAGE, at=None):
    """A page of the period's board (each player's best game, best first), or
    None past its end; page 1 of an empty board is an empty page."""
    if not 1 <= page <= MAX_PAGE:
        return None
    kind, start = board_key(period, at)
    skip = (page - 1) * per_page
    on_board = and_(bests.c.period == kind, bests.c.start == start)
    with engine.connect() as conn:
        top, ahead = _page_start(conn, kind, start, skip)
        query = select(bests).where(on_board)
        if top is not None:
            query = query.where(bests.c.score <= top)
        rows = [] if ahead is None else conn.execute(
            query.order_by(bests.c.score.desc(), bests.c.created_at, bests.c.run_id)
            .offset(skip - ahead).limit(per_page + 1)).all()
    if not rows and page > 1:
        return None
    ranked = [dict(row._mapping, rank=skip + i + 1) for i, row in enumerate(rows[:per_page])]
    return Page(period, start if kind != "all" else None, page, ranked, len(rows) > per_page)


def _page_start(conn, kind, start, skip):
    """(score, rows ranked above it) for the score that holds the board's row
    number skip (from 0), so a deep page skips only ties on the rank index,
    not every row before it; (None, None) past the end."""
    if skip == 0:
        return None, 0
    through = func.sum(bests_scores.c.n).over(order_by=bests_scores.c.score.desc())
    running = (select(bests_scores.c.score, (through - bests_scores.c.n).label("ahead"), through.label("through"))
               .where(and_(bests_scores.c.period == kind, bests_scores.c.start == start)).subquery())
    found = conn.execute(select(running.c.score, running.c.ahead).where(running.c.through > skip)
                         .order_by(running.c.score.desc()).limit(1)).first()
    return (None, None) if found is None else (found.score, int(found.ahead))


def run_ranks(engine, run_id):
    """[(kind, start, rank)] of each board where the run holds its player's best: all, week, day."""
    with engine.connect() as conn:
        held = conn.execute(select(bests).where(bests.c.run_id == run_id)).all()
        found = [(row.period, row.start, _rank(conn, row)) for row in held]
    return sorted(found, key=lambda f: ("all", "week", "day").index(f[0]))


def player_ranks(engine, name, at=None):
    """The player's row with its rank on each current board, or None where it has none."""
    with engine.connect() as conn:
        boards = {}
        for period in PERIODS:
            kind, start = board_key(period, at)
            row = conn.execute(select(bests).where(and_(bests.c.period == kind, bests.c.start == start,
                                                        bests.c.name == name))).first()
            boards[period] = None if row is None else dict(row._mapping, rank=_rank(conn, row))
    return boards


def new_records(engine, settings, limit=20):
    """The latest records whose runs are still shown, newest first."""
    with engine.connect() as conn:
        return conn.execute(select(records).select_from(records.join(runs, records.c.run_id == runs.c.id))
                            .where(and_(*counts(settings))).order_by(records.c.at.desc(), records.c.run_id.desc())
                            .limit(limit)).all()


def hide(engine, settings, run_id, why):
    """Hides a run and its replay, and takes its games off the boards; True if there was such a run."""
    with engine.begin() as conn:
        if conn.execute(update(runs).where(runs.c.id == run_id)
                        .values(hidden=True, hidden_reason=why)).rowcount != 1:
            return False
        upkeep(conn, settings, run_id)
        return True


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


def clear_copy(engine, settings, run_id):
    """An admin's word that a held run is its player's own: True if it was held."""
    with engine.begin() as conn:
        if conn.execute(update(runs).where(and_(runs.c.id == run_id, runs.c.held.is_(True)))
                        .values(held=False)).rowcount != 1:
            return False
        upkeep(conn, settings, run_id)
        return True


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
