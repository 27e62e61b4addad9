"""The API over a real gunicorn, with the built game as verifier."""
import http.client as httpclient
import json
import os
import random
import threading

import pytest

import kbr
from conftest import API_ROWS, golden, golden_names, http, run_game, wait_final

MIB = 1 << 20


@pytest.fixture(scope="module")
def server(make_server):
    return make_server()


def post(server, data, name="Ana", **headers):
    url = f"{server.url}/api/runs?name={name}"
    status, _, body = http("POST", url, data, dict({"Content-Type": "application/octet-stream"}, **headers))
    return status, json.loads(body)


def best(outcome):
    games = outcome["games"]
    if not games:
        return None, None
    g = max(games, key=lambda g: g["score"])
    return g["score"], g["level"]


def changed(name, **fields):
    r = kbr.Replay(golden(name))
    for k, v in fields.items():
        setattr(r, k, v)
    return r.bytes()


def cut(name, frames, relabel=None):
    r = kbr.Replay(golden(name)).cut(frames)
    if relabel is not None:
        r.end = relabel
    return r.bytes()


def other_content():
    return kbr.Replay(golden("bot.kbr")).content_hash_changed("fpg/kelbix.fpg").bytes()


@pytest.mark.parametrize("name", golden_names())
def test_golden_replay_verified_with_the_games_own_outcome(make_server, game, name):
    # A board each: the signed title run re-runs as the unsigned one, which would be the same run.
    server = make_server()
    status, body = post(server, golden(name), name="Golden")
    assert status == 202, body
    run = wait_final(server.url, body["run"])
    expected = game["outcomes"][name]
    assert run["state"] == "verified", run
    assert (run["score"], run["level"]) == best(expected)
    assert [g["score"] for g in run["games"]] == [g["score"] for g in expected["games"]]
    assert run["frames"] == expected["frames"]
    API_ROWS.append((f"golden {name}", status, run["state"], f"score {run['score']}, level {run['level']}"))


# Refused by a quick look, before anything is stored.
@pytest.mark.parametrize("case, data, name, status, reason", [
    ("empty body", b"", "Ana", 400, "empty upload"),
    ("1 MiB + 1 byte", b"K" * (MIB + 1), "Ana", 413, "larger than 1024 KiB"),
    ("random bytes", random.Random(7).randbytes(5000), "Ana", 400, "not a replay"),
    ("zero frames", changed("bot.kbr", frames=0), "Ana", 400, "nothing recorded"),
    ("frames past the bytes", changed("title.kbr", frames=10 ** 6), "Ana", 400, "cannot fit"),
    ("name too long", golden("bot.kbr"), "A" * 17, 400, "too long"),
    ("name with HTML", golden("bot.kbr"), "%3Cb%3Ex%3C%2Fb%3E", 400, "only letters"),
    ("no name", golden("bot.kbr"), "", 400, "a name is needed"),
])
def test_refused_at_the_door(server, case, data, name, status, reason):
    got, body = post(server, data, name=name)
    assert (got, reason in body.get("error", "")) == (status, True), body
    API_ROWS.append((case, got, "-", body["error"]))


# Stored, then rejected by the verifier (or by the board's own folder of versions):
# the API's reason in English, the page's in Spanish.
@pytest.mark.parametrize("case, data, reason, shown", [
    ("other content", other_content(), "other content: fpg/kelbix.fpg is not the file recorded",
     "otro contenido: fpg/kelbix.fpg no es el archivo grabado"),
    ("other version", changed("bot.kbr", program="kelbix 0.0.9"), "version kelbix 0.0.9 is not verified here",
     "la versión kelbix 0.0.9 no se verifica aquí"),
    ("cut, relabelled ended", cut("bot.kbr", 600, relabel=1), "labelled ended",
     "fotograma (599), pero la repetición está marcada como terminada"),
    ("damaged checksum", golden("pad.kbr")[:-1] + bytes([golden("pad.kbr")[-1] ^ 1]), "damaged",
     "repetición dañada (la suma de control no cuadra)"),
], ids=["other content", "other version", "cut relabelled ended", "damaged checksum"])
def test_rejected_after_the_rerun(server, case, data, reason, shown):
    status, body = post(server, data)
    assert status == 202, body
    run = wait_final(server.url, body["run"])
    assert run["state"] == "rejected" and reason in run["reason"], run
    assert run["score"] is None and run["games"] == []
    page = http("GET", server.url + body["page"])[2].decode()
    assert shown in page and run["reason"] not in page, page
    API_ROWS.append((case, status, run["state"], run["reason"]))


def test_cut_replay_verified_as_cut(server, game, tmp_path):
    data = cut("bot.kbr", 600)
    status, body = post(server, data)
    run = wait_final(server.url, body["run"])
    expected = run_game(game, data, str(tmp_path))
    assert (status, run["state"], run["end"]) == (202, "verified", "cut")
    assert (run["score"], run["level"]) == best(expected)
    assert run["games"][-1]["end"] == "cut"
    API_ROWS.append(("cut (honestly)", status, run["state"], f"score {run['score']}, ended {run['end']}"))


def test_same_bytes_twice_points_at_the_first(server):
    data = cut("pad.kbr", 200)
    first, body = post(server, data, name="Primero")
    again, second = post(server, data, name="Segundo")
    assert (first, again) == (202, 409)
    assert second["run"] == body["run"] and second["page"] == body["page"]
    API_ROWS.append(("same bytes twice", again, "-", f"{second['error']}: {second['page']}"))


def test_size_is_read_with_a_bound_not_from_the_header(server):
    """A chunked body declares no length; one that lies about its length gets only what it declared."""
    conn = httpclient.HTTPConnection("127.0.0.1", server.port, timeout=60)
    conn.putrequest("POST", "/api/runs?name=Ana")
    conn.putheader("Transfer-Encoding", "chunked")
    conn.endheaders()
    chunk = b"K" * 65536
    try:
        for _ in range(2 * MIB // len(chunk)):
            conn.send(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        conn.send(b"0\r\n\r\n")
    except (BrokenPipeError, ConnectionResetError):
        pass  # the server may stop reading once it has seen too much
    response = conn.getresponse()
    answer = json.loads(response.read())
    conn.close()
    assert response.status == 413, answer
    API_ROWS.append(("chunked 2 MiB, no length", 413, "-", answer["error"]))

    status, body = post(server, golden("bot.kbr"), **{"Content-Length": "40"})
    assert status == 400 and "damaged replay" in body["error"]


def test_rate_limit(make_server):
    limited = make_server(KELBIX_BOARD_RATE_LIMIT=2)
    statuses = [post(limited, cut("pad.kbr", n))[0] for n in (100, 101, 102)]
    status, body = post(limited, cut("pad.kbr", 103))
    assert statuses == [202, 202, 429] and status == 429
    assert "too many submissions" in body["error"]
    API_ROWS.append(("third from one address", 429, "-", body["error"]))


def test_unknown_and_hidden_runs(make_server, server):
    status, _, _ = http("GET", server.url + "/api/runs/999999")
    assert status == 404
    guarded = make_server(KELBIX_BOARD_ADMIN_TOKEN="s3cret-for-test")
    _, body = post(guarded, cut("pad.kbr", 150))
    run_id = body["id"]
    hide = f"{guarded.url}/api/runs/{run_id}/hide"
    for token, expected in (("", 403), ("wrong", 403), ("s3cret-for-test", 200)):
        status, _, _ = http("POST", hide, json.dumps({"why": "prueba"}).encode(),
                            {"Content-Type": "application/json", "Authorization": f"Bearer {token}"})
        assert status == expected
    assert http("GET", f"{guarded.url}/api/runs/{run_id}")[0] == 410
    assert http("GET", f"{guarded.url}/partidas/{run_id}/replay")[0] == 410
    # Without a token of its own a board hides nothing, whatever is sent.
    status, _, _ = http("POST", f"{server.url}/api/runs/1/hide", b"{}", {"Authorization": "Bearer "})
    assert status == 403


def test_burst_gets_exactly_the_limit_through(make_server):
    """50 submissions at once from one address against a limit of 5."""
    limited = make_server(KELBIX_BOARD_RATE_LIMIT=5)
    bodies = [cut("pad.kbr", n) for n in range(300, 350)]
    statuses = []
    gate = threading.Barrier(len(bodies))

    def send(data):
        gate.wait()
        statuses.append(post(limited, data)[0])
    threads = [threading.Thread(target=send, args=(d,)) for d in bodies]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert sorted(statuses) == [202] * 5 + [429] * 45, statuses
    API_ROWS.append(("burst of 50, limit 5", 202, "-", f"{statuses.count(202)} taken, {statuses.count(429)} 429"))


# Two submissions with these X-Forwarded-For headers against a limit of 1:
# the second is counted against the first's address or not.
@pytest.mark.parametrize("case, proxies, first, second, expected", [
    ("direct client names addresses", "10.9.9.9", "198.51.100.1", "198.51.100.2", 429),
    ("named proxy, two clients", "127.0.0.1", "198.51.100.1", "198.51.100.2", 202),
    ("client prepends a hop", "127.0.0.1,10.0.0.0/8", "198.51.100.1", "203.0.113.5, 198.51.100.1, 10.1.2.3", 429),
    ("not an address", "127.0.0.1", "junk", "more junk", 429),
])
def test_forwarded_address_only_from_named_proxies(make_server, case, proxies, first, second, expected):
    board = make_server(KELBIX_BOARD_RATE_LIMIT=1, KELBIX_BOARD_TRUSTED_PROXIES=proxies)
    assert post(board, cut("pad.kbr", 400), **{"X-Forwarded-For": first})[0] == 202
    status, body = post(board, cut("pad.kbr", 401), **{"X-Forwarded-For": second})
    assert status == expected, (case, body)
    API_ROWS.append((f"forwarded: {case}", status, "-", body.get("error", "taken")))


ID_PAST = str(1 << 63)


# Whatever the path or id, the API answers JSON with a reason; pages answer
# their own error page. The log keeps no traceback of any of it.
@pytest.mark.parametrize("method, path, headers, status, reason", [
    ("GET", "/api/runs/" + ID_PAST, {}, 404, "no such"),
    ("GET", "/api/runs/" + str((1 << 63) - 1), {}, 404, "no such run"),
    ("GET", "/api/runs/99999999999999999999999999", {}, 404, "no such"),
    ("GET", "/api/runs/0", {}, 404, "no such"),
    ("GET", "/api/runs/-1", {}, 404, "no such"),
    ("GET", "/api/runs/abc", {}, 404, "no such"),
    ("POST", f"/api/runs/{ID_PAST}/hide", {"Authorization": "Bearer x"}, 404, "no such"),
    ("GET", "/partidas/" + ID_PAST, {}, 404, None),
    ("GET", f"/partidas/{ID_PAST}/replay", {}, 404, None),
    ("GET", "/api/nada", {}, 404, "no such"),
    ("GET", "/api/runs", {}, 405, "method not allowed"),
    ("PUT", "/api/runs/1", {}, 405, "method not allowed"),
    ("POST", "/api/runs?name=Ana", {"Content-Length": "10737418240"}, 413, "too large"),
    ("POST", "/api/runs?name=Ana", {"Content-Length": "abc"}, 400, "not understood"),
])
def test_ids_and_errors(server, method, path, headers, status, reason):
    conn = httpclient.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        conn.putrequest(method, path, skip_accept_encoding=True)
        for k, v in headers.items():
            conn.putheader(k, v)
        conn.endheaders()
        response = conn.getresponse()
        body = response.read()
    finally:
        conn.close()
    assert response.status == status, body[:300]
    if reason is None:
        assert "No existe esa página" in body.decode(), body[:300]
    else:
        assert response.getheader("Content-Type") == "application/json", body[:300]
        assert reason in json.loads(body)["error"], body
        if status == 405:
            assert response.getheader("Allow")
        API_ROWS.append((f"{method} {path[:40]}", status, "-", json.loads(body)["error"]))
    assert "Traceback" not in server.read_log()
