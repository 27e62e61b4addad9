"""Runs a verifier program on a replay, shut in.

Inside bubblewrap the verifier has no network, no home, the system's
programs and its own folder read-only, the replay as a read-only file, a
read-only root and /dev, and small private /tmp and /dev/shm; it runs as
uid/gid 65534 of a user namespace of its own that may make no further one,
with no capabilities, under a system-call filter that allows only what the
verifier and its watcher were seen to need. The board never starts it as
root: as root it first becomes 65534 outside too. Resource limits bound its
CPU seconds, address space, file size, open files and processes, and a wall
clock kills its whole process group. What comes back is classified here;
what it means for a run is the caller's business.
"""
import errno
import math
import os
import selectors
import signal
import socket
import subprocess
import tempfile
import time
from dataclasses import dataclass

OUTPUT_LIMIT = 256 * 1024
REASON_LIMIT = 300
NOBODY = "65534"
PROCESSES = 32   # the watcher, the verifier and whatever it starts
# Read-only system paths the program and its libraries need; /etc only for
# the loader's cache.
SYSTEM = ("/usr", "/etc/ld.so.cache")
VERIFY_ARGS = ("--replay", "/replay/run.kbr", "--verify", "--json")
# Where a run's writable folder, when it has one, is inside the sandbox; an
# argument "{out}" names it.
OUT = "/out"


@dataclass(frozen=True)
class Result:
    kind: str            # "ok", "refused", "fault"
    stdout: bytes = b""
    reason: str = ""     # refused: the verifier's own line; fault: what went wrong, for a player
    detail: str = ""     # for the log


# What the watcher and the verifier were seen to call (strace over the
# golden replays, a refused replay and the hostile stand-ins before they
# misbehave), with what the same programs may call on another path: threads,
# sleeps, signals to themselves, abort. Nothing that reaches a network, another
# process's memory, a namespace, a mount, the kernel's keys or modules.
ALLOWED = (
    "read", "write", "readv", "writev", "pread64", "pwrite64", "lseek", "close", "close_range", "dup", "dup2",
    "dup3", "fcntl", "ioctl", "openat", "open", "access", "faccessat", "faccessat2", "newfstatat", "fstat", "stat",
    "lstat", "statx", "statfs", "fstatfs", "getdents64", "readlink", "readlinkat", "getcwd", "chdir", "fchdir",
    "pipe", "pipe2", "poll", "ppoll", "select", "pselect6", "mkdir", "mkdirat", "unlink", "unlinkat", "rename",
    "renameat", "ftruncate", "fsync", "fdatasync", "umask", "fadvise64",
    "mmap", "munmap", "mprotect", "mremap", "madvise", "brk", "mlock", "munlock", "membarrier",
    "execve", "exit", "exit_group", "wait4", "waitid", "fork", "vfork", "kill", "tgkill", "tkill",
    "getpid", "getppid", "gettid", "getuid", "geteuid", "getgid", "getegid", "getgroups", "getresuid", "getresgid",
    "getpgrp", "getpgid", "getsid", "uname", "sysinfo", "getrusage", "times", "getrlimit", "prlimit64",
    "sched_getaffinity", "sched_yield", "getpriority", "getcpu",
    "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "rt_sigsuspend", "rt_sigtimedwait", "sigaltstack",
    "futex", "set_robust_list", "get_robust_list", "set_tid_address", "rseq", "arch_prctl", "prctl",
    "nanosleep", "clock_nanosleep", "clock_gettime", "clock_getres", "gettimeofday", "time",
    "getrandom", "eventfd2", "timerfd_create", "timerfd_settime", "epoll_create1", "epoll_ctl", "epoll_wait",
    "epoll_pwait",
    # The video encoders' libraries ask for and set their own NUMA memory
    # policy when they are loaded, which the verifier does too.
    "get_mempolicy", "set_mempolicy",
)
NEW_NAMESPACES = 0x7E020000   # CLONE_NEWNS | NEWCGROUP | NEWUTS | NEWIPC | NEWUSER | NEWPID | NEWNET
_filter = None


def seccomp_filter():
    """The filter as BPF, built once: a call not listed kills the process
    (SIGSYS); clone3 says it is missing, so the C library falls back to
    clone, whose flags the filter can see, and no namespace passes."""
    global _filter
    if _filter is None:
        import seccomp
        f = seccomp.SyscallFilter(defaction=seccomp.KILL_PROCESS)
        for name in ALLOWED:
            f.add_rule(seccomp.ALLOW, name)
        f.add_rule(seccomp.ALLOW, "clone", seccomp.Arg(0, seccomp.MASKED_EQ, NEW_NAMESPACES, 0))
        f.add_rule(seccomp.ERRNO(errno.ENOSYS), "clone3")
        # The C library asks a local name cache over a Unix socket before it
        # reads /etc (a uid's name, say): refused, it reads on. Any other
        # family of socket kills.
        f.add_rule(seccomp.ERRNO(errno.EACCES), "socket", seccomp.Arg(0, seccomp.EQ, socket.AF_UNIX))
        with tempfile.TemporaryFile() as out:
            f.export_bpf(out)
            out.seek(0)
            _filter = out.read()
    return _filter


# Runs inside the sandbox around the verifier: sets its limits, waits for it
# and reports on a pipe the verifier itself never holds (bwrap cannot pass on
# what the verifier used): its peak memory and CPU time, and, when it failed,
# how many processes the namespace has made and whether a writable folder is
# full. A signal comes back as 128 + its number, as from bwrap.
WATCH = """
import os, resource, sys
fd = int(sys.argv[1])
limits = [int(x) for x in sys.argv[2].split(",")]
pid = os.fork()
if pid == 0:
    os.close(fd)
    try:
        for which, value in zip((resource.RLIMIT_CPU, resource.RLIMIT_AS, resource.RLIMIT_FSIZE,
                                 resource.RLIMIT_NOFILE, resource.RLIMIT_CORE, resource.RLIMIT_NPROC), limits):
            if value >= 0:
                resource.setrlimit(which, (value, value + 1 if which == resource.RLIMIT_CPU else value))
        os.execv(sys.argv[3], sys.argv[3:])
    finally:
        os._exit(127)
_, status, use = os.wait4(pid, 0)
made, full = 0, 0
if status:
    # Pids of a new namespace count up from 1: the next one is what was made.
    made = os.fork()
    if made == 0:
        os._exit(0)
    os.waitpid(made, 0)
    for path in ("/tmp", "/dev/shm"):
        try:
            full |= os.statvfs(path).f_bavail == 0
        except OSError:
            pass
os.write(fd, b"%d %.3f %d %d" % (use.ru_maxrss, use.ru_utime + use.ru_stime, made, full))
code = os.waitstatus_to_exitcode(status)
os._exit(128 - code if code < 0 else code)
"""
PYTHON = "/usr/bin/python3"


def watched(report_fd, limits, program_args):
    return [PYTHON, "-I", "-S", "-c", WATCH, str(report_fd), ",".join(map(str, limits))] + program_args


def unprivileged():
    """As root, the command is run as 65534 outside as well: a verifier is never root anywhere."""
    if os.geteuid() != 0:
        return []
    return ["/usr/bin/setpriv", "--reuid", NOBODY, "--regid", NOBODY, "--clear-groups", "--"]


def bwrap_command(verifier_fd, replay_fd, program_args, seccomp_fd, tmp_bytes, out_fd=None):
    command = unprivileged() + ["bwrap", "--unshare-all", "--unshare-user", "--disable-userns", "--uid", NOBODY,
                                "--gid", NOBODY, "--die-with-parent", "--cap-drop", "ALL"]
    for path in SYSTEM:
        if os.path.exists(path):
            command += ["--ro-bind", path, path]
    for link in ("bin", "lib", "lib64", "sbin"):
        if os.path.islink("/" + link):
            command += ["--symlink", os.readlink("/" + link), "/" + link]
    command += ["--proc", "/proc", "--dev", "/dev",
                "--size", str(tmp_bytes), "--tmpfs", "/tmp", "--size", str(tmp_bytes), "--tmpfs", "/dev/shm",
                "--remount-ro", "/dev",
                # The folder the board opened, whatever is renamed meanwhile.
                "--ro-bind-fd", str(verifier_fd), "/verifier",
                "--ro-bind-data", str(replay_fd), "/replay/run.kbr",
                "--remount-ro", "/", "--chdir", "/verifier"]
    if out_fd is not None:
        # Made before / turns read-only; the folder the board opened.
        at = command.index("--remount-ro", command.index("/verifier"))
        command[at:at] = ["--bind-fd", str(out_fd), OUT]
    if seccomp_fd is not None:
        command += ["--seccomp", str(seccomp_fd)]
    return command + ["--"] + program_args


def _single_line(stderr, replay_path):
    text = stderr.decode("utf-8", "replace").strip()
    # The verifier names the file it read; the player knows which one that was.
    if text.startswith(replay_path + ": "):
        text = text[len(replay_path) + 2:]
    if not text or "\n" in text or len(text) > REASON_LIMIT or not text.isprintable():
        return None
    return text


def _read_bounded(proc, deadline, limit=OUTPUT_LIMIT):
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
            if len(key.data) > limit:
                return bytes(out), bytes(err), False, True
    sel.close()
    return bytes(out), bytes(err), False, False


def _kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run(settings, verifier_dir, replay_bytes, frames, program="kelbix", args=VERIFY_ARGS,
        output_limit=OUTPUT_LIMIT, out_dir=None, time_factor=1.0, file_mib=None):
    """Runs verifier_dir/<program> with args on replay_bytes (at /replay/run.kbr), shut in and
    bounded; never raises for what the program does. The limits come from the replay's frames,
    the CPU and wall time times time_factor, the file size file_mib when given. out_dir is a
    folder the program may write to, "{out}" in args."""
    cpu = math.ceil(settings.cpu_seconds(frames) * time_factor)
    wall = settings.wall_seconds(frames) * time_factor
    memory = settings.verify_memory_mib << 20
    writable = (file_mib or settings.verify_file_mib) << 20
    bwrap = settings.sandbox == "bwrap"
    inside = OUT if bwrap else os.path.abspath(out_dir or ".")
    args = ["./" + program] + [a.replace("{out}", inside) for a in args]
    # CPU, address space, file size, open files, core, processes (-1: as is).
    # Outside a namespace the process count would be the whole user's.
    limits = [cpu, memory, writable, 256, 0, PROCESSES if bwrap else -1]
    # The job mark lets an operator (and the tests) find a verifier's processes.
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "KELBIX_BOARD_JOB": str(os.getpid())}
    opened = []
    with tempfile.TemporaryFile() as replay_file:
        replay_file.write(replay_bytes)
        replay_file.flush()
        replay_file.seek(0)
        report_read, report_write = os.pipe()
        opened.append(report_write)
        if bwrap:
            folder = os.open(verifier_dir, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
            rules = os.memfd_create("kelbix-board-seccomp")
            opened += [folder, rules]
            os.write(rules, seccomp_filter())
            os.lseek(rules, 0, os.SEEK_SET)
            # Opened here, as the folder above: the sandbox's user may not reach it by name.
            out_fd = os.open(out_dir, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC) if out_dir else None
            opened += [out_fd] if out_dir else []
            command = bwrap_command(folder, replay_file.fileno(), watched(report_write, limits, args),
                                    seccomp_fd=rules, tmp_bytes=writable, out_fd=out_fd)
            cwd, fds = None, (replay_file.fileno(), report_write, folder, rules) + ((out_fd,) if out_dir else ())
        else:
            # Only for a verifier one trusts: same limits, no namespaces.
            path = os.path.join(tempfile.gettempdir(), f"kelbix-board-{os.getpid()}-{id(replay_file)}.kbr")
            with open(path, "wb") as f:
                f.write(replay_bytes)
            os.chmod(path, 0o644)
            if "/replay/run.kbr" in args:
                args[args.index("/replay/run.kbr")] = path
            command, cwd, fds = unprivileged() + watched(report_write, limits, args), verifier_dir, (report_write,)
        started = time.monotonic()
        try:
            # No preexec function: the board's big process is not copied to
            # start one (the limits are set by the watcher, inside).
            proc = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, pass_fds=fds, start_new_session=True)
        except OSError as e:
            os.close(report_read)
            for fd in opened:
                os.close(fd)
            return Result("fault", reason="the verifier could not be started", detail=str(e))
        for fd in opened:
            os.close(fd)
        try:
            out, err, timed_out, overflowed = _read_bounded(proc, started + wall, output_limit)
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
            if not bwrap:
                os.unlink(path)
    took = time.monotonic() - started
    code = proc.returncode
    try:
        peak_kib, cpu_used, made, full = int(report[0]), float(report[1]), int(report[2]), report[3] == b"1"
    except (IndexError, ValueError):
        # The watcher itself was killed (the wall clock, or the group).
        peak_kib, cpu_used, made, full = usage.ru_maxrss, usage.ru_utime + usage.ru_stime, 0, False
    detail = f"exit {code}, {took:.1f} s wall, {cpu_used:.1f} s CPU, {peak_kib // 1024} MiB"
    if timed_out:
        return Result("fault", reason=f"the verifier took too long (over {wall:.0f} s)", detail=detail)
    if overflowed:
        return Result("fault", reason="the verifier wrote too much", detail=detail)
    # bwrap passes a signal on as 128 + its number.
    signalled = code < 0 or code > 128
    number = -code if code < 0 else code - 128
    if signalled and number == signal.SIGSYS:
        return Result("fault", reason="the verifier made a system call it may not (SIGSYS)", detail=detail)
    if number == signal.SIGXCPU or (cpu_used >= cpu - 0.5 and code != 0):
        return Result("fault", reason=f"the verifier used too much CPU time (over {cpu} s)", detail=detail)
    if code != 0 and bwrap and made >= PROCESSES:
        return Result("fault", reason=f"the verifier started too many processes (limit {PROCESSES})",
                      detail=f"{detail}, {made} processes")
    # One file at the size limit fills the space too; the file limit is the exacter reason.
    if code != 0 and full and not (signalled and number == signal.SIGXFSZ):
        return Result("fault", reason=f"the verifier filled its writable space (limit {settings.verify_file_mib} MiB)",
                      detail=detail)
    if code != 0 and peak_kib * 1024 >= memory * 0.75:
        return Result("fault", reason=f"the verifier ran out of memory (limit {settings.verify_memory_mib} MiB)",
                      detail=detail)
    if code == 0:
        return Result("ok", stdout=out, detail=detail)
    if code == 1 and bwrap and not report:
        # bwrap's own failure: nothing of the verifier ran.
        return Result("fault", reason="the sandbox could not be set up",
                      detail=f"{detail}: {err.decode('utf-8', 'replace').strip()[:300]}")
    if code == 1:
        line = _single_line(err, args[2] if len(args) > 2 else "")
        if line is not None and not out:
            return Result("refused", reason=line, detail=detail)
        return Result("fault", reason="the verifier failed without saying why", detail=detail)
    if code == 2:
        return Result("fault", reason="the verifier did not understand its command", detail=detail)
    if signalled:
        name = signal.Signals(number).name if number in signal.Signals._value2member_map_ else str(number)
        return Result("fault", reason=f"the verifier crashed ({name})", detail=detail)
    return Result("fault", reason=f"the verifier failed (exit {code})", detail=detail)
