"""The web side: the API, and pages that need no JavaScript."""
import hmac
import ipaddress
import io
import json
import logging

from flask import Flask, Response, abort, jsonify, redirect, render_template, request, send_file, url_for
from sqlalchemy.exc import InterfaceError, OperationalError
from werkzeug.exceptions import HTTPException
from werkzeug.routing import BaseConverter, ValidationError

from . import reasons, store, videos
from .db import make_engine, now
from .dispatch import make_dispatcher
from .settings import from_env

log = logging.getLogger("kelbix_board.web")

# Room for the form's own fields and boundaries around the replay.
FORM_OVERHEAD = 64 * 1024
PACE = 25.0
PACE_TOLERANCE = 0.1
API_REASONS = {
    400: "the request is not understood", 404: "no such path or run", 405: "method not allowed here",
    410: "gone", 413: "the request is too large", 414: "the address is too long",
    429: "too many requests; try again later", 431: "the request's headers are too large",
}
PERIOD_PATHS = {"all": "/", "week": "/semana", "today": "/hoy"}
PERIOD_TITLES = {"all": "De siempre", "week": "Esta semana", "today": "Hoy"}
STATE_WORDS = {"pending": "en cola", "verifying": "verificando", "verified": "verificada", "rejected": "rechazada"}
END_WORDS = {"game_over": "fin de partida", "abandoned": "abandonada", "cut": "cortada",
             "ended": "terminada", "stopped": "detenida"}


# Ids are 64-bit signed in every database the board runs on.
ID_MAX = (1 << 63) - 1


class IdConverter(BaseConverter):
    """A run id as the database can hold it; anything else is no such page."""
    regex = r"[0-9]{1,19}"

    def to_python(self, value):
        number = int(value)
        if not 0 < number <= ID_MAX:
            raise ValidationError()
        return number

    def to_url(self, value):
        return str(int(value))


def short_key(key):
    """The first 64 bits of a public key, in groups a person can compare by eye."""
    return " ".join(key[i:i + 4] for i in range(0, 16, 4)) if key else None


def create_app(settings=None, engine=None, dispatcher=None, start=True):
    settings = settings or from_env()
    engine = engine or make_engine(settings)
    if dispatcher is None:
        dispatcher = make_dispatcher(settings, engine)
        if start:
            dispatcher.start()
    app = Flask(__name__)
    app.url_map.converters["id"] = IdConverter
    app.config["BOARD_SETTINGS"] = settings
    app.extensions["board"] = {"engine": engine, "dispatcher": dispatcher, "settings": settings}
    app.jinja_env.filters["spanish"] = reasons.spanish
    proxies = settings.proxies

    def proxy(address):
        try:
            ip = ipaddress.ip_address(address)
        except ValueError:
            return False
        return any(ip in net for net in proxies)

    def client():
        """The address a submission counts against: the peer, or, when the
        peer is a named proxy, the nearest hop it and its fellows did not add."""
        address = request.remote_addr or "unknown"
        if proxies and proxy(address):
            hops = ",".join(request.headers.getlist("X-Forwarded-For")).split(",")
            for hop in reversed([h.strip() for h in hops if h.strip()]):
                try:
                    ipaddress.ip_address(hop)
                except ValueError:
                    break
                address = hop
                if not proxy(hop):
                    break
        return address[:64]

    def bounded_body(limit):
        """The request's body read with a bound; werkzeug then parses the copy."""
        data = store.read_bounded(request.environ["wsgi.input"], limit)
        request.environ["wsgi.input"] = io.BytesIO(data)
        request.environ["CONTENT_LENGTH"] = str(len(data))
        request.environ["wsgi.input_terminated"] = False
        return data

    def take(name_from_form):
        """Runs a submission; returns the run's id or raises store.Refused."""
        store.check_rate(engine, settings, client())
        if request.mimetype == "multipart/form-data":
            bounded_body(settings.max_replay_bytes + FORM_OVERHEAD)
            upload = request.files.get("replay")
            data = store.read_bounded(upload.stream, settings.max_replay_bytes) if upload else b""
            name = request.form.get("name", "")
        else:
            data = bounded_body(settings.max_replay_bytes)
            name = request.args.get("name", "") if not name_from_form else request.form.get("name", "")
        run_id = store.submit(engine, settings, data, name, client())
        dispatcher.submit(run_id)
        return run_id

    @app.after_request
    def headers(response):
        response.headers.setdefault("X-Content-Type-Options", "nosniff")
        response.headers.setdefault("Content-Security-Policy",
                                    "default-src 'none'; style-src 'self'; img-src 'self'; media-src 'self'; form-action 'self'; "
                                    "frame-ancestors 'none'; base-uri 'none'")
        response.headers.setdefault("Referrer-Policy", "same-origin")
        return response

    # -- API

    @app.post("/api/runs")
    def api_submit():
        try:
            run_id = take(False)
        except store.Refused as e:
            body = {"error": e.reason}
            if e.run_id is not None:
                body["run"] = url_for("api_run", run_id=e.run_id)
                body["page"] = url_for("run_page", run_id=e.run_id)
            response = jsonify(body)
            response.status_code = e.status
            if e.status == 429:
                response.headers["Retry-After"] = str(settings.rate_window)
            return response
        response = jsonify({"id": run_id, "state": "pending", "run": url_for("api_run", run_id=run_id),
                            "page": url_for("run_page", run_id=run_id)})
        response.status_code = 202
        response.headers["Location"] = url_for("api_run", run_id=run_id)
        return response

    @app.get("/api/runs/<id:run_id>")
    def api_run(run_id):
        row, game_rows = store.run(engine, run_id)
        if row is None:
            return jsonify({"error": "no such run"}), 404
        if row.hidden:
            return jsonify({"id": run_id, "state": "hidden", "reason": row.hidden_reason}), 410
        if row.state == "rejected" and row.copy_of is not None:
            # The same run as an earlier one: told as the same bytes are at the door.
            return jsonify({"id": run_id, "state": "rejected", "reason": row.reason, "error": row.reason,
                            "run": url_for("api_run", run_id=row.copy_of),
                            "page": url_for("run_page", run_id=row.copy_of)}), 409
        return jsonify({
            "id": row.id, "name": row.name, "state": row.state, "reason": row.reason, "program": row.program,
            "submitted": row.created_at.isoformat() + "Z",
            "frames": row.frames, "end": row.end, "pace": row.pace, "score": row.best_score,
            "level": row.best_level, "wraps": row.best_wraps,
            "key": row.key, "clock": row.clock, "held": row.held,
            "copy_of": url_for("api_run", run_id=row.copy_of) if row.copy_of is not None else None,
            "games": [{"score": g.score, "level": g.level, "wraps": g.wraps, "lives": g.lives, "end": g.end,
                       "start_frame": g.start_frame, "end_frame": g.end_frame, "counted": g.counted}
                      for g in game_rows],
            "page": url_for("run_page", run_id=row.id),
            "replay": url_for("replay_file", run_id=row.id),
        })

    def admin_refusal(what):
        """The answer to a request without the board's admin token, or None."""
        if not settings.admin_token:
            return jsonify({"error": f"{what} is off: the board has no admin token"}), 403
        given = request.headers.get("Authorization", "")
        expected = "Bearer " + settings.admin_token
        if not hmac.compare_digest(given.encode(), expected.encode()):
            return jsonify({"error": "wrong admin token"}), 403
        return None

    @app.post("/api/runs/<id:run_id>/clear")
    def api_clear(run_id):
        refusal = admin_refusal("clearing")
        if refusal:
            return refusal
        if not store.clear_copy(engine, settings, run_id):
            return jsonify({"error": "no run held as a copy has that number"}), 404
        return jsonify({"id": run_id, "held": False})

    @app.get("/api/held")
    def api_held():
        refusal = admin_refusal("listing")
        if refusal:
            return refusal
        return jsonify({"held": [{"id": r.id, "name": r.name, "score": r.best_score, "copy_of": r.copy_of}
                                 for r in store.held_runs(engine)]})

    @app.post("/api/names/release")
    def api_release():
        refusal = admin_refusal("releasing")
        if refusal:
            return refusal
        body = request.get_json(silent=True) or {}
        name = body.get("name") if isinstance(body, dict) else None
        if not isinstance(name, str) or len(name) > 200:
            return jsonify({"error": "a name is needed"}), 400
        released = store.release_name(engine, name)
        if released is None:
            return jsonify({"error": "no key holds that name"}), 404
        return jsonify({"name": released, "released": True})

    @app.post("/api/runs/<id:run_id>/hide")
    def api_hide(run_id):
        refusal = admin_refusal("hiding")
        if refusal:
            return refusal
        body = request.get_json(silent=True) or {}
        why = body.get("why") if isinstance(body, dict) else None
        if not isinstance(why, str) or not why.strip() or len(why) > 500:
            return jsonify({"error": "a reason (why, up to 500 characters) is needed"}), 400
        if not store.hide(engine, settings, run_id, why.strip()):
            return jsonify({"error": "no such run"}), 404
        videos.forget(engine, settings, run_id)
        return jsonify({"id": run_id, "state": "hidden", "reason": why.strip()})

    # -- pages

    def page_number(arg):
        """The page asked for: 1 when absent, None when it is not a page number."""
        raw = request.args.get(arg)
        if raw is None:
            return 1
        if not (raw.isascii() and raw.isdigit()):
            return None
        return min(int(raw), store.MAX_PAGE + 1)

    def board_page(period):
        number = page_number("pagina")
        shown = store.board(engine, settings, period, number) if number is not None else None
        if shown is None:
            abort(404)
        return render_template("board.html", page=shown, period=period, paths=PERIOD_PATHS, titles=PERIOD_TITLES)

    app.add_url_rule("/", "board_all", lambda: board_page("all"))
    app.add_url_rule("/semana", "board_week", lambda: board_page("week"))
    app.add_url_rule("/hoy", "board_today", lambda: board_page("today"))

    def json_rows(rows):
        # url_for once, not per row: fifty calls cost as much as the query.
        api, page = url_for("api_run", run_id=0)[:-1], url_for("run_page", run_id=0)[:-1]
        return [{"rank": row["rank"], "name": row["name"], "score": row["score"], "level": row["level"],
                 "wraps": row["wraps"], "game": row["game"], "submitted": row["created_at"].isoformat() + "Z",
                 "program": row["program"], "run": f"{api}{row['run_id']}", "page": f"{page}{row['run_id']}"}
                for row in rows]

    @app.get("/api/boards/<period>")
    def api_board(period):
        if period not in store.PERIODS:
            return jsonify({"error": "no such board: all, week or today"}), 404
        number = page_number("page")
        if number is None:
            return jsonify({"error": "page is a whole number from 1"}), 400
        shown = store.board(engine, settings, period, number)
        if shown is None:
            return jsonify({"error": "no such page"}), 404
        link = lambda n: url_for("api_board", period=period, page=n)  # noqa: E731
        return jsonify({"board": period, "start": shown.start.isoformat() + "Z" if shown.start else None,
                        "page": number, "per_page": store.PER_PAGE, "rows": json_rows(shown.rows),
                        "next": link(number + 1) if shown.more else None,
                        "previous": link(number - 1) if number > 1 else None})

    @app.get("/api/players/<path:name>")
    def api_player(name):
        found = store.player(engine, settings, name)
        if found is None:
            return jsonify({"error": "no such player"}), 404
        bound, shown, _, last = found
        return jsonify({
            "name": shown, "key": bound.key if bound else None,
            "boards": {period: (json_rows([row])[0] if row else None)
                       for period, row in store.player_ranks(engine, shown).items()},
            "runs": [{"id": r.id, "state": r.state, "score": r.best_score if r.state == "verified" else None,
                      "level": r.best_level if r.state == "verified" else None, "held": r.held,
                      "submitted": r.created_at.isoformat() + "Z", "program": r.program,
                      "run": url_for("api_run", run_id=r.id), "page": url_for("run_page", run_id=r.id)}
                     for r in last]})

    @app.get("/records.atom")
    def records_feed():
        entries = store.new_records(engine, settings)
        body = render_template("records.xml", entries=entries, updated=entries[0].at if entries else now())
        return Response(body, mimetype="application/atom+xml")

    @app.get("/subir")
    def upload_form():
        return render_template("upload.html", error=None, name="")

    @app.post("/subir")
    def upload():
        try:
            run_id = take(True)
        except store.Refused as e:
            first = url_for("run_page", run_id=e.run_id) if e.run_id is not None else None
            name = request.form.get("name", "") if e.status != 413 else ""
            return render_template("upload.html", error=e.reason, first=first, name=name[:200]), e.status
        return redirect(url_for("run_page", run_id=run_id), code=303)

    @app.get("/partidas/<id:run_id>")
    def run_page(run_id):
        row, game_rows = store.run(engine, run_id)
        if row is None:
            abort(404)
        if row.hidden:
            return render_template("hidden.html", row=row), 410
        pace_odd = bool(row.pace) and abs(row.pace - PACE) > PACE * PACE_TOLERANCE
        content = json.loads(row.content) if row.content else []
        ranks = store.run_ranks(engine, run_id) if row.state == "verified" else []
        return render_template("run.html", row=row, games=game_rows, pace_odd=pace_odd, content=content, ranks=ranks,
                               short_key=short_key, allow_no_clock=settings.allow_no_clock,
                               states=STATE_WORDS, ends=END_WORDS, final=row.state in ("verified", "rejected"),
                               video=videos.ready(engine, run_id) if row.state == "verified" else None)

    @app.get("/partidas/<id:run_id>/video.webm")
    def run_video(run_id):
        if videos.ready(engine, run_id) is None:
            abort(404)
        # A watch is the first request of a play, not each range after it.
        first = request.range is None or request.range.ranges[0][0] == 0
        try:
            response = send_file(videos.video_path(settings, run_id), mimetype="video/webm", conditional=True,
                                 max_age=3600)
        except FileNotFoundError:
            abort(404)
        if first:
            videos.watched(engine, run_id)
        return response

    @app.get("/partidas/<id:run_id>/poster.png")
    def run_poster(run_id):
        if videos.ready(engine, run_id) is None:
            abort(404)
        try:
            return send_file(videos.poster_path(settings, run_id), mimetype="image/png", conditional=True,
                             max_age=3600)
        except FileNotFoundError:
            abort(404)

    @app.get("/jugadores/<path:name>")
    def player_page(name):
        found = store.player(engine, settings, name)
        if found is None:
            abort(404)
        bound, shown, bests, last = found
        return render_template("player.html", bound=bound, name=shown, bests=bests, last=last,
                               titles=PERIOD_TITLES, states=STATE_WORDS, short_key=short_key)

    @app.get("/partidas/<id:run_id>/replay")
    def replay_file(run_id):
        found = store.replay_bytes(engine, run_id)
        if found is None:
            abort(404)
        if found.hidden:
            abort(410)
        return Response(found.bytes, mimetype="application/octet-stream",
                        headers={"Content-Disposition": f"attachment; filename=kelbix-{run_id}.kbr"})

    def api_error(status, reason, headers=()):
        response = jsonify({"error": reason})
        response.status_code = status
        for name, value in headers:
            response.headers[name] = value
        return response

    @app.errorhandler(HTTPException)
    def http_error(e):
        if request.path.startswith("/api/"):
            # Keeps what the status needs (Allow on a 405) with a JSON body.
            kept = [(k, v) for k, v in e.get_response().headers if k in ("Allow", "Retry-After")]
            return api_error(e.code or 500, API_REASONS.get(e.code, (e.name or "error").lower()), kept)
        if e.code == 404:
            return render_template("error.html", message="No existe esa página."), 404
        if e.code == 410:
            return render_template("error.html", message="Esta partida fue retirada."), 410
        return e

    @app.errorhandler(Exception)
    def fault(e):
        # One line per fault: what and where, not the traceback a client could
        # make the board write at will.
        where = e.__traceback__
        while where is not None and where.tb_next is not None:
            where = where.tb_next
        place = f"{where.tb_frame.f_code.co_filename}:{where.tb_lineno}" if where else "?"
        log.error("fault on %s %s: %s: %s (at %s)", request.method, request.path[:200], e.__class__.__name__,
                  str(e)[:200].replace("\n", " "), place)
        if request.path.startswith("/api/"):
            return api_error(500, "the board failed on this request; it is logged")
        return render_template("error.html", message="El marcador ha fallado con esta petición."), 500

    @app.errorhandler(OperationalError)
    @app.errorhandler(InterfaceError)
    def database_away(e):
        # A database restarting or out of reach: say so and when to come back,
        # rather than a 500 that reads like a fault in what was sent.
        log.warning("database unavailable: %s", e.__class__.__name__)
        if request.path.startswith("/api/"):
            response = jsonify({"error": "the board's database is unavailable; try again in a few seconds"})
        else:
            response = Response(render_template(
                "error.html", message="El marcador no responde ahora mismo; vuelve a intentarlo en unos segundos."))
        response.status_code = 503
        response.headers["Retry-After"] = "5"
        return response

    @app.get("/estilo.css")
    def style():
        return Response(render_template("style.css"), mimetype="text/css")

    return app
