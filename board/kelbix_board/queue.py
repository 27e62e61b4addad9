"""Verification through a Celery queue on Redis, for boards beyond one machine.

The run's row stays the truth; a message only says "look at run N". So a
message may be lost (a broker restarted without its data) or delivered twice
(a worker lost mid-task) without harm: the sweeper compares the pending rows
with the messages the broker holds and sends again, at once, what it lacks;
verify_run's conditional claim lets one delivery through.

Delivery: late acknowledgement and one message at a time per worker process,
so a worker that dies takes no queued message with it; a hard time limit per
verification, derived from the run's frame count like the sandbox's own; and
a broker visibility timeout well above the longest such limit, so a slow
verification is never handed to a second worker while the first still runs.
"""
import base64
import json
import logging
import os
import signal
import sys
import threading
import time
from datetime import timedelta

from celery import Celery, bootsteps
from celery.signals import task_received, worker_process_init, worker_process_shutdown
from sqlalchemy import and_, or_, select, update
from sqlalchemy.exc import DBAPIError

from . import jobs
from .db import describe_fault, make_engine, now, runs
from .settings import from_env

log = logging.getLogger("kelbix_board.queue")

TASK = "kelbix_board.verify"
QUEUE = "kelbix_board"
# Beyond the verifier's own wall limit: claiming, writing the verdict, a slow database.
TASK_MARGIN = 60
TICK = 0.02
EXIT_HOST = 78   # sysexits' "configuration error"
# A run just stored or sent may not be in the broker yet: it is not missing.
SEND_GRACE = 2.0


def time_limit(settings, header_frames):
    """The hard limit for one task: the sandbox's wall limit for this run, a margin, and the
    time a verdict is held while the database cannot take it."""
    return int(settings.wall_seconds(header_frames or 0) + settings.write_patience) + TASK_MARGIN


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
        task_default_queue=QUEUE,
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

    def sweep(self):
        """One pass: abandoned claims back to pending, and every pending run the broker lacks sent again."""
        back = jobs.sweep(self.engine, self.settings)
        if back:
            log.info("runs %s were left verifying; pending again", sorted(set(back)))
        # The rows first: a run sent after this read is not taken for lost.
        candidates = waiting(self.engine, self.settings)
        inside = held(self.celery) if candidates.pending else set()
        resend = sorted({r for r in candidates.pending if r not in inside} | set(candidates.overdue))
        if resend:
            log.info("runs %s are pending and not in the queue; sent again", resend)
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


class Waiting:
    def __init__(self, pending, overdue):
        self.pending = pending    # pending a while: sent again if the broker lacks them
        self.overdue = overdue    # pending longer than resend_after: sent again anyway


def waiting(engine, settings):
    """Pending runs older than a send takes, and those waiting longer than resend_after."""
    moment = now()
    grace = moment - timedelta(seconds=SEND_GRACE)
    before = moment - timedelta(seconds=settings.resend_after)
    # Not by when it was last sent: a sender whose messages are lost (a broker
    # that lost its queue's binding drops them) would keep that fresh forever.
    with engine.connect() as conn:
        rows = conn.execute(select(runs.c.id, runs.c.created_at, runs.c.queued_at)
                            .where(and_(runs.c.state == "pending", runs.c.created_at < grace)).order_by(runs.c.id)).all()
    return Waiting([r.id for r in rows],
                   [r.id for r in rows if (r.queued_at or r.created_at) < before])


def held(celery):
    """The runs the queue holds a message for. Only the queue: a message delivered
    to a worker that died stays "unacknowledged" for hours, and one delivered to
    a live worker is claimed within moments, so sending it again costs nothing.
    When the broker cannot be read it holds everything: nothing is sent to it."""
    try:
        with celery.connection_for_read() as conn:
            channel = conn.default_channel
            # A Redis restarted without its data has lost the queue's binding
            # too, and drops what is sent until someone declares it again.
            celery.amqp.queues[QUEUE].bind(channel).declare()
            raw = channel.client.lrange(QUEUE, 0, -1)
    except Exception as e:
        log.warning("the queue cannot be read now (%s); nothing is sent again", e)
        return _Everything()
    found = set()
    for item in raw:
        try:
            message = json.loads(item)
            body = message["body"]
            if message.get("properties", {}).get("body_encoding") == "base64":
                body = base64.b64decode(body)
            found.add(int(json.loads(body)[0][0]))
        except (ValueError, KeyError, IndexError, TypeError):
            continue
    return found


class _Everything:
    def __contains__(self, _):
        return True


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
    _worker["settings"] = settings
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
            self.stopping = threading.Event()
            threading.Thread(target=self._watch, name="stall-watch", daemon=True).start()

        def stop(self, worker):
            self.stopping.set()
            self.dispatcher.stop()

        def _watch(self):
            """A consumer that stops taking messages while the queue holds some
            (it happens after Redis restarts) is started afresh: the worker
            re-executes itself, as on SIGHUP, once it is idle."""
            from celery.worker import state
            stall = 3 * settings.sweep_every + 5
            while not self.stopping.wait(settings.sweep_every):
                if state.active_requests or state.reserved_requests:
                    continue
                if time.monotonic() - _worker.get("received", 0) < stall:
                    continue
                try:
                    with app.connection_for_read() as conn:
                        waiting_messages = conn.default_channel.client.llen(QUEUE)
                except Exception:
                    continue
                if waiting_messages:
                    log.warning("%s messages wait in the queue and this worker takes none; it starts afresh",
                                waiting_messages)
                    os.kill(os.getpid(), signal.SIGHUP)
                    return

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
            # The database is away or full: the row is unchanged or ours. Ours
            # goes back once the database takes it, so no live worker keeps it.
            log.warning("run %s: %s; again shortly", run_id, describe_fault(e))
            try:
                jobs.release_when_possible(engine, run_id, settings)
            except DBAPIError:
                pass
            raise task.retry(countdown=min(2 ** min(task.request.retries, 5), 30), exc=e)
        if state == "pending":
            # The verifier failed and gets one more go: a fresh message, so a
            # worker lost meanwhile does not take it along.
            QueueDispatcher(engine, settings, app).submit(run_id)
        return state

    return app


@task_received.connect
def _received(**_):
    _worker["received"] = time.monotonic()


@worker_process_init.connect
def _announce(**_):
    # The versions this process verifies count for the board as soon as it can take a run.
    if "settings" in _worker:
        try:
            jobs.beat(_engine(_worker["settings"]), _worker["settings"])
        except Exception as e:
            log.warning("not registered yet (%s); registered at the first claim", describe_fault(e))


@worker_process_shutdown.connect
def _retire(**_):
    # A pool process that stops cleanly hands its claims back and stops counting as a verifier.
    if "engine" in _worker:
        try:
            jobs.retire(_worker["engine"])
        except Exception as e:
            log.warning("claims not handed back at stop: %s", describe_fault(e))


def worker_main(name=None, loglevel="INFO", settings=None):
    settings = settings or from_env()
    if not settings.broker:
        raise SystemExit("kelbix-board worker: set KELBIX_BOARD_BROKER (for example redis://127.0.0.1:6379/0)")
    from .hostcheck import BEHIND, problems
    found = problems(settings)
    if found == [BEHIND]:
        # A worker that starts before the web tier has migrated waits for it.
        log.warning("%s; waiting for it", BEHIND)
        while found == [BEHIND]:
            time.sleep(2)
            found = problems(settings)
    if found:
        print("kelbix-board worker: this host cannot verify:\n  " + "\n  ".join(found), file=sys.stderr, flush=True)
        # Not a failure a restart mends: the unit does not restart on it.
        raise SystemExit(EXIT_HOST)
    app = make_worker_app(settings)
    _worker["received"] = time.monotonic()
    if sys.argv and sys.argv[0].endswith("__main__.py"):
        # A restart re-executes sys.argv: as a module, so the package's imports hold.
        sys.argv = ["-m", "kelbix_board"] + sys.argv[1:]
    argv = ["worker", f"--loglevel={loglevel}", "--concurrency=1", "--pool=prefork", "--without-gossip",
            "--without-mingle", "-O", "fair", "-Q", "kelbix_board"]
    if name:
        argv += ["--hostname", name]
    app.worker_main(argv)
