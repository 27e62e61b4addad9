"""Hands runs to verifiers.

Without a broker the verifiers are a pool of threads in the web process, each
driving one sandboxed verifier process, as many as the cores. The database
holds every run, so the pool keeps nothing of its own: on start it sweeps
abandoned claims and queues every pending run, and a run it never got to is
still pending for the next start. While it runs it sweeps every
settings.sweep_every seconds, as the queued setup does.
"""
import logging
import threading
from concurrent.futures import ThreadPoolExecutor

from . import jobs, videos

log = logging.getLogger("kelbix_board.dispatch")
RETRY_AFTER = 5.0


class RenderPool:
    """Videos of verified runs, rendered by threads of their own: a verdict
    never waits behind a video."""

    def __init__(self, engine, settings):
        self.engine = engine
        self.settings = settings
        self.pool = ThreadPoolExecutor(max_workers=max(1, settings.render_workers), thread_name_prefix="renderer")
        self.lock = threading.Lock()
        self.queued = set()
        self.stopped = False

    def start(self):
        for run_id in videos.unrendered_ids(self.engine):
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
            videos.render(self.engine, run_id, self.settings)
        except Exception:
            log.exception("run %s: rendering broke off; the next start tries again", run_id)

    def stop(self, wait=False):
        with self.lock:
            self.stopped = True
        self.pool.shutdown(wait=wait, cancel_futures=True)


class PoolDispatcher:
    def __init__(self, engine, settings):
        self.engine = engine
        self.settings = settings
        self.renders = RenderPool(engine, settings) if settings.videos else None
        self.pool = ThreadPoolExecutor(max_workers=settings.workers, thread_name_prefix="verifier")
        self.lock = threading.Lock()
        self.queued = set()
        self.stopped = False
        self.stopping = threading.Event()

    def start(self):
        self.sweep()
        for run_id in jobs.pending_ids(self.engine):
            self.submit(run_id)
        if self.renders:
            self.renders.start()
        self.sweeper = threading.Thread(target=self._sweep_now_and_then, name="sweeper", daemon=True)
        self.sweeper.start()
        return self

    def sweep(self):
        back = jobs.sweep(self.engine, self.settings)
        if back:
            log.info("runs %s were left verifying; pending again", back)
        return back

    def _sweep_now_and_then(self):
        while not self.stopping.wait(self.settings.sweep_every):
            try:
                for run_id in self.sweep():
                    self.submit(run_id)
            except Exception:
                log.exception("sweep failed; trying again later")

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
            # A database hiccup: the claim goes back and the run is tried later.
            log.exception("run %s: verification broke off; trying again in %s s", run_id, RETRY_AFTER)
            try:
                jobs.release(self.engine, run_id)
            except Exception:
                log.exception("run %s: left to the sweep", run_id)
            if not self.stopping.wait(RETRY_AFTER):
                self.submit(run_id)
            return
        if state == "pending":
            self.submit(run_id)
        elif state == "verified" and self.renders:
            self.renders.submit(run_id)

    def stop(self, wait=False):
        if self.renders:
            self.renders.stop(wait)
        with self.lock:
            self.stopped = True
        self.stopping.set()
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
