"""Verification through a Celery queue on Redis, for boards beyond one machine.

The run's row stays the truth; a message only says "look at run N". So a
message may be lost (a broker restarted without its data) or delivered twice
(a worker lost mid-task) without harm: the sweeper sends again what waits too
long, and verify_run's conditional claim lets one delivery through.

Delivery: late acknowledgement and one message at a time per worker process,
so a worker that dies takes no queued message with it; a hard time limit per
verification, derived from the run's frame count like the sandbox's own; and
a broker visibility timeout well above the longest such limit, so a slow
verification is never handed to a second worker while the first still runs.
"""
import logging
import threading
from datetime import timedelta

from celery import Celery, bootsteps
from sqlalchemy import and_, or_, select, update
from sqlalchemy.exc import DBAPIError

from . import jobs, videos
from .db import make_engine, now, runs
from .settings import from_env

log = logging.getLogger("kelbix_board.queue")

TASK = "kelbix_board.verify"
RENDER_TASK = "kelbix_board.render"
QUEUES = {"verify": "kelbix_board", "render": "kelbix_board_render"}
# Beyond the verifier's own wall limit: claiming, writing the verdict, a slow database.
TASK_MARGIN = 60
TICK = 0.02


def time_limit(settings, header_frames):
    """The hard limit for one task: the sandbox's wall limit for this run, and a margin."""
    return int(settings.wall_seconds(header_frames or 0)) + TASK_MARGIN


def longest_limit(settings):
    # The header's frame count is bounded by the replay's size (a frame is at least a byte).
    return time_limit(settings, settings.max_replay_bytes)


def make_celery(settings):
    app = Celery("kelbix_board", broker=settings.broker, set_as_current=False)
    app.conf.update(
        task_acks_late=True,
        # A worker process killed mid-task gives its message back instead of acknowledging it.
        task_reject_on_worker_lost=True,
        worker_prefetch_multiplier=1,
        worker_concurrency=1,
        task_ignore_result=True,
        task_serializer="json",
        accept_content=["json"],
        task_default_queue="kelbix_board",
        broker_transport_options={
            "visibility_timeout": 2 * longest_limit(settings) + 3600,
            "socket_connect_timeout": 3,
            "socket_timeout": 10,
        },
        # Sending happens in a web request: fail fast, the sweeper sends again later.
        task_publish_retry_policy={"max_retries": 2, "interval_start": 0, "interval_step": 0.2,
                                   "interval_max": 0.5},
        broker_connection_retry=True,
        broker_connection_max_retries=None,
        worker_hijack_root_logger=False,
        worker_send_task_events=False,
    )
    app.conf.task_time_limit = longest_limit(settings)
    return app


class QueueDispatcher:
    """Sends runs to the queue, and sweeps in the background: in each web process and each worker."""

    def __init__(self, engine, settings, celery=None):
        self.engine = engine
        self.settings = settings
        self.celery = celery or make_celery(settings)
        self.stopping = threading.Event()
        self.thread = None

    def start(self):
        self.thread = threading.Thread(target=self._sweep_loop, name="sweeper", daemon=True)
        self.thread.start()
        return self

    def submit(self, run_id):
        """Sends the run; a broker that is down only delays it (the sweeper sends it again)."""
        try:
            with self.engine.connect() as conn:
                frames = conn.execute(select(runs.c.header_frames).where(runs.c.id == run_id)).scalar()
            limit = time_limit(self.settings, frames)
            self.celery.send_task(TASK, args=[run_id], time_limit=limit, soft_time_limit=limit - 10)
            with self.engine.begin() as conn:
                conn.execute(update(runs).where(runs.c.id == run_id).values(queued_at=now()))
            return True
        except Exception as e:
            log.warning("run %s not sent to the queue now (%s); the sweeper sends it later", run_id, e)
            return False

    def render(self, run_id):
        """Sends a verified run to the render queue; one lost is rendered at the next start of a worker."""
        try:
            with self.engine.connect() as conn:
                frames = conn.execute(select(runs.c.header_frames).where(runs.c.id == run_id)).scalar()
            limit = int(time_limit(self.settings, frames) * self.settings.render_cpu_factor)
            self.celery.send_task(RENDER_TASK, args=[run_id], queue=QUEUES["render"], time_limit=limit,
                                  soft_time_limit=limit - 10)
            return True
        except Exception as e:
            log.warning("run %s not sent to the render queue (%s)", run_id, e)
            return False

    def sweep(self):
        """One pass: abandoned claims back to pending, and every run waiting unsent sent again."""
        back = jobs.sweep(self.engine, self.settings) + sweep_expired(self.engine, self.settings)
        if back:
            log.info("runs %s were left verifying; pending again", sorted(set(back)))
        resend = waiting(self.engine, self.settings)
        for run_id in resend:
            if self.stopping.is_set():
                break
            self.submit(run_id)
        return back, resend

    def _sweep_loop(self):
        while not self.stopping.wait(self.settings.sweep_every):
            try:
                self.sweep()
            except Exception as e:
                # A database or broker that is down: the next pass tries again.
                log.warning("sweep failed: %s", e)

    def stop(self, wait=False):
        self.stopping.set()
        if wait and self.thread:
            self.thread.join(10)


def sweep_expired(engine, settings):
    """Claims older than their own task's hard limit: the task was stopped, its worker is gone."""
    moment = now()

    def expired(row):
        limit = time_limit(settings, row.header_frames) + settings.sweep_every
        return row.claimed_at is None or row.claimed_at <= moment - timedelta(seconds=limit)

    return jobs.sweep_claims(engine, expired)


def waiting(engine, settings):
    """Pending runs never sent, or sent longer ago than a verification may wait in the queue."""
    before = now() - timedelta(seconds=settings.resend_after)
    with engine.connect() as conn:
        return [r.id for r in conn.execute(
            select(runs.c.id).where(and_(
                runs.c.state == "pending",
                or_(runs.c.queued_at < before,
                    and_(runs.c.queued_at.is_(None), runs.c.created_at < before))))
            .order_by(runs.c.id))]


def make_dispatcher(settings, engine=None):
    return QueueDispatcher(engine or make_engine(settings), settings)


# -- the worker's side

_worker = {}


def _engine(settings):
    # One engine per worker process, made after the fork.
    if "engine" not in _worker:
        _worker["engine"] = make_engine(settings)
    return _worker["engine"]


class _Ticker(bootsteps.StartStopStep):
    """Wakes the worker's event loop often. With one message at a time, the
    loop asks the broker for the next one only on a tick after the last is
    acknowledged; left alone it may sleep a second first."""

    requires = {"celery.worker.components:Hub"}

    def start(self, worker):
        if worker.hub is not None:
            worker.hub.call_repeatedly(TICK, _nothing)


def _nothing():
    pass


def make_worker_app(settings):
    app = make_celery(settings)
    app.steps["worker"].add(_Ticker)

    class _Sweeper(bootsteps.StartStopStep):
        """The web tier's sweep, in the worker's main process too: runs left
        verifying by a lost worker, and runs a broker lost, come back even
        while no web process runs."""

        requires = {"celery.worker.components:Pool"}

        def start(self, worker):
            # No pooled connections: the pool forks its children from this process.
            self.dispatcher = QueueDispatcher(make_engine(settings, pooled=False), settings, app).start()

        def stop(self, worker):
            self.dispatcher.stop()

    app.steps["worker"].add(_Sweeper)

    @app.task(name=TASK, bind=True, acks_late=True, max_retries=None)
    def verify(task, run_id):
        engine = _engine(settings)
        try:
            # One task at a time per process: a claim this process still holds
            # is from a task cut short (its database went away); free it first.
            jobs.release_mine(engine)
            state = jobs.verify_run(engine, run_id, settings)
        except DBAPIError as e:
            # The database is away: the row is unchanged or ours; try again soon.
            log.warning("run %s: database unavailable (%s); again shortly", run_id, e.__class__.__name__)
            raise task.retry(countdown=min(2 ** min(task.request.retries, 5), 30), exc=e)
        if state == "pending":
            # The verifier failed and gets one more go: a fresh message, so a
            # worker lost meanwhile does not take it along.
            QueueDispatcher(engine, settings, app).submit(run_id)
        elif state == "verified" and settings.videos:
            QueueDispatcher(engine, settings, app).render(run_id)
        return state

    @app.task(name=RENDER_TASK, bind=True, acks_late=True, max_retries=None)
    def render(task, run_id):
        engine = _engine(settings)
        try:
            return videos.render(engine, run_id, settings)
        except DBAPIError as e:
            log.warning("run %s: database unavailable (%s); rendering again shortly", run_id, e.__class__.__name__)
            raise task.retry(countdown=min(2 ** min(task.request.retries, 5), 30), exc=e)

    return app


def worker_main(name=None, loglevel="INFO", settings=None):
    settings = settings or from_env()
    if not settings.broker:
        raise SystemExit("kelbix-board worker: set KELBIX_BOARD_BROKER (for example redis://127.0.0.1:6379/0)")
    app = make_worker_app(settings)
    argv = ["worker", f"--loglevel={loglevel}", "--concurrency=1", "--pool=prefork", "--without-gossip",
            "--without-mingle", "-O", "fair", "-Q", ",".join(QUEUES[q] for q in settings.worker_queues.split(","))]
    if name:
        argv += ["--hostname", name]
    app.worker_main(argv)
