"""One verification, start to verdict; and the sweep of abandoned claims.

verify_run is the whole job, used by the in-process pool and by a queue
worker alike. Every state change is a conditional UPDATE on the run's row,
so a run is claimed by one verifier at a time and its verdict written once.
"""
import json
import logging
import os
import socket
from datetime import timedelta

from sqlalchemy import and_, select, update
from sqlalchemy.exc import IntegrityError

from . import outcome, sandbox, store, verifiers
from .db import games, now, replays, runs
from .settings import from_env

log = logging.getLogger("kelbix_board.jobs")

HOST = socket.gethostname()[:64]


def worker_id():
    return f"{HOST}:{os.getpid()}"


def _claim(engine, run_id, settings):
    """The run's row after moving it pending -> verifying, or None if someone else has it."""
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


def _reject(engine, run_id, attempt, reason):
    return _finish(engine, run_id, attempt, {"state": "rejected", "reason": reason})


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
    "pending" (to be tried again) or None (not ours to do)."""
    if settings is None:
        settings = from_env()
    run = _claim(engine, run_id, settings)
    if run is None:
        return None
    attempt = run.attempt
    if attempt > settings.verify_attempts + 1:
        # Claimed and abandoned again and again (a verifier that takes its host down).
        _reject(engine, run_id, attempt, "the verifier never finished this replay")
        return "rejected"
    folder = verifiers.folder_for(settings, run.program)
    if folder is None:
        _reject(engine, run_id, attempt, f"version {run.program} is not verified here")
        return "rejected"
    result = sandbox.run(settings, folder, run.bytes, run.header_frames)
    log.info("run %s attempt %s: %s %s", run_id, attempt, result.kind, result.detail)
    if result.kind == "refused":
        _reject(engine, run_id, attempt, result.reason)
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
                _reject(engine, run_id, attempt, mismatch)
                return "rejected"
            return record(engine, run_id, attempt, found, settings)
    # The verifier failed, not the replay: once more, then the player hears why.
    if attempt < settings.verify_attempts:
        return "pending" if give_back(engine, run_id, attempt) else None
    _reject(engine, run_id, attempt, reason)
    return "rejected"


def _pid_alive(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            # A killed process nobody has reaped yet still has an entry: state Z.
            return f.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except (OSError, IndexError):
        return False


def sweep(engine, settings):
    """Puts runs whose verifier is gone back to pending; returns their ids.

    A claim is gone when it is older than the longest verification the limits
    allow, or when it was made on this host by a process that no longer runs.
    """
    limit = now() - timedelta(seconds=settings.stale_seconds)

    def gone(row):
        host, _, pid = (row.claimed_by or "").rpartition(":")
        dead = host == HOST and pid.isdigit() and not _pid_alive(int(pid))
        return dead or row.claimed_at is None or row.claimed_at < limit

    return sweep_claims(engine, gone)


def sweep_claims(engine, gone):
    """Every run left verifying whose claim gone(row) judges abandoned goes back to pending; returns their ids."""
    with engine.connect() as conn:
        rows = conn.execute(select(runs.c.id, runs.c.attempt, runs.c.claimed_at, runs.c.claimed_by,
                                   runs.c.header_frames).where(runs.c.state == "verifying")).all()
    # One transaction per run: a claim that moves on meanwhile is left alone.
    return [row.id for row in rows if gone(row) and give_back(engine, row.id, row.attempt)]


def release(engine, run_id):
    """Gives back this process's claim on a run whose verification broke off."""
    with engine.begin() as conn:
        return conn.execute(update(runs).where(and_(runs.c.id == run_id, runs.c.state == "verifying",
                                                    runs.c.claimed_by == worker_id()))
                            .values(state="pending", claimed_at=None, claimed_by=None)).rowcount == 1


def release_mine(engine):
    """On a clean stop: this process's claims go back to pending at once."""
    with engine.begin() as conn:
        return conn.execute(update(runs).where(and_(runs.c.state == "verifying",
                                                    runs.c.claimed_by == worker_id()))
                            .values(state="pending", claimed_at=None, claimed_by=None)).rowcount


def pending_ids(engine):
    with engine.connect() as conn:
        return [r.id for r in conn.execute(select(runs.c.id).where(runs.c.state == "pending").order_by(runs.c.id))]
