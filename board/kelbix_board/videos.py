"""Videos of verified runs: rendered in the background, kept within a budget.

The verifier that re-ran a run renders it again to a video (`--video`), in
the same sandbox and limits as its verification, on a pool or a queue of its
own, so a busy renderer never delays a verdict. The videos table says which
videos exist; their files are <data>/videos/<run>.webm with a still beside
each (<run>.png, the picture at the end of the run's best game). Over the
budget the least watched go first, but never the video of a run in a top
ten.
"""
import logging
import os
import shutil
import tempfile
from datetime import timedelta

from sqlalchemy import and_, delete, func, insert, or_, select, update
from sqlalchemy.exc import IntegrityError

from . import sandbox, store, verifiers
from .db import games, now, replays, runs, videos

log = logging.getLogger("kelbix_board.videos")

FORMAT = "webm"
TOP = 10


def folder(settings):
    return os.path.join(os.path.abspath(settings.data), "videos")


def video_path(settings, run_id):
    return os.path.join(folder(settings), f"{int(run_id)}.{FORMAT}")


def poster_path(settings, run_id):
    return os.path.join(folder(settings), f"{int(run_id)}.png")


def _remove_files(settings, run_id):
    for path in (video_path(settings, run_id), poster_path(settings, run_id)):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


def _claim(engine, run_id, settings, again):
    """True when this process may render the run now: it is verified and
    shown, and has no video being rendered by someone alive (again: not even
    a finished one)."""
    stale = now() - timedelta(seconds=settings.render_stale_seconds)
    with engine.begin() as conn:
        run = conn.execute(select(runs.c.state, runs.c.hidden).where(runs.c.id == run_id)).first()
        if run is None or run.state != "verified" or run.hidden:
            return False
        free = or_(videos.c.state == "failed", and_(videos.c.state == "rendering", videos.c.claimed_at < stale))
        if again:
            free = or_(free, videos.c.state.in_(("ready", "evicted")))
        taken = conn.execute(update(videos).where(and_(videos.c.run_id == run_id, free))
                             .values(state="rendering", claimed_at=now(), reason=None)).rowcount
        if taken:
            return True
    try:
        with engine.begin() as conn:
            conn.execute(insert(videos).values(run_id=run_id, state="rendering", claimed_at=now(), views=0, bytes=0))
        return True
    except IntegrityError:
        return False


def _poster_frame(engine, run_id):
    """The frame of the run's best score: the end of its best game, or the
    middle of a run with no game."""
    with engine.connect() as conn:
        best = conn.execute(select(games.c.end_frame).where(games.c.run_id == run_id)
                            .order_by(games.c.score.desc(), games.c.idx).limit(1)).scalar()
        frames = conn.execute(select(runs.c.frames).where(runs.c.id == run_id)).scalar() or 2
    return max(1, min(best if best is not None else frames // 2, frames - 1))


def render(engine, run_id, settings, again=False):
    """Renders one run's video; returns "ready", "failed" or None (not ours to do)."""
    if not _claim(engine, run_id, settings, again):
        return None
    with engine.connect() as conn:
        run = conn.execute(select(runs.c.program, runs.c.header_frames, replays.c.bytes)
                           .select_from(runs.join(replays, runs.c.sha256 == replays.c.sha256))
                           .where(runs.c.id == run_id)).first()
    where = verifiers.folder_for(settings, run.program)
    if where is None:
        return _fail(engine, run_id, f"version {run.program} is not installed here")
    os.makedirs(folder(settings), exist_ok=True)
    # A folder of its own where the sandbox's user can reach it (the data
    # folder may be the board's alone); the files are moved in afterwards.
    out = tempfile.mkdtemp(prefix="kelbix-render-")
    try:
        if os.geteuid() == 0:
            # The renderer runs as nobody: the folder is its to write.
            os.chown(out, int(sandbox.NOBODY), int(sandbox.NOBODY))
        args = ["--replay", "/replay/run.kbr", "--video", "{out}/run." + FORMAT,
                "--video-poster", str(_poster_frame(engine, run_id))]
        result = sandbox.run(settings, where, run.bytes, run.header_frames, args=args, out_dir=out,
                             time_factor=settings.render_cpu_factor, file_mib=settings.render_file_mib)
        log.info("run %s video: %s %s", run_id, result.kind, result.detail)
        made, still = os.path.join(out, "run." + FORMAT), os.path.join(out, "run.png")
        if result.kind != "ok" or not os.path.isfile(made) or not os.path.isfile(still):
            return _fail(engine, run_id, result.reason or "the renderer made no video")
        size = os.path.getsize(made) + os.path.getsize(still)
        # The still first: a video in place always has its poster.
        for source, target in ((still, poster_path(settings, run_id)), (made, video_path(settings, run_id))):
            part = target + ".part"
            shutil.copyfile(source, part)
            os.replace(part, target)
    finally:
        shutil.rmtree(out, ignore_errors=True)
    with engine.begin() as conn:
        conn.execute(update(videos).where(videos.c.run_id == run_id)
                     .values(state="ready", bytes=size, rendered_at=now(), claimed_at=None))
    evict(engine, settings)
    return "ready"


def _fail(engine, run_id, reason):
    log.warning("run %s: no video: %s", run_id, reason)
    with engine.begin() as conn:
        conn.execute(update(videos).where(videos.c.run_id == run_id)
                     .values(state="failed", reason=reason[:300], claimed_at=None))
    return "failed"


def kept(engine, settings):
    """The runs whose videos stay whatever the budget: each period's top ten."""
    return {row["run_id"] for period in store.PERIODS
            for row in store.board(engine, settings, period, page=1, per_page=TOP).rows}


def evict(engine, settings):
    """Removes the least watched videos until the rest fit the budget; returns the runs evicted."""
    budget = settings.video_budget_mib << 20
    with engine.connect() as conn:
        rows = conn.execute(select(videos.c.run_id, videos.c.bytes).where(videos.c.state == "ready")
                            .order_by(videos.c.views, func.coalesce(videos.c.last_viewed, videos.c.rendered_at),
                                      videos.c.run_id)).all()
    total = sum(r.bytes for r in rows)
    if total <= budget:
        return []
    keep = kept(engine, settings)
    gone = []
    for row in rows:
        if total <= budget:
            break
        if row.run_id in keep:
            continue
        with engine.begin() as conn:
            if conn.execute(update(videos).where(and_(videos.c.run_id == row.run_id, videos.c.state == "ready"))
                            .values(state="evicted", bytes=0)).rowcount != 1:
                continue
        _remove_files(settings, row.run_id)
        total -= row.bytes
        gone.append(row.run_id)
    if gone:
        log.info("videos of runs %s removed to keep within %s MiB", gone, settings.video_budget_mib)
    return gone


def ready(engine, run_id):
    """The run's video row when its video can be watched, else None."""
    with engine.connect() as conn:
        return conn.execute(select(videos).join(runs, runs.c.id == videos.c.run_id)
                            .where(and_(videos.c.run_id == run_id, videos.c.state == "ready",
                                        runs.c.hidden.is_(False)))).first()


def row(engine, run_id):
    with engine.connect() as conn:
        return conn.execute(select(videos).where(videos.c.run_id == run_id)).first()


def watched(engine, run_id):
    with engine.begin() as conn:
        conn.execute(update(videos).where(videos.c.run_id == run_id)
                     .values(views=videos.c.views + 1, last_viewed=now()))


def unrendered_ids(engine):
    """Verified, shown runs with no video and none failed or evicted: what a start queues."""
    with engine.connect() as conn:
        return [r.id for r in conn.execute(
            select(runs.c.id).outerjoin(videos, videos.c.run_id == runs.c.id)
            .where(and_(runs.c.state == "verified", runs.c.hidden.is_(False),
                        or_(videos.c.run_id.is_(None), videos.c.state == "rendering")))
            .order_by(runs.c.id))]


def forget(engine, settings, run_id):
    """A hidden run's video goes at once."""
    with engine.begin() as conn:
        conn.execute(delete(videos).where(videos.c.run_id == run_id))
    _remove_files(settings, run_id)
