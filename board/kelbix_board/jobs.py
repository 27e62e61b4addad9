"""One verification, start to verdict; and the sweep of abandoned claims.

verify_run is the whole job, used by the in-process pool and by a queue
worker alike. Every state change is a conditional UPDATE on the run's row,
so a run is claimed by one verifier at a time and its verdict written once.
"""
import json
import logging
import os
import secrets
import socket
import threading
import time
from datetime import timedelta

from sqlalchemy import and_, delete, select, update
from sqlalchemy.exc import DBAPIError, IntegrityError

from . import outcome, sandbox, store, verifiers
from .db import describe_fault, games, now, replays, runs, workers
from .settings import from_env

log = logging.getLogger("kelbix_board.jobs")

HOST = socket.gethostname()[:64]


def _read(path):
    try:
        with open(path) as f:
            return f.read().strip()[:64]
    except OSError:
        return ""


def _pidns():
    try:
        return os.readlink("/proc/self/ns/pid")[:64]
    except OSError:
        return ""


BOOT = _read("/proc/sys/kernel/random/boot_id")
PIDNS = _pidns()


def process_start(pid):
    """The start time of a live process (a string of clock ticks after boot), or None."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
    except (OSError, IndexError):
        return None
    # A killed process nobody has reaped yet still has an entry: state Z.
    if len(fields) < 20 or fields[0] == b"Z":
        return None
    return fields[19].decode()


_me = {}
_me_lock = threading.Lock()


def worker_id():
    """This process's id: new in every process, a forked child included."""
    pid = os.getpid()
    with _me_lock:
        if _me.get("pid") != pid:
            _me.clear()
            _me.update(pid=pid, id=f"{HOST}:{pid}:{secrets.token_hex(6)}")
        return _me["id"]


def _versions(settings):
    return json.dumps(verifiers.available(settings))


def _register(engine, settings):
    me = worker_id()
    values = dict(host=HOST, boot=BOOT, pidns=PIDNS, pid=os.getpid(), start=process_start(os.getpid()) or "",
                  versions=_versions(settings), seen_at=now())
    with engine.begin() as conn:
        if conn.execute(update(workers).where(workers.c.id == me).values(**values)).rowcount == 1:
            return
    try:
        with engine.begin() as conn:
            conn.execute(workers.insert().values(id=me, started_at=values["seen_at"], **values))
    except IntegrityError:
        pass


def beat(engine, settings):
    """Registers this process if it is not yet, and starts its heartbeat; before its first claim."""
    worker_id()
    with _me_lock:
        if _me.get("beating"):
            return
    _register(engine, settings)
    with _me_lock:
        if _me.get("beating"):
            return
        _me["beating"] = stop = threading.Event()
    threading.Thread(target=_heartbeat, args=(engine, settings, stop), name="heartbeat", daemon=True).start()


def _heartbeat(engine, settings, stop):
    pid = os.getpid()
    failing = False
    while not stop.wait(settings.heartbeat_every) and os.getpid() == pid:
        try:
            _register(engine, settings)
            failing = False
        except Exception as e:
            # The database is away: the claims wait, and so does the heartbeat.
            if not failing:
                log.warning("heartbeat not written: %s", describe_fault(e))
            failing = True


def retire(engine):
    """On a clean stop: this process's claims go back to pending and it no longer counts as a verifier."""
    back = release_mine(engine)
    with _me_lock:
        if _me.get("beating"):
            _me.pop("beating").set()
    with engine.begin() as conn:
        conn.execute(delete(workers).where(workers.c.id == worker_id()))
    return back


def live_versions(engine, settings):
    """The versions some verifier with a recent heartbeat verifies."""
    since = now() - timedelta(seconds=settings.dead_after)
    with engine.connect() as conn:
        found = set()
        for (text,) in conn.execute(select(workers.c.versions).where(workers.c.seen_at >= since)):
            try:
                found.update(json.loads(text))
            except ValueError:
                pass
    return found


def persist(settings, what, write):
    """write() until it succeeds: a verdict already reached outlives a full disk or
    a database restart, and the claim stays ours (the heartbeat goes on) meanwhile."""
    deadline = time.monotonic() + settings.write_patience
    delay = 0.5
    while True:
        try:
            return write()
        except DBAPIError as e:
            if time.monotonic() + delay > deadline:
                raise
            log.warning("%s not written: %s; again in %.1f s", what, describe_fault(e), delay)
            time.sleep(delay)
            delay = min(delay * 2, 5.0)


def _claim(engine, run_id, settings):
    """The run's row after moving it pending -> verifying, or None if someone else has it."""
    beat(engine, settings)
    # The UPDATE comes first: in SQLite a transaction that reads before it
    # writes can fail at once on a concurrent write instead of waiting.
    with engine.begin() as conn:
        claimed = conn.execute(
            update(runs)
            .where(and_(runs.c.id == run_id, runs.c.state == "pending"))
            .values(state="verifying", attempt=runs.c.attempt + 1, claimed_at=now(), claimed_by=worker_id())
        ).rowcount
        if claimed != 1:
            return None
        return conn.execute(
            select(runs.c.id, runs.c.program, runs.c.header_frames, runs.c.attempt, replays.c.bytes)
            .select_from(runs.join(replays, runs.c.sha256 == replays.c.sha256))
            .where(runs.c.id == run_id)).first()


def _finish(engine, run_id, attempt, values, game_rows=(), settle=None, after=None):
    """Writes the verdict if this attempt still holds the run; False if it lost it.
    settle(conn, run_id, game_rows), in the same transaction, weighs the run
    against the others and gives the game rows to store; after(conn, run_id)
    then brings what is derived from the games up to date."""
    for last_try in (False, True):
        try:
            with engine.begin() as conn:
                done = conn.execute(
                    update(runs)
                    .where(and_(runs.c.id == run_id, runs.c.state == "verifying", runs.c.attempt == attempt))
                    .values(finished_at=now(), claimed_by=None, **values)
                ).rowcount
                if done != 1:
                    return False
                rows = settle(conn, run_id, game_rows) if settle else game_rows
                if rows:
                    conn.execute(games.insert(), [dict(run_id=run_id, **g) for g in rows])
                if after:
                    after(conn, run_id)
                return True
        except IntegrityError:
            # Another verdict on the same fingerprint, game or name won the
            # race: weighed again, this run now sees it.
            if last_try or settle is None:
                raise


def _reject(engine, run_id, attempt, reason, settings):
    return persist(settings, f"run {run_id}'s verdict",
                   lambda: _finish(engine, run_id, attempt, {"state": "rejected", "reason": reason}))


def pass_on(engine, run_id, attempt):
    """Back to pending for a verifier that has the run's version; this claim does not count as a try."""
    with engine.begin() as conn:
        return conn.execute(
            update(runs)
            .where(and_(runs.c.id == run_id, runs.c.state == "verifying", runs.c.attempt == attempt))
            .values(state="pending", attempt=attempt - 1, claimed_at=None, claimed_by=None)
        ).rowcount == 1


def give_back(engine, run_id, attempt):
    """Moves the run back to pending if that attempt still holds it; False if it did not."""
    with engine.begin() as conn:
        return conn.execute(
            update(runs)
            .where(and_(runs.c.id == run_id, runs.c.state == "verifying", runs.c.attempt == attempt))
            .values(state="pending", claimed_at=None, claimed_by=None)
        ).rowcount == 1


def check_outcome(result, header_frames, program):
    """The reason the outcome cannot stand for this replay, or None."""
    if result.program != program:
        return f"the verifier reports program {result.program}, the replay says {program}"
    if result.frames != header_frames:
        return f"the verifier re-ran {result.frames} frames, the replay holds {header_frames}"
    return None


def record(engine, run_id, attempt, found, settings=None):
    """Writes a re-run's outcome as this attempt's verdict, weighed against
    the other runs; returns the run's state afterwards, or None if the attempt
    lost the run."""
    settings = settings or from_env()
    best = found.best
    values = dict(state="verified", reason=None, format=found.format, seed=found.seed, frames=found.frames,
                  end=found.end, pace=found.pace,
                  content=json.dumps([{"path": p, "size": s, "xxh3": h} for p, s, h in found.content]),
                  best_score=found.games[best].score if best is not None else None,
                  best_level=found.games[best].level if best is not None else None,
                  best_wraps=found.games[best].wraps if best is not None else None)
    rows = [dict(idx=i, start_frame=g.start_frame, end_frame=g.end_frame, score=g.score, level=g.level,
                 wraps=g.wraps, lives=g.lives, end=g.end, fingerprint=g.fingerprint, opening=g.opening)
            for i, g in enumerate(found.games)]
    # The boards in the verdict's transaction: they never show a run that is
    # not verified, nor miss one that is.
    if not _finish(engine, run_id, attempt, values, rows, store.settle(found),
                   lambda conn, run_id: store.upkeep(conn, settings, run_id)):
        return None
    with engine.connect() as conn:
        return conn.execute(select(runs.c.state).where(runs.c.id == run_id)).scalar()


def verify_run(engine, run_id, settings=None):
    """Verifies one run (settings from the environment when not given). Returns its state afterwards: "verified", "rejected",
    "pending" (to be tried again), "passed" (left for a verifier with its version) or None (not ours to do)."""
    if settings is None:
        settings = from_env()
    run = _claim(engine, run_id, settings)
    if run is None:
        return None
    attempt = run.attempt
    if attempt > settings.verify_attempts + 1:
        # Claimed and abandoned again and again (a verifier that takes its host down).
        _reject(engine, run_id, attempt, "the verifier never finished this replay", settings)
        return "rejected"
    folder = verifiers.folder_for(settings, run.program)
    if folder is None:
        # Only the board as a whole may call a version unknown: another
        # verifier may hold it.
        if run.program in live_versions(engine, settings):
            return "passed" if pass_on(engine, run_id, attempt) else None
        _reject(engine, run_id, attempt, f"version {run.program} is not verified here", settings)
        return "rejected"
    result = sandbox.run(settings, folder, run.bytes, run.header_frames)
    log.info("run %s attempt %s: %s %s", run_id, attempt, result.kind, result.detail)
    if result.kind == "refused":
        _reject(engine, run_id, attempt, result.reason, settings)
        return "rejected"
    reason = result.reason
    if result.kind == "ok":
        try:
            found = outcome.parse(result.stdout)
        except outcome.VerifierFault as e:
            log.warning("run %s: verifier output refused: %s", run_id, e)
            reason = "the verifier's report was unreadable"
        else:
            mismatch = check_outcome(found, run.header_frames, run.program)
            if mismatch:
                _reject(engine, run_id, attempt, mismatch, settings)
                return "rejected"
            return persist(settings, f"run {run_id}'s verdict", lambda: record(engine, run_id, attempt, found, settings))
    # The verifier failed, not the replay: once more, then the player hears why.
    if attempt < settings.verify_attempts:
        back = persist(settings, f"run {run_id}'s release", lambda: give_back(engine, run_id, attempt))
        return "pending" if back else None
    _reject(engine, run_id, attempt, reason, settings)
    return "rejected"


def sweep(engine, settings):
    """Puts runs whose verifier is gone back to pending; returns their ids.

    A claim is gone when its owner is: where the sweeper can see the owner's
    process (the same boot and PID namespace), by that process; elsewhere by
    the owner's heartbeat. A stopped process is not a dead one, and is vouched
    for, so its verification is not done twice. A claim older than the
    longest verification the limits allow is gone whatever its owner does.
    """
    moment = now()
    lapsed = moment - timedelta(seconds=settings.dead_after)
    stale = moment - timedelta(seconds=settings.stale_seconds)
    vouched = set()

    def owners(rows):
        # Read after the claims: an owner registers before it claims, so a
        # claim without its owner's row is one whose owner is gone.
        ids = {r.claimed_by for r in rows if r.claimed_by}
        with engine.connect() as conn:
            return {w.id: w for w in conn.execute(select(workers).where(workers.c.id.in_(ids)))} if ids else {}

    def gone(row, found):
        owner = found.get(row.claimed_by)
        if row.claimed_at is None or row.claimed_at < stale or owner is None:
            return True
        if owner.boot == BOOT and owner.pidns == PIDNS and BOOT:
            if process_start(owner.pid) == owner.start:
                vouched.add(owner.id)
                return False
            return True
        return owner.seen_at < lapsed

    back = sweep_claims(engine, gone, owners)
    with engine.begin() as conn:
        if vouched:
            conn.execute(update(workers).where(workers.c.id.in_(vouched)).values(seen_at=moment))
        # Rows of processes long gone: nothing judges by them any more.
        conn.execute(delete(workers).where(workers.c.seen_at < moment - timedelta(days=1)))
    return back


def sweep_claims(engine, gone, context=lambda rows: None):
    """Every run left verifying whose claim gone(row, context(rows)) judges abandoned goes back to pending;
    returns their ids."""
    with engine.connect() as conn:
        rows = conn.execute(select(runs.c.id, runs.c.attempt, runs.c.claimed_at, runs.c.claimed_by,
                                   runs.c.header_frames).where(runs.c.state == "verifying")).all()
    found = context(rows)
    # One transaction per run: a claim that moves on meanwhile is left alone.
    return [row.id for row in rows if gone(row, found) and give_back(engine, row.id, row.attempt)]


def release(engine, run_id):
    """Gives back this process's claim on a run whose verification broke off."""
    with engine.begin() as conn:
        return conn.execute(update(runs).where(and_(runs.c.id == run_id, runs.c.state == "verifying",
                                                    runs.c.claimed_by == worker_id()))
                            .values(state="pending", claimed_at=None, claimed_by=None)).rowcount == 1


def release_when_possible(engine, run_id, settings):
    """release(), retried while the database cannot take it: a claim this
    process still holds is never left for a sweep that sees it alive."""
    return persist(settings, f"run {run_id}'s release", lambda: release(engine, run_id))


def release_mine(engine):
    """On a clean stop: this process's claims go back to pending at once."""
    with engine.begin() as conn:
        return conn.execute(update(runs).where(and_(runs.c.state == "verifying",
                                                    runs.c.claimed_by == worker_id()))
                            .values(state="pending", claimed_at=None, claimed_by=None)).rowcount


def pending_ids(engine):
    with engine.connect() as conn:
        return [r.id for r in conn.execute(select(runs.c.id).where(runs.c.state == "pending").order_by(runs.c.id))]
