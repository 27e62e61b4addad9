"""The pages, as a browser without JavaScript gets them."""
import os
import re
import urllib.error
import urllib.request
import uuid
from datetime import timedelta

import pytest
from sqlalchemy import create_engine, text

import kbr
from kelbix_board import migrate
from kelbix_board.settings import from_env
from conftest import golden, http, wait_final


@pytest.fixture(scope="module")
def server(make_server):
    return make_server()


def form(fields, files):
    """A multipart body as a browser's form sends it."""
    boundary = uuid.uuid4().hex
    parts = []
    for name, value in fields.items():
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n'.encode()
                     + value.encode() + b"\r\n")
    for name, (filename, data) in files.items():
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; filename="{filename}"\r\n'
                     f'Content-Type: application/octet-stream\r\n\r\n'.encode() + data + b"\r\n")
    return b"".join(parts) + f"--{boundary}--\r\n".encode(), f"multipart/form-data; boundary={boundary}"


def upload(server, name, data):
    """POSTs the form; returns its answer without following the redirect."""
    class Stop(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args):
            return None

    body, kind = form({"name": name}, {"replay": ("partida.kbr", data)})
    opener = urllib.request.build_opener(Stop)
    request = urllib.request.Request(server.url + "/subir", data=body, headers={"Content-Type": kind})
    try:
        with opener.open(request, timeout=60) as r:
            return r.status, r.headers, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode()


def page(server, path):
    status, headers, body = http("GET", server.url + path)
    return status, body.decode()


def test_form_upload_to_a_verified_run_page(server, game):
    data = golden("bot.kbr")
    status, headers, _ = upload(server, "Zoë Ñ", data)
    assert status == 303
    path = headers["Location"].replace(server.url, "")
    run_id = int(path.rsplit("/", 1)[1])
    # Right after the upload the page waits for the verdict and says it refreshes itself.
    status, waiting = page(server, path)
    assert status == 200 and ('http-equiv="refresh"' in waiting) == ("verificada" not in waiting)
    wait_final(server.url, f"/api/runs/{run_id}")
    status, done = page(server, path)
    expected = max(g["score"] for g in game["outcomes"]["bot.kbr"]["games"])
    assert 'http-equiv="refresh"' not in done
    assert "verificada" in done and f'<dd id="score">{expected}</dd>' in done
    assert "Zoë Ñ" in done and "sin reloj grabado" in done
    assert f"kelbix --replay kelbix-{run_id}.kbr" in done
    status, headers, replay = http("GET", f"{server.url}/partidas/{run_id}/replay")
    assert (status, replay) == (200, data)
    assert headers["Content-Disposition"] == f"attachment; filename=kelbix-{run_id}.kbr"


def test_refused_upload_shows_the_reason_and_the_name_as_text(server):
    status, _, body = upload(server, "<b>x</b>&", golden("pad.kbr"))
    assert status == 400
    assert "&lt;b&gt;x&lt;/b&gt;&amp;" in body and "<b>x</b>" not in body
    assert "el nombre solo puede tener letras" in body
    status, _, body = upload(server, "Ana", b"no soy una partida")
    assert status == 400 and "no es una repetición" in body


def test_boards_keep_each_names_best_by_period(make_server, game):
    # A board of its own: the bot's game sent by another player earlier would
    # hold these as copies. Mar's and Viejo's cuts end before 20 s of play, so
    # they have no opening to be taken for copies of Luz's.
    server = make_server()
    runs = {}
    for name, frames in (("Luz", 600), ("Luz", 1200), ("Mar", 450), ("Viejo", 500)):
        data = kbr.Replay(golden("bot.kbr")).cut(frames).bytes()
        status, headers, _ = upload(server, name, data)
        run_id = int(headers["Location"].rsplit("/", 1)[1])
        runs[(name, frames)] = wait_final(server.url, f"/api/runs/{run_id}")
    # Viejo played last month: on the board for all time only.
    db = create_engine(f"sqlite:///{os.path.join(server.data, 'board.db')}")
    with db.begin() as conn:
        conn.execute(text("UPDATE runs SET created_at = :t WHERE id = :id"),
                     {"t": _days_ago(40), "id": runs[("Viejo", 500)]["id"]})
    # Behind the board's back: its boards built again as the command does.
    migrate.rebuild(from_env(data=server.data, database=f"sqlite:///{os.path.join(server.data, 'board.db')}",
                             allow_no_clock=True))

    def board(path):
        _, body = page(server, path)
        rows = re.findall(r'<td class="name"><a href="/partidas/(\d+)">([^<]*)</a></td>\s*'
                          r'<td class="score">(\d+)</td>', body)
        return [(name, int(score)) for _, name, score in rows], body

    all_time, body = board("/")
    today, _ = board("/hoy")
    best_luz = runs[("Luz", 1200)]["score"]
    assert ("Luz", best_luz) in all_time and ("Luz", runs[("Luz", 600)]["score"]) not in all_time
    assert [n for n, _ in all_time].count("Luz") == 1
    assert [s for _, s in all_time] == sorted((s for _, s in all_time), reverse=True)
    assert "Viejo" in [n for n, _ in all_time] and "Viejo" not in [n for n, _ in today]
    assert ("Luz", best_luz) in today
    assert "<script" not in body and 'lang="es"' in body and "Mejores puntuaciones" in body


def _days_ago(days):
    from kelbix_board.db import now
    return now() - timedelta(days=days)


def _labelled_ended(r):
    r.end = 1


def _marked_up_version(r):
    r.program = 'kelbix <img src=x onerror="alert(1)">'


# The reason comes from the verifier or names the replay's own program: text, never markup.
@pytest.mark.parametrize("change, shown", [
    (_labelled_ended, "marcada como terminada"),
    (_marked_up_version, "la versión kelbix &lt;img src=x onerror=&#34;alert(1)&#34;&gt; no se verifica aquí"),
])
def test_rejected_run_page_gives_the_reason(server, change, shown):
    r = kbr.Replay(golden("bot.kbr")).cut(400)
    change(r)
    status, headers, _ = upload(server, "Tramposo", r.bytes())
    run_id = int(headers["Location"].rsplit("/", 1)[1])
    wait_final(server.url, f"/api/runs/{run_id}")
    _, body = page(server, f"/partidas/{run_id}")
    assert "rechazada" in body and shown in body and 'http-equiv="refresh"' not in body
    assert "<img" not in body
    _, board = page(server, "/")
    assert "Tramposo" not in board


# The recorded clock gives the pace; a run far from 25 frames a second is flagged.
@pytest.mark.parametrize("centiseconds, pace, flagged", [(4, "25.00", False), (8, "12.50", True), (3, "33.33", True)])
def test_recorded_pace_flagged_when_far_from_25(make_server, centiseconds, pace, flagged):
    # A board each: the clock changes nothing on screen, so on one board the
    # second would be the same run as the first.
    server = make_server()
    data = kbr.Replay(golden("pad.kbr")).clocked(centiseconds).bytes()
    status, headers, _ = upload(server, "Reloj", data)
    run = wait_final(server.url, "/api/runs/" + headers["Location"].rsplit("/", 1)[1])
    assert (status, run["state"], run["pace"]) == (303, "verified", float(pace)), run
    _, body = page(server, f"/partidas/{run['id']}")
    assert f"{pace} fotogramas por segundo" in body
    assert ('id="pace-flag"' in body) == flagged
