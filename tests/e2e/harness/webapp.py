"""The test web app on 127.0.0.1:47811: every request is recorded with its
headers, every page is HTML carrying a small agent that lets the test run
script in that page and read the outcome."""

import html
import json
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOST = "127.0.0.1"
PORT = 47811
# The same app on a second loopback address: another origin.
OTHER_HOST = "127.0.0.2"

# Polls the server for script to run, runs it as the body of an async
# function, posts back {ok} or {err, type} so the test can tell a plain
# string rejection from an Error.
AGENT = r"""
<script>
(async () => {
  const page = location.pathname;
  for (;;) {
    let job;
    try {
      const r = await fetch('/agent/next?page=' + encodeURIComponent(page), {cache: 'no-store'});
      if (r.status !== 200) continue;
      job = await r.json();
    } catch (e) {
      await new Promise((done) => setTimeout(done, 100));
      continue;
    }
    let result;
    try {
      const run = new Function('return (async () => {' + job.code + '\n})()');
      result = {ok: await run()};
    } catch (e) {
      result = {err: typeof e === 'string' ? e : String(e), type: typeof e};
    }
    if (result.ok === undefined) result.ok = null;
    // A navigation that the page starts ends its loads in flight; say it again.
    for (let tries = 0; tries < 50; tries++) {
      try {
        await fetch('/agent/result', {method: 'POST', body: JSON.stringify({id: job.id, result})});
        break;
      } catch (e) {
        await new Promise((done) => setTimeout(done, 100));
      }
    }
  }
})();
</script>
"""

# A sandboxed page is of an opaque origin: its agent's requests are then
# cross-origin ones.
AGENT_HEADERS = [("Access-Control-Allow-Origin", "*")]

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>{title}</title>
<style>body {{ font-family: sans-serif; background: #f4f1ea; color: #222; margin: 40px; }}
h1 {{ font-size: 28px; }}</style></head>
<body><h1>Test web app</h1><p id="path">{path}</p>
<p><a id="blank-link" href="https://links.example/from-page" target="_blank">a link</a></p>
{frame}{agent}</body></html>
"""


class QuietHandler(BaseHTTPRequestHandler):
    """HTTP/1.1, no log lines; answers with `reply`."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, kind, headers=()):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            # A page that went away while its request was held.
            self.close_connection = True


class QuietServer(ThreadingHTTPServer):
    """A server whose threads end with the program and whose failed
    connections (a page gone mid-answer) print nothing."""
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


class Request:
    def __init__(self, method, path, headers):
        self.method = method
        self.path = path
        self.headers = headers
        self.at = time.monotonic()

    @property
    def route(self):
        return urllib.parse.urlsplit(self.path).path


class WebApp:
    def __init__(self):
        self.requests = []
        self.cond = threading.Condition()
        self.jobs = {}        # page -> [job]
        self.results = {}     # job id -> result
        self.last_poll = {}   # page -> when its agent last asked for work
        self.next_id = 1
        app = self

        class Handler(QuietHandler):
            def do_GET(self):
                app._record(self)
                parts = urllib.parse.urlsplit(self.path)
                if parts.path == "/agent/next":
                    page = urllib.parse.parse_qs(parts.query).get("page", [""])[0]
                    job = app._take_job(page)
                    if job is None:
                        self.reply(204, b"", "text/plain", AGENT_HEADERS)
                    else:
                        self.reply(200, json.dumps(job).encode(), "application/json",
                                   AGENT_HEADERS)
                    return
                if parts.path.startswith("/attachment/"):
                    # A file the server means to be saved, not shown.
                    body = ("attachment " + parts.path).encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "text/plain")
                    self.send_header("Content-Disposition", "attachment; filename=x.desktop")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                if parts.path == "/favicon.ico":
                    self.reply(404, b"", "text/plain")
                    return
                # ?frame=URL embeds that address in the page.
                frame = urllib.parse.parse_qs(parts.query).get("frame", [""])[0]
                frame = f'<iframe src="{html.escape(frame)}"></iframe>\n' if frame else ""
                body = PAGE.format(title="Korvo test " + parts.path, path=parts.path, agent=AGENT,
                                   frame=frame)
                # ?csp=TEXT serves the page under that Content-Security-Policy.
                csp = urllib.parse.parse_qs(parts.query).get("csp", [""])[0]
                headers = [("Content-Security-Policy", csp)] if csp else []
                self.reply(200, body.encode(), "text/html; charset=utf-8", headers)

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                data = self.rfile.read(length)
                app._record(self)
                if self.path == "/agent/result":
                    message = json.loads(data)
                    with app.cond:
                        app.results[message["id"]] = message["result"]
                        app.cond.notify_all()
                self.reply(204, b"", "text/plain", AGENT_HEADERS)

        self.servers = []
        for host in (HOST, OTHER_HOST):
            self.servers.append(QuietServer((host, PORT), Handler))
        self.threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in self.servers]

    def start(self):
        for thread in self.threads:
            thread.start()
        return self

    def stop(self):
        for server in self.servers:
            server.shutdown()
            server.server_close()

    def _record(self, handler):
        with self.cond:
            self.requests.append(Request(handler.command, handler.path, dict(handler.headers)))
            self.cond.notify_all()

    def _take_job(self, page):
        deadline = time.monotonic() + 15
        with self.cond:
            self.last_poll[page] = time.monotonic()
            self.cond.notify_all()
            while True:
                queue = self.jobs.get(page)
                if queue:
                    return queue.pop(0)
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    # What the tests use.

    def page_requests(self, route=None):
        """Requests other than the agent's own traffic."""
        with self.cond:
            return [r for r in self.requests
                    if not r.route.startswith("/agent/") and (route is None or r.route == route)]

    def wait_request(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for r in self.requests:
                    if not r.route.startswith("/agent/") and predicate(r):
                        return r
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"timed out waiting for {what}")
                self.cond.wait(left)

    def wait_page(self, page, timeout=30, since=None):
        """Until the agent of a page with this path asks for work (after
        `since`, a time.monotonic() value, when given)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while self.last_poll.get(page, -1.0) < (since if since is not None else 0.0):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"timed out waiting for the page {page} to run")
                self.cond.wait(left)

    def send_to_page(self, page, code):
        """Has the page run `code` without waiting for its outcome (for a
        navigation, which may cut the outcome's way back)."""
        with self.cond:
            job_id = self.next_id
            self.next_id += 1
            self.jobs.setdefault(page, []).append({"id": job_id, "code": code})
            self.cond.notify_all()

    def run_in_page(self, page, code, timeout=20):
        """Runs `code` (an async function body) in the page and returns its
        result: {"ok": value} or {"err": text, "type": typeof}."""
        deadline = time.monotonic() + timeout
        with self.cond:
            job_id = self.next_id
            self.next_id += 1
            self.jobs.setdefault(page, []).append({"id": job_id, "code": code})
            self.cond.notify_all()
            while job_id not in self.results:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"timed out running script in {page}: {code}")
                self.cond.wait(left)
            return self.results.pop(job_id)
