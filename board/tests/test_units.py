"""The worker unit's restrictions leave the verifier's sandbox working.

systemd is not the init of a test machine, so the unit is not started as
such: its system call filter is built from its own SystemCallFilter lines
(each group expanded by systemd-analyze), loaded with no_new_privs as
systemd loads it, and a real replay is verified through bubblewrap under it
by an unprivileged user, with the unit's umask.
"""
import os
import pwd
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import CONTENT, golden

BOARD = Path(__file__).resolve().parent.parent
UNIT = BOARD / "deploy" / "kelbix-board-worker@.service"

UNDER_FILTER = r"""
import ctypes, errno, json, os, sys
import seccomp
sys.path.insert(0, sys.argv[1])
allowed, verifier, replay = json.loads(sys.argv[2]), sys.argv[3], sys.argv[4]
f = seccomp.SyscallFilter(defaction=seccomp.ERRNO(errno.EPERM))
for name in allowed:
    try:
        f.add_rule(seccomp.ALLOW, name)
    except (RuntimeError, ValueError):
        pass   # not a system call of this architecture
f.load()
# The filter holds: a call of a group the unit denies is refused.
libc = ctypes.CDLL(None, use_errno=True)
assert libc.ptrace(0, 0, 0, 0) == -1 and ctypes.get_errno() == errno.EPERM, "ptrace allowed"
from kelbix_board import outcome, sandbox
from kelbix_board.settings import from_env
data = open(replay, "rb").read()
frames = int.from_bytes(data[14:18], "little")
result = sandbox.run(from_env(), verifier, data, frames)
print(result.kind, result.detail, file=sys.stderr)
print(json.dumps({"kind": result.kind, "frames": outcome.parse(result.stdout).frames if result.kind == "ok" else None}))
"""


def unit_settings(text, key):
    return [line.split("=", 1)[1] for line in text.splitlines() if line.startswith(key + "=")]


def expand(words):
    names = set()
    for word in words:
        if word.startswith("@"):
            out = subprocess.run(["systemd-analyze", "syscall-filter", word], capture_output=True, text=True,
                                 check=True).stdout
            names |= expand(w.strip() for w in out.splitlines()[1:] if w.strip() and not w.strip().startswith("#"))
        else:
            names.add(word)
    return names


def allowed_calls(text):
    """The allow list the unit's SystemCallFilter lines make: the first lists, each ~ line takes away."""
    allowed = set()
    for line in unit_settings(text, "SystemCallFilter"):
        if line.startswith("~"):
            allowed -= expand(line[1:].split())
        else:
            allowed |= expand(line.split())
    return allowed


def test_sandbox_verifies_under_the_worker_units_filter(game):
    text = UNIT.read_text()
    assert "NoNewPrivileges=yes" in text and unit_settings(text, "CapabilityBoundingSet") == [""]
    umask = int(unit_settings(text, "UMask")[0], 8)
    allowed = allowed_calls(text)
    assert "ptrace" not in allowed and "mount" in allowed
    nobody = pwd.getpwnam("nobody")
    root = Path(tempfile.mkdtemp(prefix="kelbix-unit-"))
    try:
        # Readable by the unprivileged user, as the verifiers folder must be.
        folder = root / game["version"]
        folder.mkdir()
        shutil.copy2(os.path.join(game["dir"], "kelbix"), folder / "kelbix")
        for sub in CONTENT:
            shutil.copytree(os.path.join(game["dir"], sub), folder / sub)
        (root / "bot.kbr").write_bytes(golden("bot.kbr"))
        root.chmod(0o755)
        subprocess.run(["chmod", "-R", "a+rX", str(root)], check=True)
        import json
        done = subprocess.run(
            ["/usr/bin/python3", "-c", UNDER_FILTER, str(BOARD), json.dumps(sorted(allowed)), str(folder),
             str(root / "bot.kbr")],
            user=nobody.pw_uid if os.geteuid() == 0 else None, group=nobody.pw_gid if os.geteuid() == 0 else None,
            extra_groups=[] if os.geteuid() == 0 else None, umask=umask, cwd=root, capture_output=True, text=True,
            timeout=120, env={"PATH": "/usr/bin:/bin", "KELBIX_BOARD_DATA": str(root)})
        assert done.returncode == 0, done.stderr[-3000:]
        assert json.loads(done.stdout) == {"kind": "ok", "frames": int.from_bytes(golden("bot.kbr")[14:18],
                                                                                   "little")}, done.stderr
    finally:
        shutil.rmtree(root, ignore_errors=True)
