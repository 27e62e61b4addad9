"""kelbix-board serve | submit | hide | held | clear | release | migrate | rebuild | worker | render."""
import argparse
import json
import logging
import os
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

from . import settings as settings_module

EXIT_VERIFIED, EXIT_REJECTED, EXIT_USAGE = 0, 1, 2


class UsageError(Exception):
    pass


def serve(args):
    from . import migrate, server
    from .web import FORM_OVERHEAD, create_app
    overrides = {}
    if args.data:
        overrides["data"] = args.data
    settings = settings_module.from_env(**overrides)
    if args.data:
        # Children (verifiers, queue workers) build their settings from the environment too.
        os.environ["KELBIX_BOARD_DATA"] = args.data
    migrate.upgrade(settings)
    app = create_app(settings)

    def stop_verifiers():
        # On a clean stop the pool's claims go back to pending at once.
        app.extensions["board"]["dispatcher"].stop()

    print(f"kelbix-board: listening on http://{args.host}:{args.port}/ (data in {os.path.abspath(settings.data)}, "
          f"{settings.workers} verifiers)", flush=True)
    # One process: its pool of verifiers is sized to the cores, and threads
    # serve the pages while verifiers run.
    server.serve(app, settings, args.host, args.port, args.threads, settings.max_replay_bytes + FORM_OVERHEAD,
                 access=args.access_log, on_stop=stop_verifiers)
    return 0


def migrate_command(args):
    from . import migrate
    settings = settings_module.from_env(**({"data": args.data} if args.data else {}))
    migrate.upgrade(settings)
    print(f"database at {settings.database_url.split('@')[-1]} is up to date")
    return 0


def rebuild_command(args):
    from . import migrate
    settings = settings_module.from_env(**({"data": args.data} if args.data else {}))
    migrate.upgrade(settings)
    print(f"{migrate.rebuild(settings)} best rows built from the runs")
    return 0


def render(args):
    """Renders one verified run's video here and now, again if it has one."""
    from . import migrate, videos
    from .db import make_engine
    settings = settings_module.from_env(**({"data": args.data} if args.data else {}))
    migrate.upgrade(settings)
    engine = make_engine(settings)
    state = videos.render(engine, args.run_id, settings, again=True)
    if state == "ready":
        print(f"run {args.run_id}: {videos.video_path(settings, args.run_id)}")
        return 0
    if state is None:
        print(f"kelbix-board render: run {args.run_id} is not a verified, shown run, or is being rendered now",
              file=sys.stderr)
        return EXIT_REJECTED
    row = videos.row(engine, args.run_id)
    print(f"kelbix-board render: run {args.run_id}: {row.reason if row else 'no video'}", file=sys.stderr)
    return EXIT_REJECTED


def worker(args):
    from . import queue
    settings = settings_module.from_env()
    if not settings.broker:
        print("kelbix-board worker: set KELBIX_BOARD_BROKER (e.g. redis://127.0.0.1:6379/0) and "
              "KELBIX_BOARD_DATABASE", file=sys.stderr)
        return EXIT_USAGE
    queue.worker_main(name=args.name, loglevel=args.log_level, settings=settings)
    return 0


def _admin(command, args, path, body=None):
    """(status, answer) of an admin request with the board's token, or an exit code when it cannot be made."""
    token = settings_module.from_env().admin_token
    if not token:
        print(f"kelbix-board {command}: set KELBIX_BOARD_ADMIN_TOKEN to the board's admin token", file=sys.stderr)
        return EXIT_USAGE, None
    server = args.server.rstrip("/")
    headers = {"Authorization": f"Bearer {token}"}
    if body is not None:
        headers["Content-Type"] = "application/json"
    try:
        status, answer = _request(f"{server}{path}", json.dumps(body).encode() if body is not None else None,
                                  headers, method="POST" if body is not None else "GET")
    except (urllib.error.URLError, OSError, ValueError) as e:
        print(f"kelbix-board {command}: cannot reach {server}: {getattr(e, 'reason', e)}", file=sys.stderr)
        return EXIT_USAGE, None
    if status != 200:
        print(f"kelbix-board {command}: refused ({status}): {answer.get('error', 'no reason given')}",
              file=sys.stderr)
        return EXIT_REJECTED, None
    return 0, answer


def hide(args):
    code, _ = _admin("hide", args, f"/api/runs/{args.run_id}/hide", {"why": args.why})
    if code == 0:
        print(f"run {args.run_id} hidden: {args.why}")
    return code


def held(args):
    code, answer = _admin("held", args, "/api/held")
    if code == 0:
        for run in answer["held"]:
            print(f"run {run['id']} by {run['name']} (score {run['score']}) held as a copy of run {run['copy_of']}")
    return code


def clear(args):
    code, _ = _admin("clear", args, f"/api/runs/{args.run_id}/clear", {})
    if code == 0:
        print(f"run {args.run_id} cleared: it counts on the boards")
    return code


def release(args):
    code, answer = _admin("release", args, "/api/names/release", {"name": args.name})
    if code == 0:
        print(f"name {answer['name']} released: the next signed run under it takes it")
    return code


def _request(url, data=None, headers=None, timeout=30, method=None):
    req = urllib.request.Request(url, data=data, headers=headers or {},
                                 method=method or ("POST" if data is not None else "GET"))
    try:
        with urllib.request.urlopen(req, timeout=timeout) as response:
            return response.status, json.loads(response.read(1 << 20) or b"{}")
    except urllib.error.HTTPError as e:
        try:
            body = json.loads(e.read(1 << 20) or b"{}")
        except ValueError:
            body = {}
        return e.code, body


def submit(args):
    server = args.server.rstrip("/")
    try:
        with open(args.file, "rb") as f:
            data = f.read((1 << 20) * 4)
    except OSError as e:
        print(f"kelbix-board submit: {args.file}: {e.strerror}", file=sys.stderr)
        return EXIT_USAGE
    url = f"{server}/api/runs?" + urllib.parse.urlencode({"name": args.name})
    try:
        status, body = _request(url, data, {"Content-Type": "application/octet-stream"})
    except (urllib.error.URLError, OSError, ValueError) as e:
        print(f"kelbix-board submit: cannot reach {server}: {getattr(e, 'reason', e)}", file=sys.stderr)
        return EXIT_USAGE
    if status != 202:
        where = f" (first sent as {server}{body['page']})" if body.get("page") else ""
        print(f"kelbix-board submit: refused ({status}): {body.get('error', 'no reason given')}{where}",
              file=sys.stderr)
        return EXIT_REJECTED if status in (400, 409, 413) else EXIT_USAGE
    print(f"{server}{body['page']}", flush=True)
    if not args.wait:
        return 0
    deadline = time.monotonic() + args.timeout
    delay = 0.2
    while True:
        try:
            status, run = _request(server + body["run"])
        except (urllib.error.URLError, OSError, ValueError) as e:
            print(f"kelbix-board submit: lost {server}: {getattr(e, 'reason', e)}", file=sys.stderr)
            return EXIT_USAGE
        state = run.get("state")
        if state == "verified":
            score = run.get("score")
            print(f"verified: score {score if score is not None else '-'}, level {run.get('level') or '-'}, "
                  f"{run.get('frames')} frames")
            return EXIT_VERIFIED
        if state in ("rejected", "hidden"):
            # A run that re-ran as one already on the board points at the first (409).
            where = f" (first sent as {server}{run['page']})" if status == 409 and run.get("page") else ""
            print(f"{state}: {run.get('reason')}{where}")
            return EXIT_REJECTED
        if time.monotonic() > deadline:
            print(f"kelbix-board submit: still {state} after {args.timeout:.0f} s", file=sys.stderr)
            return EXIT_USAGE
        time.sleep(delay)
        delay = min(delay * 1.5, 2.0)


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def parser():
    p = Parser(prog="kelbix-board", description="Kelbix score board")
    sub = p.add_subparsers(dest="command", required=True)
    s = sub.add_parser("serve", help="serve the board")
    s.add_argument("--host", default="127.0.0.1")
    s.add_argument("--port", type=int, default=8080)
    s.add_argument("--data", help="data folder (default $KELBIX_BOARD_DATA or ./board-data)")
    s.add_argument("--threads", type=int, default=8)
    s.add_argument("--access-log", action="store_true")
    s.set_defaults(handler=serve)
    m = sub.add_parser("migrate", help="bring the database up to date")
    m.add_argument("--data")
    m.set_defaults(handler=migrate_command)
    r = sub.add_parser("rebuild", help="build each player's best per board again from the runs")
    r.add_argument("--data")
    r.set_defaults(handler=rebuild_command)
    w = sub.add_parser("worker", help="verify runs from the queue (needs KELBIX_BOARD_BROKER)")
    w.add_argument("--name", help="the worker's name, e.g. worker1@%%h (default: celery@host)")
    w.add_argument("--log-level", default="INFO")
    w.set_defaults(handler=worker)
    r = sub.add_parser("render", help="render a verified run's video now")
    r.add_argument("run_id", metavar="RUN", type=int)
    r.add_argument("--data")
    r.set_defaults(handler=render)
    u = sub.add_parser("submit", help="send a replay")
    u.add_argument("file")
    u.add_argument("--name", required=True)
    u.add_argument("--server", default="http://127.0.0.1:8080")
    u.add_argument("--wait", action="store_true", help="wait for the verdict")
    u.add_argument("--timeout", type=float, default=3600.0)
    u.set_defaults(handler=submit)
    h = sub.add_parser("hide", help="hide a run and its replay (needs KELBIX_BOARD_ADMIN_TOKEN)")
    h.add_argument("run_id", metavar="RUN", type=int)
    h.add_argument("--why", required=True)
    h.add_argument("--server", default="http://127.0.0.1:8080")
    h.set_defaults(handler=hide)
    for name, handler, what in [("held", held, "list the runs held as copies"),
                                ("clear", clear, "let a run held as a copy count (it is its player's own)"),
                                ("release", release, "free a name from its key (a player who lost the key)")]:
        c = sub.add_parser(name, help=f"{what} (needs KELBIX_BOARD_ADMIN_TOKEN)")
        if name == "clear":
            c.add_argument("run_id", metavar="RUN", type=int)
        if name == "release":
            c.add_argument("name", metavar="NAME")
        c.add_argument("--server", default="http://127.0.0.1:8080")
        c.set_defaults(handler=handler)
    return p


def main(argv=None):
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(name)s: %(message)s")
    try:
        args = parser().parse_args(argv)
    except UsageError as e:
        print(f"kelbix-board: {e}", file=sys.stderr)
        return EXIT_USAGE
    try:
        return args.handler(args)
    except ValueError as e:
        # A setting that makes no sense: one line, as for a wrong option.
        if "KELBIX_BOARD_" not in str(e):
            raise
        print(f"kelbix-board: {e}", file=sys.stderr)
        return EXIT_USAGE
