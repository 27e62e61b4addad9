"""The board on PostgreSQL with queue workers on Redis, as fixtures.

A test module that imports `make_server` (and `postgres`) from here gets, in
place of the embedded board, a board whose data folder stands for its own
PostgreSQL database and Redis, with `kelbix-board serve` as the web tier and
one queue worker beside it. Same calls, same answers expected: a module that
imports another module's tests runs them against this setup too.
"""
import os
import signal
from pathlib import Path

import pytest

import services
from conftest import wait_answer

BOARD = Path(__file__).resolve().parent.parent


@pytest.fixture(scope="session")
def postgres():
    server = services.Postgres().start()
    yield server
    server.cleanup()


class Backing:
    """What a data folder stands for here: a database, a Redis and the workers on them."""

    def __init__(self, postgres, root):
        self.database = postgres.create_database()
        self.redis = services.Redis(root=root / "redis").start()
        self.workers = []

    def start_workers(self, env, log_dir, count=1):
        while len([w for w in self.workers if w.alive()]) < count:
            n = len(self.workers) + 1
            self.workers.append(services.Process(
                f"worker{n}", [services.PYTHON, "-m", "kelbix_board", "worker", "--name", f"w{n}@%h"],
                env=env, cwd=BOARD, log=Path(log_dir) / f"worker{n}.log").start())

    def stop(self):
        for w in self.workers:
            w.stop(timeout=10)
        self.redis.cleanup()


class QueuedServer:
    """`kelbix-board serve` on a database and a broker, with its workers."""

    def __init__(self, data, env, backing):
        self.data = data
        self.env = env
        self.backing = backing
        self.port = services.free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.web = None

    def start(self):
        self.backing.start_workers(self.env, self.data)
        self.web = services.Process(
            "serve", [str(BOARD / "kelbix-board"), "serve", "--port", self.port, "--data", self.data],
            env=self.env, log=Path(self.data) / "serve.log").start()
        wait_answer(self.url, self.web.alive, self.read_log)
        return self

    def read_log(self):
        parts = [self.web.log()[-3000:] if self.web else ""]
        parts += [f"--- {w.name}\n{w.log()[-2000:]}" for w in self.backing.workers]
        return "\n".join(parts)

    def kill(self, sig=signal.SIGKILL):
        """Kills the web tier; the workers, on other machines in a real board, go on."""
        self.web.kill_group(sig)
        self.web.stop()

    def stop(self):
        if self.web:
            self.web.stop()


@pytest.fixture(scope="module")
def make_server(tmp_path_factory, verifiers, postgres):
    servers, backings = [], {}
    root = tmp_path_factory.mktemp("queued")

    def make(data=None, **env):
        data = data or str(root / f"data{len(servers)}")
        os.makedirs(data, exist_ok=True)
        if data not in backings:
            backings[data] = Backing(postgres, Path(data))
        backing = backings[data]
        base = {"KELBIX_BOARD_VERIFIERS": verifiers, "KELBIX_BOARD_ADMIN_TOKEN": "",
                "KELBIX_BOARD_DATABASE": backing.database, "KELBIX_BOARD_BROKER": backing.redis.url,
                "KELBIX_BOARD_SWEEP_EVERY": "0.5", "KELBIX_BOARD_RESEND_AFTER": "5",
                "KELBIX_BOARD_ALLOW_NO_CLOCK": "1"}
        base.update({k: str(v) for k, v in env.items()})
        server = QueuedServer(data, dict(os.environ, **base), backing)
        servers.append(server)
        return server.start()

    yield make
    for s in servers:
        s.stop()
    for b in backings.values():
        b.stop()
