"""The embedded board's HTTP server.

waitress reads every connection on one event loop and hands a request to a
thread only once its headers and body are all in, so a client that sends
slowly, declares a huge body or idles on a kept-alive connection holds a
socket, never a thread. On top of its idle timeout a request gets a time
limit for its headers and one for its body, whatever pace its bytes keep.
"""
import json
import logging
import resource
import signal
import time

from waitress.adjustments import Adjustments
from waitress.channel import HTTPChannel
from waitress.server import MultiSocketServer, TcpWSGIServer
from waitress.task import ErrorTask, ThreadedTaskDispatcher

log = logging.getLogger("kelbix_board.server")

CONNECTIONS = 4096       # open sockets; each costs a few KiB, not a thread


class JsonErrorTask(ErrorTask):
    """The server's own refusals (too large, malformed) as the API answers: JSON with a reason."""

    def execute(self):
        e = self.request.error
        reason = {413: "the request is too large", 431: "the request's headers are too large"}.get(
            e.code, "the request is not understood")
        body = json.dumps({"error": f"{reason} ({e.body})" if e.body else reason}).encode()
        self.status = f"{e.code} {e.reason}"
        self.response_headers.extend([("Content-Type", "application/json"), ("Connection", "close")])
        self.close_on_finish = True
        self.content_length = len(body)
        self.write(body)


class Channel(HTTPChannel):
    error_task_class = JsonErrorTask
    started = None   # when the request being read began

    def received(self, data):
        if self.request is None and data:
            self.started = time.monotonic()
        result = super().received(data)
        if self.request is None:
            self.started = None
        return result

    def overdue(self, now):
        if self.started is None or self.request is None:
            return False
        limit = self.server.body_seconds if self.request.headers_finished else self.server.header_seconds
        return now - self.started > limit


class Server(TcpWSGIServer):
    channel_class = Channel
    header_seconds = body_seconds = 0.0

    def maintenance(self, now):
        super().maintenance(now)
        clock = time.monotonic()
        for channel in list(self.active_channels.values()):
            if not channel.requests and channel.overdue(clock):
                channel.will_close = True


def access_log(app):
    logger = logging.getLogger("kelbix_board.access")

    def logged(environ, start_response):
        seen = {}

        def start(status, headers, exc_info=None):
            seen["status"] = status.split(" ", 1)[0]
            return start_response(status, headers, exc_info)
        started = time.monotonic()
        try:
            return app(environ, start)
        finally:
            logger.info("%s %s %s %s %.0f ms", environ.get("REMOTE_ADDR", "-"), environ.get("REQUEST_METHOD"),
                        environ.get("PATH_INFO", "")[:200], seen.get("status", "-"),
                        (time.monotonic() - started) * 1000)
    return logged


def serve(app, settings, host, port, threads, max_body, access=False, on_stop=None):
    """Serves app until SIGTERM or SIGINT, then calls on_stop."""
    # Room for every connection allowed, whatever the shell's soft limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and (hard == resource.RLIM_INFINITY or soft < hard):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else 65536, hard))
    adj = Adjustments(host=host, port=port, threads=threads, channel_timeout=settings.idle_seconds,
                      cleanup_interval=1, connection_limit=CONNECTIONS, max_request_body_size=max_body,
                      max_request_header_size=64 * 1024, asyncore_use_poll=True, log_socket_errors=False,
                      ident="kelbix-board", clear_untrusted_proxy_headers=False)
    dispatcher = ThreadedTaskDispatcher()
    dispatcher.set_thread_count(threads)
    socket_map = {}
    wsgi = access_log(app) if access else app
    servers = [Server(wsgi, socket_map, dispatcher=dispatcher, adj=adj, sockinfo=info) for info in adj.listen]
    for s in servers:
        s.header_seconds, s.body_seconds = settings.header_seconds, settings.body_seconds
    server = servers[0] if len(servers) == 1 else MultiSocketServer(socket_map, adj, [
        (s.effective_host, s.effective_port) for s in servers], dispatcher, log_info=servers[0].log_info)

    def stop(signum, _frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        server.run()
    except SystemExit:
        pass
    finally:
        for s in servers:
            s.close()
        dispatcher.shutdown(timeout=5)
        if on_stop:
            on_stop()
