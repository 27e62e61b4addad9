"""Private servers for the tests: PostgreSQL, Redis, nginx, gunicorn, Celery workers.

Each one is a child of the test run, listens on a loopback port with its
files in a temporary folder, and is stopped by the PID we started. Every
started service is recorded in one registry so that a failing test, an
interrupted run or a forgotten fixture still stops it (atexit and SIGTERM).
"""

import atexit
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

PG_BIN = Path(os.environ.get("KELBIX_PG_BIN", "/usr/lib/postgresql/15/bin"))
PYTHON = "/usr/bin/python3"

_live = {}  # Process -> start order
_started = iter(range(1 << 62))
_live_lock = threading.Lock()


def free_port():
    """A loopback port nobody listens on now (the kernel picks it)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc=None, timeout=20.0, what="service"):
    """Waits until something accepts on 127.0.0.1:port; fails fast if proc dies."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{what} exited with {proc.returncode} before listening")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"{what} does not listen on 127.0.0.1:{port} after {timeout}s")


def service_user():
    """Servers that refuse root (PostgreSQL) run as this unprivileged user when we are root."""
    if os.geteuid() != 0:
        return None
    for name in ("postgres", "nobody"):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            pass
    raise RuntimeError("no unprivileged user to run the database as")


def private_dir(prefix, owner=None):
    """A fresh folder under TMPDIR, owned by `owner` (a pwd entry) when given."""
    path = Path(tempfile.mkdtemp(prefix=prefix))
    if owner is not None:
        os.chown(path, owner.pw_uid, owner.pw_gid)
    return path


class Process:
    """One server process we started; stop() signals exactly its PID (and its own group)."""

    def __init__(self, name, argv, env=None, cwd=None, log=None, user=None, preexec=None):
        self.preexec = preexec
        self.name = name
        self.argv = [str(a) for a in argv]
        self.env = env
        self.cwd = cwd
        self.log_path = Path(log) if log else None
        self.user = user
        self.proc = None

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def start(self):
        out = open(self.log_path, "ab") if self.log_path else subprocess.DEVNULL
        kwargs = {}
        if self.user is not None:
            kwargs.update(user=self.user.pw_uid, group=self.user.pw_gid, extra_groups=[])
        try:
            # A session of its own: a signal sent to our test's terminal does not
            # reach it, and its children (gunicorn workers, a worker's pool) share
            # its group so they can be stopped with it.
            self.proc = subprocess.Popen(
                self.argv, env=self.env, cwd=self.cwd, stdin=subprocess.DEVNULL,
                stdout=out, stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=self.preexec,
                **kwargs)
        finally:
            if out is not subprocess.DEVNULL:
                out.close()
        with _live_lock:
            _live[self] = next(_started)
        return self

    def alive(self):
        return self.proc is not None and self.proc.returncode is None and not self._exited()

    def _exited(self):
        # Looks without reaping: while the leader is a zombie its PID, and so
        # its group ID, cannot be handed to an unrelated process.
        try:
            info = os.waitid(os.P_PID, self.proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        except ChildProcessError:
            return True
        return info is not None

    def send(self, sig):
        if self.alive():
            os.kill(self.proc.pid, sig)

    def kill_group(self, sig=signal.SIGKILL):
        """Signals the process and every process it started in its group."""
        if self.proc is None or self.proc.returncode is not None:
            return
        try:
            os.killpg(self.proc.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass

    def stop(self, sig=signal.SIGTERM, timeout=15.0):
        """Asks it to stop, then kills its group if it lingers; reaps it either way."""
        if self.proc is None:
            return
        if self.alive():
            os.kill(self.proc.pid, sig)
            deadline = time.monotonic() + timeout
            while not self._exited() and time.monotonic() < deadline:
                time.sleep(0.02)
        # Whatever is left of its group (a pool process, a sandbox, the leader
        # itself if it lingered) goes now, before the leader is reaped.
        self.kill_group(signal.SIGKILL)
        self._reap()
        with _live_lock:
            _live.pop(self, None)
    def _reap(self):
        # wait4 also gives the processor time of the process and of every
        # descendant it reaped: what a benchmark reads as its cost.
        if self.proc.returncode is None:
            try:
                _, status, usage = os.wait4(self.proc.pid, 0)
            except ChildProcessError:
                self.proc.wait(10)
            else:
                self.proc.returncode = os.waitstatus_to_exitcode(status)
                self.cpu_seconds = usage.ru_utime + usage.ru_stime

    cpu_seconds = None

    def log(self):
        if self.log_path and self.log_path.exists():
            return self.log_path.read_text(errors="replace")
        return ""


class Service:
    """A server with its files in a private folder (self.root), run by its start() as self.server."""

    stop_signal = signal.SIGTERM

    def stop(self, sig=None):
        if self.server:
            self.server.stop(sig or self.stop_signal)

    def restart(self, sig=None, down_for=0.0):
        self.stop(sig)
        time.sleep(down_for)
        return self.start()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)


class Postgres(Service):
    """A private cluster: initdb in a temporary folder, loopback TCP and a socket in that folder."""

    # The fast shutdown: open sessions are cut, committed data stays.
    stop_signal = signal.SIGINT

    def __init__(self, root=None, port=None, listen="127.0.0.1"):
        self.listen = listen
        self.user = service_user()
        self.root = Path(root) if root else private_dir("kelbix-pg-", self.user)
        self.data = self.root / "data"
        self.port = port or free_port()
        self.server = None
        self.dbname = "kelbix"
        self.owner = self.user.pw_name if self.user else pwd.getpwuid(os.geteuid()).pw_name

    def _run(self, argv):
        kwargs = {}
        if self.user is not None:
            kwargs.update(user=self.user.pw_uid, group=self.user.pw_gid, extra_groups=[])
        subprocess.run([str(a) for a in argv], check=True, cwd=self.root,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kwargs)

    def init(self):
        # trust on loopback and the private socket only: nothing else can reach it.
        self._run([PG_BIN / "initdb", "-D", self.data, "-U", self.owner, "-A", "trust",
                   "-E", "UTF8", "--locale=C.UTF-8", "--no-sync"])
        if self.listen != "127.0.0.1":
            # Other loopback-range addresses (network namespaces of a benchmark).
            with open(self.data / "pg_hba.conf", "a") as f:
                f.write("host all all 127.0.0.0/8 trust\n")
        return self

    def start(self):
        if not self.data.exists():
            self.init()
        self.server = Process("postgres", [
            PG_BIN / "postgres", "-D", self.data, "-p", self.port,
            "-c", f"listen_addresses={self.listen}", "-c", f"unix_socket_directories={self.root}",
            "-c", "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off",
            "-c", "max_connections=200", "-c", "shared_buffers=32MB",
        ], cwd=self.root, log=self.root / "postgres.log", user=self.user).start()
        self._wait_ready()
        if not getattr(self, "_created", False):
            self._run([PG_BIN / "createdb", "-h", self.root, "-p", self.port, "-U", self.owner,
                       self.dbname])
            self._created = True
        return self

    def _wait_ready(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.server.alive():
                raise RuntimeError("postgres exited early:\n" + self.server.log())
            r = subprocess.run([PG_BIN / "pg_isready", "-q", "-h", "127.0.0.1", "-p", str(self.port)])
            if r.returncode == 0:
                return
            time.sleep(0.1)
        raise TimeoutError("postgres not ready:\n" + self.server.log())

    @property
    def url(self):
        return f"postgresql+psycopg://{self.owner}@127.0.0.1:{self.port}/{self.dbname}"

    def create_database(self):
        """A fresh, empty database in this cluster; returns its URL."""
        self._databases = getattr(self, "_databases", 0) + 1
        name = f"{self.dbname}_{self._databases}"
        self._run([PG_BIN / "createdb", "-h", self.root, "-p", self.port, "-U", self.owner, name])
        return f"postgresql+psycopg://{self.owner}@127.0.0.1:{self.port}/{name}"


class Redis(Service):
    """A private redis-server on a loopback port, without persistence unless asked."""

    def __init__(self, root=None, port=None, persist=False, bind=("127.0.0.1",), password=None):
        self.bind = list(bind)
        # Redis answers other addresses than 127.0.0.1 only with a password set.
        self.password = password
        self.root = Path(root) if root else private_dir("kelbix-redis-")
        self.root.mkdir(parents=True, exist_ok=True)
        self.port = port or free_port()
        self.persist = persist
        self.server = None

    def start(self):
        argv = ["redis-server", "--bind", *self.bind, "--port", self.port, "--dir", self.root,
                "--protected-mode", "yes", "--daemonize", "no", "--save", ""]
        argv += ["--appendonly", "yes" if self.persist else "no"]
        if self.password:
            argv += ["--requirepass", self.password]
        self.server = Process("redis", argv, cwd=self.root, log=self.root / "redis.log").start()
        wait_port(self.port, self.server.proc, what="redis-server")
        return self

    @property
    def url(self):
        auth = f":{self.password}@" if self.password else ""
        return f"redis://{auth}127.0.0.1:{self.port}/0"


class Nginx(Service):
    """nginx in the foreground with a shipped site, rewritten for loopback ports and temp paths.

    `rewrites` are (shipped text, test text) pairs; each must occur in the site,
    so a site that drifts from what the test exercises fails here, loudly.
    """

    stop_signal = signal.SIGQUIT  # finishes the requests in flight

    def __init__(self, site, rewrites, root=None, port=None):
        self.site = Path(site)
        self.rewrites = rewrites
        self.port = port or free_port()
        self.root = Path(root) if root else private_dir("kelbix-nginx-")
        self.server = None

    def render_site(self):
        text = self.site.read_text()
        for old, new in self.rewrites:
            if old not in text:
                raise AssertionError(f"{self.site} no longer contains {old!r}")
            text = text.replace(old, new.format(port=self.port, root=self.root))
        return text

    def start(self):
        site = self.root / "site.conf"
        site.write_text(self.render_site())
        temp = self.root / "temp"
        temp.mkdir(exist_ok=True)
        # Workers drop to an unprivileged user when we are root; they write request bodies here.
        worker_user = ""
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chown(temp, nobody.pw_uid, nobody.pw_gid)
            worker_user = "user nobody nogroup;"
        conf = self.root / "nginx.conf"
        conf.write_text(f"""
{worker_user}
worker_processes 1;
daemon off;
pid {self.root}/nginx.pid;
error_log {self.root}/error.log info;
events {{ worker_connections 256; }}
http {{
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log {self.root}/access.log;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    include {site};
}}
""")
        check = subprocess.run(["nginx", "-t", "-q", "-p", self.root, "-c", conf],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if check.returncode != 0:
            raise RuntimeError("nginx refuses the site:\n" + check.stdout)
        self.server = Process("nginx", ["nginx", "-p", self.root, "-c", conf],
                              log=self.root / "stderr.log").start()
        wait_port(self.port, self.server.proc, what="nginx")
        return self


def run_logged(argv, **kwargs):
    """Runs a command to its end; its output goes into the error if it fails."""
    done = subprocess.run([str(a) for a in argv], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kwargs)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, argv))} failed ({done.returncode}):\n"
                           + done.stdout.decode(errors="replace")[-3000:])
    return done


def stop_all():
    """Stops every service still running, newest first (workers before their database)."""
    with _live_lock:
        live = sorted(_live, key=_live.get, reverse=True)
    for p in live:
        try:
            p.stop(timeout=5.0)
        except Exception:
            p.kill_group(signal.SIGKILL)
            with _live_lock:
                _live.pop(p, None)


def _on_term(signum, frame):
    stop_all()
    raise SystemExit(128 + signum)


atexit.register(stop_all)
if threading.current_thread() is threading.main_thread():
    if signal.getsignal(signal.SIGTERM) in (signal.SIG_DFL, None):
        signal.signal(signal.SIGTERM, _on_term)
