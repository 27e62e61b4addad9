#!/usr/bin/python3
"""The board under load: figures, not a test.

Submits the same set of replays (the golden ones and bot-played games of
varied length) at random intervals to the board in each setup in turn, each
time with a fresh database, and prints one table:

  verified runs per second, time from submission to verified (median, 95th
  percentile, max), and processor time per verification,

for the embedded default (SQLite, verifiers inside `kelbix-board serve`) and
for 1, 2, 3 and 4 queue workers on PostgreSQL and Redis; then for 1, 2 and 3
workers each in a network namespace of its own, joined to the board's
namespace by a veth pair with loopback-range addresses, so every job crosses a
network. Run as root from the repository (netns needs root):

  /usr/bin/python3 board/bench/load.py [--count 500] [--rate 8] [--setups ...]

It needs the game built (build/game/kelbix with its content) and, for bot
games, build/bench/bot_replays (cmake --build --preset default --target
bot_replays kelbix kelbix_content_files).
"""
import argparse
import json
import os
import random
import secrets
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
BOARD = HERE.parent
REPO = BOARD.parent
sys.path.insert(0, str(BOARD))

from tests import services  # noqa: E402

PYTHON = "/usr/bin/python3"
CONTENT = ("fpg", "fnt", "wav")
SETUPS = ("embedded", "queue1", "queue2", "queue3", "queue4", "netns1", "netns2", "netns3")


def load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def percentile(values, p):
    values = sorted(values)
    if not values:
        return float("nan")
    k = (len(values) - 1) * p
    lo, hi = int(k), min(int(k) + 1, len(values) - 1)
    return values[lo] + (values[hi] - values[lo]) * (k - lo)


class CpuGroup:
    """Processor time of the processes started in it and of all they start.

    A cgroup (version 2) of our own: unlike the times a parent collects from
    the children it reaps, it also counts the verifiers inside their sandbox,
    whose namespaces' init processes hand no times up. Without a writable
    cgroup hierarchy the figure is left out.
    """

    BASES = ("/sys/fs/cgroup/unified", "/sys/fs/cgroup")

    def __init__(self, name):
        self.path = None
        for base in self.BASES:
            if os.path.exists(os.path.join(base, "cgroup.controllers")):
                path = os.path.join(base, f"kelbix-bench-{os.getpid()}-{name}")
                try:
                    os.mkdir(path)
                except OSError:
                    continue
                self.path = path
                break

    def preexec(self):
        """For Popen: the child joins the group before it runs the program."""
        path = self.path
        if path is None:
            return None

        def join():
            with open(os.path.join(path, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))
        return join

    def seconds(self):
        if self.path is None:
            return None
        with open(os.path.join(self.path, "cpu.stat")) as f:
            for line in f:
                key, value = line.split()
                if key == "usage_usec":
                    return int(value) / 1e6
        return None

    def remove(self):
        if self.path is None:
            return
        for _ in range(50):
            try:
                os.rmdir(self.path)
                return
            except OSError:
                # Still a process in it: the last ones are exiting.
                time.sleep(0.1)


# -- the replays and the verifier

def make_replays(args, work):
    golden = sorted((REPO / "tests" / "replays").glob("*.kbr"))
    wanted = max(args.count - len(golden), 0)
    folder = Path(args.bot_replays) if args.bot_replays else work / "bot"
    have = sorted(folder.glob("bot-*.kbr")) if folder.exists() else []
    if len(have) < wanted:
        maker = REPO / "build" / "bench" / "bot_replays"
        if not os.access(maker, os.X_OK):
            sys.exit(f"no {maker}: build it (cmake --build --preset default --target bot_replays)")
        print(f"recording {wanted} bot games ({args.min_seconds:.0f} s to {args.max_seconds:.0f} s of play)...",
              flush=True)
        subprocess.run([maker, folder, str(wanted), str(args.min_seconds), str(args.max_seconds)], check=True,
                       stdout=subprocess.DEVNULL)
        have = sorted(folder.glob("bot-*.kbr"))
    files = golden + have[:wanted]
    return [(f.name, f.read_bytes()) for f in files]


def make_verifiers(args, work):
    game = Path(args.game)
    program = game / "kelbix"
    version = subprocess.run([program, "--version"], capture_output=True, text=True, check=True).stdout.strip()
    folder = work / "verifiers" / version
    folder.mkdir(parents=True)
    shutil.copy2(program, folder / "kelbix")
    for sub in CONTENT:
        shutil.copytree(game / sub, folder / sub)
    # The verifier runs as an unprivileged user inside its sandbox.
    for p in [work, work / "verifiers"] + list(folder.rglob("*")) + [folder]:
        p.chmod(p.stat().st_mode | 0o755 if p.is_dir() else p.stat().st_mode | 0o644)
    return str(work / "verifiers")


# -- submitting and measuring

def submit_all(url, replays, rate, seed):
    """Sends every replay once, with exponential gaps (a Poisson stream); returns statuses."""
    rnd = random.Random(seed)
    statuses = []
    lock = threading.Lock()
    threads = []

    def send(name, data):
        req = urllib.request.Request(f"{url}/api/runs?name=bench{len(data) % 1000}", data=data, method="POST",
                                     headers={"Content-Type": "application/octet-stream"})
        for _ in range(20):
            try:
                with urllib.request.urlopen(req, timeout=60) as r:
                    status = r.status
            except urllib.error.HTTPError as e:
                status = e.code
            except (urllib.error.URLError, OSError):
                time.sleep(0.5)
                continue
            if status != 503:
                break
            time.sleep(0.5)
        with lock:
            statuses.append(status)

    order = list(replays)
    rnd.shuffle(order)
    for name, data in order:
        t = threading.Thread(target=send, args=(name, data))
        t.start()
        threads.append(t)
        time.sleep(rnd.expovariate(rate))
    for t in threads:
        t.join()
    return statuses


def wait_final(engine_url, count, timeout):
    from sqlalchemy import create_engine, select
    from kelbix_board.db import runs
    import kelbix_board.pg  # noqa: F401
    engine = create_engine(engine_url, future=True)
    deadline = time.monotonic() + timeout
    try:
        while True:
            with engine.connect() as conn:
                rows = conn.execute(select(runs.c.id, runs.c.state, runs.c.created_at, runs.c.finished_at,
                                           runs.c.reason, runs.c.attempt)).all()
            if len(rows) >= count and all(r.state in ("verified", "rejected") for r in rows):
                return rows
            if time.monotonic() > deadline:
                return rows
            time.sleep(0.5)
    finally:
        engine.dispose()


def figures(setup, rows, statuses, cpu, web_cpu, wall):
    verified = [r for r in rows if r.state == "verified"]
    rejected = [r for r in rows if r.state == "rejected"]
    lat = [(r.finished_at - r.created_at).total_seconds() for r in verified]
    if verified:
        span = (max(r.finished_at for r in verified) - min(r.created_at for r in rows)).total_seconds()
    else:
        span = float("nan")
    reasons = {}
    for r in rejected:
        reasons[r.reason] = reasons.get(r.reason, 0) + 1
    return {
        "setup": setup, "sent": len(statuses), "accepted": sum(1 for s in statuses if s == 202),
        "verified": len(verified), "rejected": len(rejected), "unfinished": len(rows) - len(verified) - len(rejected),
        "retried": sum(1 for r in rows if (r.attempt or 0) > 1),
        "per_s": len(verified) / span if verified and span > 0 else float("nan"),
        "median": statistics.median(lat) if lat else float("nan"), "p95": percentile(lat, 0.95),
        "max": max(lat) if lat else float("nan"),
        "cpu": cpu / max(len(verified) + len(rejected), 1) if cpu is not None else float("nan"),
        "web_cpu": web_cpu, "wall": wall, "reasons": reasons,
    }


# -- the setups

def base_env(args, verifiers, data):
    return dict(os.environ, PYTHONPATH=str(BOARD), KELBIX_BOARD_DATA=str(data), KELBIX_BOARD_VERIFIERS=verifiers,
                KELBIX_BOARD_RATE_LIMIT="1000000", KELBIX_BOARD_DATABASE="", KELBIX_BOARD_BROKER="",
                KELBIX_BOARD_ADMIN_TOKEN="")


def run_embedded(args, replays, verifiers, work):
    data = work / "embedded"
    data.mkdir()
    env = base_env(args, verifiers, data)
    port = services.free_port()
    group = CpuGroup("embedded")
    serve = services.Process("serve", [PYTHON, "-m", "kelbix_board", "serve", "--port", port, "--data", data],
                             env=env, cwd=BOARD, log=work / "embedded.log", preexec=group.preexec()).start()
    try:
        services.wait_port(port, serve.proc, timeout=60, what="kelbix-board serve")
        start = time.monotonic()
        statuses = submit_all(f"http://127.0.0.1:{port}", replays, args.rate, args.seed)
        rows = wait_final(f"sqlite:///{data}/board.db", sum(s == 202 for s in statuses), args.timeout)
        wall = time.monotonic() - start
    finally:
        serve.stop(signal.SIGTERM, timeout=30)
        cpu = group.seconds()
        group.remove()
    # The verifiers ran inside the server: its time includes serving the uploads.
    return figures("embedded (SQLite, pool in the server)", rows, statuses, cpu, None, wall)


def run_queue(args, replays, verifiers, work, workers, netns=None):
    """The web tier, PostgreSQL and Redis here; `workers` queue workers, in namespaces when given."""
    name = f"queue{workers}" if netns is None else f"netns{workers}"
    root = work / name
    root.mkdir()
    listen = "127.0.0.1" if netns is None else "*"
    binds = ["127.0.0.1"] + ([] if netns is None else [netns.hub_address(i) for i in range(1, workers + 1)])
    board_group, worker_group = CpuGroup(f"{name}-board"), CpuGroup(f"{name}-workers")
    pg = services.Postgres(root=services.private_dir("kelbix-bench-pg-", services.service_user()), listen=listen)
    pg.start()
    redis = services.Redis(root=root / "redis", bind=binds,
                           password=None if netns is None else secrets.token_hex(16)).start()
    env = base_env(args, verifiers, root / "data")
    env.update(KELBIX_BOARD_DATABASE=pg.url, KELBIX_BOARD_BROKER=redis.url)
    procs = []
    try:
        services.run_logged([PYTHON, "-m", "kelbix_board", "migrate"], env=env, cwd=BOARD)
        port = services.free_port()
        web_argv = [a if a != "127.0.0.1:8000" else f"127.0.0.1:{port}" for a in web_command()]
        web = services.Process("web", web_argv, env=env, cwd=BOARD, log=root / "web.log",
                               preexec=board_group.preexec()).start()
        services.wait_port(port, web.proc, timeout=60, what="the web tier")
        for i in range(1, workers + 1):
            wenv = dict(env)
            argv = [PYTHON, "-m", "kelbix_board", "worker", "--name", f"w{i}@%h", "--log-level", "WARNING"]
            if netns is not None:
                far = netns.hub_address(i)
                wenv["KELBIX_BOARD_DATABASE"] = pg.url.replace("127.0.0.1", far)
                wenv["KELBIX_BOARD_BROKER"] = redis.url.replace("@127.0.0.1:", f"@{far}:")
                argv = netns.enter(netns.worker_ns(i)) + argv
            procs.append(services.Process(f"worker{i}", argv, env=wenv, cwd=BOARD, log=root / f"worker{i}.log",
                                          preexec=worker_group.preexec()).start())
        time.sleep(2.0)  # the workers connect and wait for work
        start = time.monotonic()
        statuses = submit_all(f"http://127.0.0.1:{port}", replays, args.rate, args.seed)
        rows = wait_final(pg.url, sum(s == 202 for s in statuses), args.timeout)
        wall = time.monotonic() - start
        for p in procs:
            p.stop(signal.SIGTERM, timeout=60)
        web.stop(signal.SIGTERM, timeout=30)
        where = "own netns" if netns else "here"
        label = f"{workers} queue worker{'s' if workers > 1 else ''} ({where})"
        return figures(label, rows, statuses, worker_group.seconds(), board_group.seconds(), wall)
    finally:
        for p in procs:
            p.stop()
        services.stop_all()
        redis.cleanup()
        pg.cleanup()
        board_group.remove()
        worker_group.remove()


def web_command():
    """The web tier as the shipped unit starts it."""
    import shlex
    text = (BOARD / "deploy" / "kelbix-board-web.service").read_text().replace("\\\n", " ")
    line = next(l for l in text.splitlines() if l.startswith("ExecStart="))
    return shlex.split(line[len("ExecStart="):])


class Namespaces:
    """A hub namespace for the board and one per worker, joined by veth pairs.

    Only loopback-range addresses: 127.100.i.1 (hub side) and 127.100.i.2
    (worker side). The kernel routes 127/8 off the loopback device only with
    route_localnet, and the hub gives up its catch-all local 127/8 route so
    the worker addresses are reachable through the pairs.
    """

    def __init__(self, count):
        tag = os.getpid() % 100000
        self.hub = f"kbhub{tag}"
        self.tag = tag
        self.count = count

    @staticmethod
    def enter(ns):
        # nsenter changes the network namespace only; `ip netns exec` would
        # also mount a fresh /sys and hide the cgroups the figures come from.
        return ["nsenter", f"--net=/run/netns/{ns}", "--"]

    def worker_ns(self, i):
        return f"kbw{self.tag}-{i}"

    def hub_address(self, i):
        return f"127.100.{i}.1"

    def ip(self, *argv):
        subprocess.run(["ip", *argv], check=True)

    def sysctl(self, ns, key):
        subprocess.run(["ip", "netns", "exec", ns, "sysctl", "-qw", f"{key}=1"], check=True)

    def create(self):
        self.ip("netns", "add", self.hub)
        self.ip("-n", self.hub, "link", "set", "lo", "up")
        self.ip("-n", self.hub, "route", "del", "table", "local", "127.0.0.0/8", "dev", "lo")
        self.sysctl(self.hub, "net.ipv4.conf.all.route_localnet")
        for i in range(1, self.count + 1):
            ns, hub_if, ns_if = self.worker_ns(i), f"kbh{self.tag}-{i}"[:15], f"kbv{self.tag}-{i}"[:15]
            self.ip("netns", "add", ns)
            self.sysctl(ns, "net.ipv4.conf.all.route_localnet")
            self.ip("link", "add", hub_if, "netns", self.hub, "type", "veth", "peer", "name", ns_if, "netns", ns)
            self.ip("-n", self.hub, "addr", "add", f"127.100.{i}.1/24", "dev", hub_if)
            self.ip("-n", ns, "addr", "add", f"127.100.{i}.2/24", "dev", ns_if)
            self.sysctl(self.hub, f"net.ipv4.conf.{hub_if}.route_localnet")
            self.sysctl(ns, f"net.ipv4.conf.{ns_if}.route_localnet")
            self.ip("-n", self.hub, "link", "set", hub_if, "up")
            self.ip("-n", ns, "link", "set", ns_if, "up")
        return self

    def delete(self):
        for i in range(1, self.count + 1):
            subprocess.run(["ip", "netns", "del", self.worker_ns(i)], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "netns", "del", self.hub], stderr=subprocess.DEVNULL)


def run_netns(args, work, workers):
    """Runs one namespaced setup inside the hub namespace (this script again) and reads its figures."""
    ns = Namespaces(workers)
    try:
        ns.create()
        argv = ns.enter(ns.hub) + [PYTHON, __file__, "--inner-netns", str(workers),
                "--inner-tag", str(ns.tag), "--inner-work", str(work)] + args.passthrough
        # A Process of ours: stopped (SIGTERM, which stops what it started)
        # with everything else if this run is interrupted.
        log = work / f"netns{workers}.log"
        inner = services.Process(f"netns{workers}", argv, cwd=BOARD, log=log).start()
        inner.proc.wait()
        inner.stop()
        lines = [l for l in log.read_text(errors="replace").splitlines() if l.startswith("{")]
        if inner.proc.returncode != 0 or not lines:
            print(f"netns {workers}: failed ({inner.proc.returncode}):\n{inner.log()[-2000:]}", file=sys.stderr)
            return None
        return json.loads(lines[-1])
    finally:
        ns.delete()


# -- output

def table(results):
    head = (f"{'setup':40} {'sent':>5} {'verif':>5} {'rej':>4} {'left':>4} {'verified/s':>10} "
            f"{'median s':>9} {'p95 s':>7} {'max s':>7} {'CPU/verif s':>11} {'web CPU s':>9}")
    print(head)
    print("-" * len(head))
    for r in results:
        web = f"{r['web_cpu']:9.1f}" if r.get("web_cpu") is not None else f"{'-':>9}"
        print(f"{r['setup']:40} {r['sent']:5d} {r['verified']:5d} {r['rejected']:4d} {r['unfinished']:4d} "
              f"{r['per_s']:10.2f} {r['median']:9.2f} {r['p95']:7.2f} {r['max']:7.2f} {r['cpu']:11.3f} {web}")
    for r in results:
        for reason, n in r["reasons"].items():
            print(f"  {r['setup']}: {n} rejected: {reason}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--count", type=int, default=500, help="submissions per setup (default 500)")
    p.add_argument("--rate", type=float, default=8.0, help="mean submissions per second (default 8)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--setups", default=",".join(SETUPS), help=f"comma-separated, from {', '.join(SETUPS)}")
    p.add_argument("--game", default=str(REPO / "build" / "game"), help="built game folder (kelbix and content)")
    p.add_argument("--bot-replays", help="folder of bot-*.kbr (made with build/bench/bot_replays if short)")
    p.add_argument("--min-seconds", type=float, default=30.0)
    p.add_argument("--max-seconds", type=float, default=600.0)
    p.add_argument("--timeout", type=float, default=900.0, help="seconds to wait for the last verdict")
    p.add_argument("--keep", action="store_true", help="keep the work folder (logs) at the end")
    p.add_argument("--inner-netns", type=int, help=argparse.SUPPRESS)
    p.add_argument("--inner-tag", type=int, help=argparse.SUPPRESS)
    p.add_argument("--inner-work", help=argparse.SUPPRESS)
    args = p.parse_args()

    if args.inner_netns:
        # Inside the hub namespace: one setup, its figures as one JSON line.
        work = Path(args.inner_work)
        ns = Namespaces(args.inner_netns)
        ns.tag = args.inner_tag
        replays = [(f.name, f.read_bytes()) for f in sorted((work / "replays").glob("*.kbr"))]
        sub = work / f"ns{args.inner_netns}"
        sub.mkdir()
        result = run_queue(args, replays, str(work / "verifiers"), sub, args.inner_netns, netns=ns)
        print(json.dumps(result, default=str))
        return 0

    setups = [s for s in args.setups.split(",") if s]
    unknown = set(setups) - set(SETUPS)
    if unknown:
        p.error(f"unknown setups: {sorted(unknown)}")
    if any(s.startswith("netns") for s in setups) and os.geteuid() != 0:
        p.error("the netns setups need root")
    args.passthrough = ["--count", str(args.count), "--rate", str(args.rate), "--seed", str(args.seed),
                        "--timeout", str(args.timeout)]
    work = Path(tempfile.mkdtemp(prefix="kelbix-board-bench-"))
    work.chmod(0o755)
    results = []
    try:
        replays = make_replays(args, work)
        (work / "replays").mkdir()
        for name, data in replays:
            (work / "replays" / name).write_bytes(data)
        verifiers = make_verifiers(args, work)
        frames = [int.from_bytes(d[14:18], "little") for _, d in replays]
        print(f"{len(replays)} replays, {sum(frames) / 25 / 60:.0f} minutes of play "
              f"({min(frames)} to {max(frames)} frames); {os.cpu_count()} cores; "
              f"{args.rate:g} submissions/s on average; load {load_average()}", flush=True)
        for setup in setups:
            t = time.monotonic()
            if setup == "embedded":
                r = run_embedded(args, replays, verifiers, work)
            elif setup.startswith("queue"):
                r = run_queue(args, replays, verifiers, work, int(setup[-1]))
            else:
                r = run_netns(args, work, int(setup[-1]))
            if r:
                results.append(r)
                print(f"  {setup}: {r['verified']} verified in {time.monotonic() - t:.0f} s; load {load_average()}",
                      flush=True)
        print()
        table(results)
        print(f"\nload average at the end: {load_average()}")
    finally:
        services.stop_all()
        if args.keep:
            print(f"logs and data kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
