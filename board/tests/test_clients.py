"""Slow and hostile clients against `kelbix-board serve`, on loopback: pages
keep answering while they hold their connections, and the server's time
limits close what never finishes."""
import json
import logging
import os
import socket
import threading
import time
import urllib.request
from types import SimpleNamespace

import pytest

import services
from conftest import BOARD

PAGE_BUDGET = 1.0
SITE = os.path.join(BOARD, "deploy", "kelbix-board.nginx")


def page_seconds(url):
    started = time.monotonic()
    with urllib.request.urlopen(url + "/", timeout=10) as r:
        r.read()
    return time.monotonic() - started


def connect(server):
    s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    return s


HALF = b"GET / HTTP/1.1\r\nHost: board\r\nAccept: */*\r\n"
HUGE = (b"POST /api/runs?name=Ana HTTP/1.1\r\nHost: board\r\nContent-Type: application/octet-stream\r\n"
        b"Content-Length: 10737418240\r\n\r\n" + b"K" * 4096)
ASKED = b"GET /estilo.css HTTP/1.1\r\nHost: board\r\n\r\n"


def closed_after(sock, deadline):
    """Seconds until the server closes sock (reading whatever it answers), or None by deadline."""
    started = time.monotonic()
    sock.settimeout(0.2)
    while time.monotonic() - started < deadline:
        try:
            if sock.recv(65536) == b"":
                return time.monotonic() - started
        except socket.timeout:
            continue
        except ConnectionError:
            return time.monotonic() - started
    return None


@pytest.fixture(scope="module")
def server(make_server):
    return make_server()


class Front:
    """The shipped nginx site on a loopback port in front of a board, with
    the timeouts it ships or shorter ones."""

    def __init__(self, board, **timeouts):
        rewrites = [("listen 80;\n    listen [::]:80;", "listen 127.0.0.1:{port};"),
                    ("server 127.0.0.1:8000;", f"server 127.0.0.1:{board.port};"),
                    ("/opt/kelbix-board/", f"{BOARD}/"), ("/var/log/nginx/", "{root}/")]
        rewrites += [(f"{name} {shipped};", f"{name} {value};") for name, (shipped, value) in timeouts.items()]
        self.nginx = services.Nginx(SITE, rewrites).start()
        self.port = self.nginx.port
        self.url = f"http://127.0.0.1:{self.port}"


@pytest.fixture(scope="module")
def fronts(make_server):
    made = {}

    def front(strict):
        if strict not in made:
            board = make_server(KELBIX_BOARD_TRUST_FORWARDED=1)
            made[strict] = Front(board, **({"client_header_timeout": ("10s", "2s"),
                                             "keepalive_timeout": ("30s", "2s")} if strict else {}))
        return made[strict]
    yield front
    for f in made.values():
        f.nginx.cleanup()


# Each row opens its connections, keeps them as the row says for a few
# seconds, and asks for the front page meanwhile: from the board's own
# server, and through the nginx site.
@pytest.mark.parametrize("via", ["serve", "nginx"])
@pytest.mark.parametrize("case, count, first, drip", [
    ("8 half requests", 8, HALF, None),
    ("200 sending a byte every 2 s", 200, b"G", b"E"),
    ("10 GB declared, 4 KB sent", 8, HUGE, None),
    ("200 idle keep-alives", 200, ASKED, None),
])
def test_pages_answer_while_clients_hold_connections(server, fronts, via, case, count, first, drip):
    if via == "nginx":
        server = fronts(False)
    socks = [connect(server) for _ in range(count)]
    try:
        for s in socks:
            s.sendall(first)
        took = []
        for round_ in range(4):
            took.append(page_seconds(server.url))
            if drip:
                for s in socks:
                    s.sendall(drip)
            time.sleep(1.0 if round_ < 3 else 0)
        assert max(took) < PAGE_BUDGET, (case, took)
    finally:
        for s in socks:
            s.close()


@pytest.fixture(scope="module")
def strict(make_server):
    return make_server(KELBIX_BOARD_HEADER_SECONDS=2, KELBIX_BOARD_BODY_SECONDS=3, KELBIX_BOARD_IDLE_SECONDS=2)


def drip_forever(sock, data, every, stop):
    for byte in data:
        if stop.wait(every):
            return
        try:
            sock.sendall(bytes([byte]))
        except OSError:
            return


# What the server closes, and when: a byte every half second keeps the
# connection active, so only the limit on the whole request ends it. nginx
# bounds a body's pauses, not its length in time: it holds such a body
# itself, and the board never sees it.
@pytest.mark.parametrize("via, case, sent, dripped, at_least, at_most", [
    ("serve", "headers a byte at a time", b"G", b"ET / HTTP/1.1\r\nHost: board\r\n" * 20, 1.5, 4.5),
    ("serve", "body a byte at a time",
     b"POST /api/runs?name=Ana HTTP/1.1\r\nHost: b\r\nContent-Length: 5000\r\n\r\n", b"K" * 5000, 2.5, 5.5),
    ("serve", "idle after an answer", ASKED, b"", 1.5, 4.5),
    ("nginx", "headers a byte at a time", b"G", b"ET / HTTP/1.1\r\nHost: board\r\n" * 20, 1.5, 4.5),
    ("nginx", "idle after an answer", ASKED, b"", 1.5, 4.5),
])
def test_time_limits_close_what_never_finishes(strict, fronts, via, case, sent, dripped, at_least, at_most):
    if via == "nginx":
        strict = fronts(True)
    sock = connect(strict)
    stop = threading.Event()
    dripper = threading.Thread(target=drip_forever, args=(sock, dripped, 0.5, stop), daemon=True)
    try:
        sock.sendall(sent)
        dripper.start()
        took = closed_after(sock, 10)
        assert took is not None and at_least <= took <= at_most, (case, took)
    finally:
        stop.set()
        dripper.join(5)
        sock.close()
    assert page_seconds(strict.url) < PAGE_BUDGET


@pytest.mark.parametrize("via", ["serve", "nginx"])
def test_declared_length_over_the_limit_is_refused_at_once(server, fronts, via):
    if via == "nginx":
        server = fronts(False)
    sock = connect(server)
    try:
        started = time.monotonic()
        sock.sendall(HUGE)
        answer = b""
        # nginx may cut the connection once it has answered.
        while b"\r\n\r\n" not in answer or (via == "serve" and not answer.rstrip().endswith(b"}")):
            try:
                chunk = sock.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            answer += chunk
        took = time.monotonic() - started
    finally:
        sock.close()
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 413") and took < PAGE_BUDGET, (head, took)
    if via == "serve":
        assert "too large" in json.loads(body)["error"]


def ask(port, request, source="127.0.0.1"):
    """(status, headers, body) of one raw request; the answer's own length ends the read."""
    with socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0)) as s:
        s.sendall(request)
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = s.recv(65536)
            assert chunk, answer
            answer += chunk
        head, _, body = answer.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {k.lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
        while len(body) < int(headers["content-length"]):
            chunk = s.recv(65536)
            assert chunk, (head, body)
            body += chunk
    return int(lines[0].split()[1]), headers, body


@pytest.fixture(scope="module")
def dark_front(make_server):
    """The site in front of a board that has since stopped."""
    board = make_server()
    front = Front(board)
    page_seconds(front.url)  # leaves nginx a kept-alive connection that the stop cuts
    board.stop()
    yield front
    front.nginx.cleanup()


@pytest.fixture(scope="module")
def mute_front():
    """The site in front of a port that takes connections and never answers, read limit 1 s."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        front = Front(SimpleNamespace(port=listener.getsockname()[1]), proxy_read_timeout=("60s", "1s"))
        yield front
        front.nginx.cleanup()


def get(path, extra=b""):
    return b"GET " + path + b" HTTP/1.1\r\nHost: board\r\n" + extra + b"Connection: close\r\n\r\n"


def post(path, length):
    return (b"POST " + path + b" HTTP/1.1\r\nHost: board\r\nContent-Type: application/octet-stream\r\n"
            b"Content-Length: %d\r\n\r\n" % length)


OVER = 1088 * 1024 + 1  # one byte past the site's client_max_body_size
PAD = b"X-Pad: " + b"x" * 20000 + b"\r\n"  # past nginx's 8 KiB for one header line


# nginx's own refusals and failures: JSON with a reason under /api/, as the
# board answers, a plain page elsewhere. None as the reason means a page.
@pytest.mark.parametrize("front, request_, status, reason, retry", [
    pytest.param("dark", post(b"/api/runs?name=Ana", OVER), 413, "too large", None, id="api 413"),
    pytest.param("dark", post(b"/subir", OVER), 413, None, None, id="page 413"),
    pytest.param("dark", get(b"/api/runs/1"), 502, "not answering", "5", id="api 502"),
    pytest.param("dark", get(b"/"), 502, None, "5", id="page 502"),
    pytest.param("mute", get(b"/api/runs/1"), 504, "too long", None, id="api 504"),
    pytest.param("dark", get(b"/api/runs/1", b"Host: other\r\n"), 400, "not understood", None, id="api two Hosts"),
    pytest.param("dark", get(b"/api/runs/1", PAD), 431, "headers are too large", None, id="api headers too large"),
    pytest.param("dark", b"NOT HTTP AT ALL\r\n\r\n", 400, None, None, id="no request line"),
])
def test_the_front_answers_its_own_errors_as_the_board_does(dark_front, mute_front, front, request_, status,
                                                            reason, retry):
    port = (dark_front if front == "dark" else mute_front).port
    got, headers, body = ask(port, request_)
    assert got == status, (got, body)
    assert headers.get("retry-after") == retry
    if reason:
        assert headers["content-type"] == "application/json"
        answer = json.loads(body)
        assert list(answer) == ["error"] and reason in answer["error"], answer
    else:
        assert headers["content-type"] == "text/plain; charset=utf-8" and body.strip(), (headers, body)


def test_the_front_s_rate_limit_answers_json(dark_front):
    # From an address of its own, so the burst leaves the other rows' budget alone.
    statuses = [ask(dark_front.port, post(b"/api/runs?name=Ana", 0), source="127.0.0.2")[0] for _ in range(30)]
    status, headers, body = ask(dark_front.port, post(b"/api/runs?name=Ana", 0), source="127.0.0.2")
    assert 502 in statuses and (status, headers["retry-after"]) == (429, "1"), statuses
    assert json.loads(body) == {"error": "too many requests; try again later"}


def test_a_fault_answers_json_or_a_page_and_logs_one_line(tmp_path, caplog, monkeypatch):
    from kelbix_board import migrate, store, web
    from kelbix_board.settings import Settings
    settings = Settings(data=str(tmp_path))
    migrate.upgrade(settings)
    app = web.create_app(settings, dispatcher=object())

    def broken(*_):
        raise RuntimeError("disk on fire\nsecond line")
    monkeypatch.setattr(store, "run", broken)
    client = app.test_client()
    with caplog.at_level(logging.INFO):
        api, page = client.get("/api/runs/1"), client.get("/partidas/1")
    assert (api.status_code, api.is_json, page.status_code, page.is_json) == (500, True, 500, False)
    assert "logged" in api.get_json()["error"]
    faults = [r for r in caplog.records if r.levelno >= logging.WARNING]
    assert len(faults) == 2, [r.getMessage() for r in faults]
    for r in faults:
        assert r.exc_info is None and "\n" not in r.getMessage() and "disk on fire" in r.getMessage()
