"""Runs a verifier program on a replay, shut in.

Inside bubblewrap the verifier has no network, no home, the system's
programs and its own folder read-only, the replay as a read-only file, and a
private empty /tmp; it runs as uid/gid 65534 of a user namespace of its own,
with no capabilities. Outside, resource limits bound its CPU seconds, address
space, file size and open files, and a wall clock kills its whole process
group. What comes back is classified here; what it means for a run is the
caller's business.
"""
import os
import resource
import selectors
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass

OUTPUT_LIMIT = 256 * 1024
REASON_LIMIT = 300
NOBODY = "65534"
# Read-only system paths the program and its libraries need; /etc only for
# the loader's cache.
SYSTEM = ("/usr", "/etc/ld.so.cache")


@dataclass(frozen=True)
class Result:
    kind: str            # "ok", "refused", "fault"
    stdout: bytes = b""
    reason: str = ""     # refused: the verifier's own line; fault: what went wrong, for a player
    detail: str = ""     # for the log


def _limits(cpu_seconds, memory_bytes, file_bytes):
    def apply():
        resource.setrlimit(resource.RLIMIT_CPU, (cpu_seconds, cpu_seconds + 1))
        resource.setrlimit(resource.RLIMIT_AS, (memory_bytes, memory_bytes))
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_bytes, file_bytes))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
    return apply


# Runs inside the sandbox around the verifier: waits for it and reports its
# peak memory and CPU time on a pipe the verifier itself never holds, which
# bwrap cannot pass on. A signal comes back as 128 + its number, as from bwrap.
WATCH = """
import os, sys
fd = int(sys.argv[1])
pid = os.fork()
if pid == 0:
    os.close(fd)
    try:
        os.execv(sys.argv[2], sys.argv[2:])
    finally:
        os._exit(127)
_, status, use = os.wait4(pid, 0)
os.write(fd, b"%d %.3f" % (use.ru_maxrss, use.ru_utime + use.ru_stime))
code = os.waitstatus_to_exitcode(status)
os._exit(128 - code if code < 0 else code)
"""
PYTHON = "/usr/bin/python3"


def watched(report_fd, program_args):
    return [PYTHON, "-I", "-S", "-c", WATCH, str(report_fd)] + program_args


def bwrap_command(verifier_dir, replay_fd, program_args):
    command = ["bwrap", "--unshare-all", "--unshare-user", "--uid", NOBODY, "--gid", NOBODY,
               "--die-with-parent", "--cap-drop", "ALL"]
    for path in SYSTEM:
        if os.path.exists(path):
            command += ["--ro-bind", path, path]
    for link in ("bin", "lib", "lib64", "sbin"):
        if os.path.islink("/" + link):
            command += ["--symlink", os.readlink("/" + link), "/" + link]
    command += ["--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp",
                "--ro-bind", os.path.abspath(verifier_dir), "/verifier",
                "--ro-bind-data", str(replay_fd), "/replay/run.kbr",
                "--chdir", "/verifier", "--"]
    return command + program_args


def plain_command(verifier_dir, replay_path, program_args):
    return program_args


def _single_line(stderr, replay_path):
    text = stderr.decode("utf-8", "replace").strip()
    # The verifier names the file it read; the player knows which one that was.
    if text.startswith(replay_path + ": "):
        text = text[len(replay_path) + 2:]
    if not text or "\n" in text or len(text) > REASON_LIMIT or not text.isprintable():
        return None
    return text


def _read_bounded(proc, deadline):
    """(stdout, stderr, timed_out, overflowed), reading both pipes until they close."""
    out, err = bytearray(), bytearray()
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ, out)
    sel.register(proc.stderr, selectors.EVENT_READ, err)
    open_pipes = 2
    while open_pipes:
        left = deadline - time.monotonic()
        if left <= 0:
            return bytes(out), bytes(err), True, False
        for key, _ in sel.select(timeout=min(left, 1.0)):
            chunk = os.read(key.fileobj.fileno(), 65536)
            if not chunk:
                sel.unregister(key.fileobj)
                open_pipes -= 1
                continue
            key.data.extend(chunk)
            if len(key.data) > OUTPUT_LIMIT:
                return bytes(out), bytes(err), False, True
    sel.close()
    return bytes(out), bytes(err), False, False


def _kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run(settings, verifier_dir, replay_bytes, frames, program="kelbix"):
    """Verifies replay_bytes with verifier_dir/<program>; never raises for what the program does."""
    cpu = settings.cpu_seconds(frames)
    wall = settings.wall_seconds(frames)
    memory = settings.verify_memory_mib << 20
    args = ["./" + program, "--replay", "/replay/run.kbr", "--verify", "--json"]
    # The job mark lets an operator (and the tests) find a verifier's processes.
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "KELBIX_BOARD_JOB": str(os.getpid())}
    with tempfile.TemporaryFile() as replay_file:
        replay_file.write(replay_bytes)
        replay_file.flush()
        replay_file.seek(0)
        report_read, report_write = os.pipe()
        if settings.sandbox == "bwrap":
            command = bwrap_command(verifier_dir, replay_file.fileno(), watched(report_write, args))
            cwd, fds = None, (replay_file.fileno(), report_write)
        else:
            # Only for a verifier one trusts: same limits, no namespaces.
            path = os.path.join(tempfile.gettempdir(), f"kelbix-board-{os.getpid()}-{id(replay_file)}.kbr")
            with open(path, "wb") as f:
                f.write(replay_bytes)
            args[2] = path
            command, cwd, fds = watched(report_write, args), verifier_dir, (report_write,)
        started = time.monotonic()
        try:
            proc = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, pass_fds=fds, start_new_session=True,
                                    preexec_fn=_limits(cpu, memory, settings.verify_file_mib << 20))
        except OSError as e:
            os.close(report_read)
            os.close(report_write)
            return Result("fault", reason="the verifier could not be started", detail=str(e))
        os.close(report_write)
        try:
            out, err, timed_out, overflowed = _read_bounded(proc, started + wall)
        finally:
            # The leader is not reaped yet, so its group id cannot have been
            # reused; whatever of the group still runs goes with it.
            _kill_group(proc)
            _, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = os.waitstatus_to_exitcode(status)
            proc.stdout.close()
            proc.stderr.close()
            with os.fdopen(report_read, "rb") as f:
                report = f.read(100).split()
            if settings.sandbox != "bwrap":
                os.unlink(path)
    took = time.monotonic() - started
    code = proc.returncode
    try:
        peak_kib, cpu_used = int(report[0]), float(report[1])
    except (IndexError, ValueError):
        # The watcher itself was killed (the wall clock, or the group).
        peak_kib, cpu_used = usage.ru_maxrss, usage.ru_utime + usage.ru_stime
    detail = f"exit {code}, {took:.1f} s wall, {cpu_used:.1f} s CPU, {peak_kib // 1024} MiB"
    if timed_out:
        return Result("fault", reason=f"the verifier took too long (over {wall:.0f} s)", detail=detail)
    if overflowed:
        return Result("fault", reason="the verifier wrote too much", detail=detail)
    # bwrap passes a signal on as 128 + its number.
    signalled = code < 0 or code > 128
    number = -code if code < 0 else code - 128
    if number == signal.SIGXCPU or (cpu_used >= cpu - 0.5 and code != 0):
        return Result("fault", reason=f"the verifier used too much CPU time (over {cpu} s)", detail=detail)
    if code != 0 and peak_kib * 1024 >= memory * 0.75:
        return Result("fault", reason=f"the verifier ran out of memory (limit {settings.verify_memory_mib} MiB)",
                      detail=detail)
    if code == 0:
        return Result("ok", stdout=out, detail=detail)
    if code == 1:
        line = _single_line(err, args[2])
        if line is not None and not out:
            return Result("refused", reason=line, detail=detail)
        return Result("fault", reason="the verifier failed without saying why", detail=detail)
    if code == 2:
        return Result("fault", reason="the verifier did not understand its command", detail=detail)
    if signalled:
        name = signal.Signals(number).name if number in signal.Signals._value2member_map_ else str(number)
        return Result("fault", reason=f"the verifier crashed ({name})", detail=detail)
    return Result("fault", reason=f"the verifier failed (exit {code})", detail=detail)
