"""Verifiers that misbehave are stopped, and their run rejected with a reason."""
import os
import re
import shutil
import socket
import threading
import time

import pytest

import kbr
from conftest import HERE, golden
from kelbix_board import jobs, migrate, store, verifiers
from kelbix_board.db import make_engine
from kelbix_board.settings import from_env

REPLAY = golden("title.kbr")
PROGRAM = REPLAY[21:21 + REPLAY[19]].decode()


@pytest.fixture
def board(tmp_path, open_dirs):
    """A database and a verifiers folder whose only program is a stand-in."""
    root = open_dirs("standins")
    settings = from_env(data=str(tmp_path / "data"), verifiers=str(root), verify_cpu_base=3.0,
                        verify_cpu_per_kframe=0.0, verify_wall_factor=5.0, verify_memory_mib=256)
    migrate.upgrade(settings)
    folder = root / PROGRAM
    folder.mkdir(parents=True)

    def install(standin, target=""):
        shutil.copy2(os.path.join(HERE, "standins", standin), folder / "kelbix")
        (folder / "target").write_text(target)

    return settings, make_engine(settings), install, folder


def verify_until_final(engine, settings, run_id):
    """What the pool does: try again while the job puts the run back."""
    for _ in range(5):
        if jobs.verify_run(engine, run_id, settings) != "pending":
            break
    row, _ = store.run(engine, run_id)
    return row


def leftovers():
    """Processes still running from a sandbox this test started."""
    mark = b"KELBIX_BOARD_JOB=%d\0" % os.getpid()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if mark in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def uids_while(done):
    """The host uids of the sandbox's processes, sampled until done is set."""
    seen = set()
    while not done.wait(0.1):
        for pid in leftovers():
            try:
                with open(f"/proc/{pid}/status") as f:
                    seen.update(int(line.split()[1]) for line in f if line.startswith("Uid:"))
            except OSError:
                pass
    return seen


class Listener:
    """A loopback port outside the sandbox that counts who reaches it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.sock.settimeout(0.2)
        self.reached = 0
        self.running = True
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    def accept(self):
        while self.running:
            try:
                conn, _ = self.sock.accept()
                self.reached += 1
                conn.close()
            except OSError:
                pass

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


@pytest.mark.parametrize("standin, reason, attempts", [
    ("network", "a system call it may not (SIGSYS)", 2),
    ("unsharer", "a system call it may not (SIGSYS)", 2),
    ("tracer", "a system call it may not (SIGSYS)", 2),
    ("writer", "the verifier failed (exit 3)", 2),
    ("filler", "filled its writable space (limit 16 MiB)", 2),
    ("forker", "too many processes (limit 32)", 2),
    ("spinner", "too much CPU time (over 3 s)", 2),
    ("sleeper", "took too long (over 3 s)", 2),
    ("eater", "ran out of memory (limit 256 MiB)", 2),
    ("crasher", "crashed (SIGSEGV)", 2),
    ("hoarder", "crashed (SIGXFSZ)", 2),
    ("forger", f"re-ran {int.from_bytes(REPLAY[14:18], 'little') + 5000} frames", 1),
])
def test_hostile_verifier_is_stopped_and_run_rejected(board, tmp_path, standin, reason, attempts):
    settings, engine, install, folder = board
    if standin == "sleeper":
        settings = settings.but(verify_wall_factor=1.0)
    listener = Listener()
    outside = tmp_path / "outside.txt"
    install(standin, str(listener.sock.getsockname()[1]) if standin == "network" else str(outside))
    run_id = store.submit(engine, settings, REPLAY, "Mala", "127.0.0.1")
    started = time.monotonic()
    done, uids = threading.Event(), []
    sampler = threading.Thread(target=lambda: uids.append(uids_while(done)))
    sampler.start()
    try:
        row = verify_until_final(engine, settings, run_id)
    finally:
        listener.close()
        done.set()
        sampler.join()
    took = time.monotonic() - started
    assert (row.state, row.attempt) == ("rejected", attempts)
    assert reason in row.reason
    assert row.best_score is None and not store.run(engine, run_id)[1]
    assert listener.reached == 0
    assert not outside.exists() and not (folder / "planted").exists()
    assert not leftovers()
    # Never root on the host, even when the board is.
    assert 0 not in uids[0] and (uids[0] or standin not in ("sleeper", "spinner")), uids
    # Each attempt ends within its wall limit, not when the program pleases.
    assert took < attempts * settings.wall_seconds(0) + 10


def test_version_without_verifier_is_rejected_without_running(board):
    settings, engine, install, folder = board
    install("crasher")
    r = kbr.Replay(REPLAY)
    r.program = "kelbix 0.0.9"
    run_id = store.submit(engine, settings, r.bytes(), "Ana", "127.0.0.1")
    row = verify_until_final(engine, settings, run_id)
    assert (row.state, row.reason, row.attempt) == ("rejected", "version kelbix 0.0.9 is not verified here", 1)


@pytest.mark.parametrize("program", ["..", "../verifiers", "/usr/bin", "kelbix/../.."])
def test_version_cannot_name_another_folder(board, program):
    settings, engine, install, folder = board
    install("crasher")
    assert verifiers.folder_for(settings, PROGRAM) == str(folder)
    assert verifiers.folder_for(settings, program) is None


def test_default_allowances_for_a_long_replay_are_as_documented(monkeypatch):
    with open(os.path.join(HERE, "..", "README.md"), encoding="utf-8") as f:
        documented = dict(re.findall(r"^\| `KELBIX_BOARD_VERIFY_(\w+)` \| `([\d.]+)` \|", f.read(), re.M))
    for name in list(os.environ):
        if name.startswith("KELBIX_BOARD_"):
            monkeypatch.delenv(name)
    settings = from_env()
    base, per_kframe, factor = (float(documented[k]) for k in ("CPU_BASE", "CPU_PER_KFRAME", "WALL_FACTOR"))
    for frames in (90_000, 90_400):  # an hour of play, and a little more: a part of a second is rounded up
        cpu = base + per_kframe * frames / 1000
        assert settings.cpu_seconds(frames) == -(-cpu // 1), frames
        assert settings.wall_seconds(frames) == -(-cpu // 1) * factor, frames


def test_a_sandbox_that_cannot_start_is_a_fault_not_a_verdict(board):
    """bwrap's own failure (here a folder the sandbox's user cannot open) is
    never taken for the verifier's refusal."""
    settings, engine, install, folder = board
    install("crasher")
    folder.chmod(0)
    try:
        run_id = store.submit(engine, settings, REPLAY, "Ana", "127.0.0.1")
        row = verify_until_final(engine, settings, run_id)
    finally:
        folder.chmod(0o755)
    assert (row.state, row.reason) == ("rejected", "the sandbox could not be set up")
