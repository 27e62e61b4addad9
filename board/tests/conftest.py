"""Shared fixtures: the real game as verifier, a board served by gunicorn on a
loopback port, and replays made from the golden ones."""
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
BOARD = os.path.dirname(HERE)
REPO = os.path.dirname(BOARD)
sys.path.insert(0, BOARD)
sys.path.insert(0, HERE)

GAME_DIR = os.environ.get("KELBIX_BOARD_TEST_GAME", os.path.join(REPO, "build", "game"))
GOLDEN = os.path.join(REPO, "tests", "replays")
CONTENT = ("fpg", "fnt", "wav")


def golden(name):
    with open(os.path.join(GOLDEN, name), "rb") as f:
        return f.read()


def golden_names():
    return sorted(n for n in os.listdir(GOLDEN) if n.endswith(".kbr"))


@pytest.fixture(scope="session")
def game():
    """The built game: its folder, version and the JSON it gives for each golden replay."""
    program = os.path.join(GAME_DIR, "kelbix")
    if not os.access(program, os.X_OK):
        pytest.fail(f"no game at {program}: build it (cmake --build --preset default --target kelbix "
                    f"kelbix_content_files) or set KELBIX_BOARD_TEST_GAME")
    version = subprocess.run([program, "--version"], capture_output=True, text=True, check=True).stdout.strip()
    outcomes = {}
    for name in golden_names():
        done = subprocess.run([program, "--replay", os.path.join(GOLDEN, name), "--verify", "--json"],
                              cwd=GAME_DIR, capture_output=True, timeout=120)
        if done.returncode != 0:
            pytest.fail(f"the game does not verify {name} with --json: {done.stderr.decode().strip()}")
        outcomes[name] = json.loads(done.stdout)
    return {"dir": GAME_DIR, "version": version, "outcomes": outcomes}


@pytest.fixture(scope="session")
def open_dirs():
    """Makes folders the sandbox's user (65534) can reach, as the board run
    as root needs for its verifiers: pytest's own are its user's alone."""
    made = []

    def make(prefix):
        path = tempfile.mkdtemp(prefix=f"kelbix-board-{prefix}-")
        os.chmod(path, 0o755)
        made.append(path)
        return pathlib.Path(path)
    yield make
    for path in made:
        shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="session")
def verifiers(game, open_dirs):
    """A verifiers folder holding a pinned copy of the built game under its version."""
    root = open_dirs("verifiers")
    folder = root / game["version"]
    folder.mkdir()
    shutil.copy2(os.path.join(game["dir"], "kelbix"), folder / "kelbix")
    for sub in CONTENT:
        shutil.copytree(os.path.join(game["dir"], sub), folder / sub)
    return str(root)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_answer(url, alive, read_log, timeout=30):
    """Waits until the board at url serves its front page; fails at once when alive() says it stopped."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not alive():
            raise RuntimeError(f"the board stopped at start: {read_log()}")
        try:
            urllib.request.urlopen(url + "/", timeout=2).read()
            return
        except (urllib.error.URLError, OSError):
            time.sleep(0.1)
    raise RuntimeError(f"the board did not answer: {read_log()}")


class Server:
    """kelbix-board serve in a process group of its own, on a loopback port."""

    def __init__(self, data, env):
        self.data = data
        self.env = env
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.proc = None

    def start(self):
        env = dict(os.environ, **self.env)
        self.log = open(os.path.join(self.data, "serve.log"), "ab")
        self.proc = subprocess.Popen([os.path.join(BOARD, "kelbix-board"), "serve", "--port", str(self.port),
                                      "--data", self.data], env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        wait_answer(self.url, lambda: self.proc.poll() is None, self.read_log)
        return self

    def read_log(self):
        with open(os.path.join(self.data, "serve.log"), "rb") as f:
            return f.read().decode(errors="replace")[-3000:]

    def kill(self, sig=signal.SIGKILL):
        """Kills the whole server (master and worker) at once."""
        os.killpg(self.proc.pid, sig)
        self.proc.wait(timeout=30)
        self.log.close()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.kill(signal.SIGTERM)


@pytest.fixture(scope="module")
def make_server(tmp_path_factory, verifiers):
    servers = []

    def make(data=None, **env):
        data = data or str(tmp_path_factory.mktemp("data"))
        os.makedirs(data, exist_ok=True)
        # The golden replays are a bot's, without a clock: on the boards here unless a test says otherwise.
        base = {"KELBIX_BOARD_VERIFIERS": verifiers, "KELBIX_BOARD_ADMIN_TOKEN": "", "KELBIX_BOARD_DATABASE": "",
                "KELBIX_BOARD_BROKER": "", "KELBIX_BOARD_ALLOW_NO_CLOCK": "1"}
        base.update({k: str(v) for k, v in env.items()})
        server = Server(data, base)
        servers.append(server)
        return server.start()

    yield make
    for s in servers:
        s.stop()


def http(method, url, data=None, headers=None):
    """(status, headers, body bytes) without raising on an error status."""
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def wait_final(base, run_path, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        status, _, body = http("GET", base + run_path)
        run = json.loads(body)
        if run["state"] in ("verified", "rejected", "hidden"):
            return run
        time.sleep(0.1)
    raise AssertionError(f"{run_path} still {run['state']} after {timeout} s")


def dead_claimant():
    """A claim's owner as a verifier on this host names it, of a process that has ended and left no heartbeat."""
    from kelbix_board.jobs import HOST
    gone = subprocess.Popen(["true"])
    gone.wait()
    return f"{HOST}:{gone.pid}:0123456789ab"


def abandon(engine, run_id):
    """Leaves the run verifying under a claim whose process is gone: only a sweep brings it back."""
    from sqlalchemy import update
    from kelbix_board.db import runs
    with engine.begin() as conn:
        conn.execute(update(runs).where(runs.c.id == run_id).values(
            state="verifying", attempt=1, claimed_at=runs.c.created_at, claimed_by=dead_claimant()))


def run_game(game, data, tmp_path):
    """The built game's own JSON for a replay (None when it refuses it), to compare the board with."""
    path = os.path.join(tmp_path, "check.kbr")
    with open(path, "wb") as f:
        f.write(data)
    done = subprocess.run([os.path.join(game["dir"], "kelbix"), "--replay", path, "--verify", "--json"],
                          cwd=game["dir"], capture_output=True, timeout=120)
    return json.loads(done.stdout) if done.returncode == 0 else None


def pytest_sessionfinish(session, exitstatus):
    # Everything these tests need is installed by tools/deps.sh board: a
    # skipped test hides a fault.
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    skipped = reporter.stats.get("skipped", []) if reporter else []
    if skipped and session.exitstatus == 0:
        reporter.write_line(f"{len(skipped)} test(s) skipped: the board's tests may not skip", red=True)
        session.exitstatus = 1


# Rows of the API table as they ran, printed at the end of the run.
API_ROWS = []


def pytest_terminal_summary(terminalreporter):
    if not API_ROWS:
        return
    terminalreporter.section("API table")
    terminalreporter.write_line(f"{'case':<28} {'status':>6}  {'state':<9} outcome")
    for case, status, state, outcome in API_ROWS:
        terminalreporter.write_line(f"{case:<28} {status:>6}  {state:<9} {outcome}")
