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
        # nginx's page is HTML and it may cut the connection once it has answered.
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
