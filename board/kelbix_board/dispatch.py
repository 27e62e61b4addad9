"""Hands runs to verifiers.

Without a broker the verifiers are a pool of threads in the web process, each
driving one sandboxed verifier process, as many as the cores. The database
holds every run, so the pool keeps nothing of its own: on start it sweeps
abandoned claims and queues every pending run, and a run it never got to is
still pending for the next start.
"""
import logging
import threading
from concurrent.futures import ThreadPoolExecutor

from . import jobs

log = logging.getLogger("kelbix_board.dispatch")


class PoolDispatcher:
    def __init__(self, engine, settings):
        self.engine = engine
        self.settings = settings
        self.pool = ThreadPoolExecutor(max_workers=settings.workers, thread_name_prefix="verifier")
        self.lock = threading.Lock()
        self.queued = set()
        self.stopped = False

    def start(self):
        back = jobs.sweep(self.engine, self.settings)
        if back:
            log.info("runs %s were left verifying; pending again", back)
        for run_id in jobs.pending_ids(self.engine):
            self.submit(run_id)
        return self

    def submit(self, run_id):
        with self.lock:
            if self.stopped or run_id in self.queued:
                return
            self.queued.add(run_id)
        self.pool.submit(self._work, run_id)

    def _work(self, run_id):
        with self.lock:
            self.queued.discard(run_id)
        try:
            state = jobs.verify_run(self.engine, run_id, self.settings)
        except Exception:
            # The row stays as it was; the next start's sweep takes it up again.
            log.exception("run %s: verification failed", run_id)
            return
        if state == "pending":
            self.submit(run_id)

    def stop(self, wait=False):
        with self.lock:
            self.stopped = True
        self.pool.shutdown(wait=wait, cancel_futures=True)
        jobs.release_mine(self.engine)


def make_dispatcher(settings, engine=None):
    """The dispatcher the settings ask for; a queue when a broker is set."""
    if settings.broker:
        from . import queue  # only with a broker: the queue's packages are then installed
        return queue.make_dispatcher(settings, engine)
    if engine is None:
        from .db import make_engine
        engine = make_engine(settings)
    return PoolDispatcher(engine, settings)
