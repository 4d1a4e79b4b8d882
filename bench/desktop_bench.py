"""The shell beside a bare WebKitGTK window, launched in turn on one private
desktop against one local web app on 127.0.0.1:47811:

  start-up    exec to the web app's first request (GET /desktop)
  round trip  one page -> native -> page call, awaited many times in a row:
              local_runner_status, a task on the async runtime that replies
              through the event loop, against the bare window's echo
  memory      UI-process RSS once the page has loaded and painted
  hand-over   bench/handover_bench: a second launch, exec to exit

Each figure is the median of several launches; the two programs alternate
(ABBA), so load on a shared machine falls on both. Run through tools/bench,
which builds the programs and enters a private network namespace."""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e", "harness"))
from desktop import Desktop  # noqa: E402
from webapp import QuietHandler, QuietServer  # noqa: E402

HOST = "127.0.0.1"
PORT = 47811
WORKSPACE = "0123abcd-0123-4567-89ab-0123456789ab"
STEP_TIMEOUT = 60

# Waits for load and two frames, reports, then (when told) makes `calls`
# awaited calls: straight to the channel's message handler where the page sees
# it (the bare window), through the shell's page API otherwise, with the same
# body either way.
PAGE_SCRIPT = r"""
<script>
(async () => {
  const run = %(run)d;
  const post = (path, body) => fetch(path, {method: 'POST', body: JSON.stringify(body)});
  await new Promise((done) => document.readyState === 'complete' ? done() :
                    addEventListener('load', done, {once: true}));
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  await post('/bench/loaded', {run});
  const go = await (await fetch('/bench/go?run=' + run, {cache: 'no-store'})).json();
  if (!go.calls) return;
  const args = {workspaceId: '%(workspace)s'};
  let call;
  // The shell's handler lives in its channel's own world, out of the page's sight.
  const direct = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.korvo;
  if (!direct) {
    const invoke = window.__KORVO__.core.invoke;
    call = () => invoke('local_runner_status', args);
  } else {
    const handler = direct;
    let id = 1;
    call = () => handler.postMessage(JSON.stringify(
        {cmd: 'local_runner_status', key: '0123456789abcdef0123456789abcdef', id: id++, args}))
        .then((reply) => {
          const r = typeof reply === 'string' ? JSON.parse(reply) : reply;
          if (r && Object.prototype.hasOwnProperty.call(r, 'err')) throw r.err;
          return r ? r.ok : null;
        });
  }
  try {
    let sample = null;
    for (let i = 0; i < go.warmup; ++i) sample = await call();
    const start = performance.now();
    for (let i = 0; i < go.calls; ++i) await call();
    const us = (performance.now() - start) * 1000 / go.calls;
    await post('/bench/roundtrip', {run, us, sample});
  } catch (e) {
    await post('/bench/roundtrip', {run, error: String(e)});
  }
})();
</script>
"""

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Korvo bench</title>
<style>body {{ font-family: sans-serif; background: #f4f1ea; color: #222; margin: 40px; }}
h1 {{ font-size: 28px; }}</style></head>
<body><h1>Test web app</h1><p id="path">{path}</p>
<p><a id="blank-link" href="https://links.example/from-page" target="_blank">a link</a></p>
{script}</body></html>
"""


class BenchApp:
    """Records when each run's first GET /desktop arrives and what its page
    reports; holds the page's /bench/go until the driver lets it go."""

    def __init__(self):
        self.cond = threading.Condition()
        self.run = 0
        self.first_request = {}  # run -> time.monotonic()
        self.reports = {}        # (run, kind) -> body
        self.go = {}             # run -> {"calls": n, "warmup": n}
        self.pid = None          # the UI process of the current run
        self.first_cpu = {}      # run -> its CPU seconds at that request
        app = self

        class Handler(QuietHandler):
            def do_GET(self):
                at = time.monotonic()
                parts = urllib.parse.urlsplit(self.path)
                if parts.path == "/bench/go":
                    run = int(urllib.parse.parse_qs(parts.query).get("run", ["0"])[0])
                    self.reply(200, json.dumps(app._wait_go(run)).encode(), "application/json")
                    return
                if parts.path != "/desktop":
                    self.reply(404, b"", "text/plain")
                    return
                with app.cond:
                    run = app.run
                    if run not in app.first_request:
                        app.first_request[run] = at
                        app.first_cpu[run] = cpu_seconds(app.pid)
                    app.cond.notify_all()
                script = PAGE_SCRIPT % {"run": run, "workspace": WORKSPACE}
                body = PAGE.format(path=parts.path, script=script)
                self.reply(200, body.encode(), "text/html; charset=utf-8")

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                data = json.loads(self.rfile.read(length) or b"{}")
                kind = urllib.parse.urlsplit(self.path).path.rsplit("/", 1)[-1]
                with app.cond:
                    app.reports[(data.get("run"), kind)] = data
                    app.cond.notify_all()
                self.reply(204, b"", "text/plain")

        self.server = QuietServer((HOST, PORT), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def next_run(self):
        with self.cond:
            self.run += 1
            return self.run

    def _wait_go(self, run):
        with self.cond:
            self.cond.wait_for(lambda: run in self.go, STEP_TIMEOUT * 4)
            return self.go.get(run, {"calls": 0})

    def release(self, run, calls, warmup):
        with self.cond:
            self.go[run] = {"calls": calls, "warmup": warmup}
            self.cond.notify_all()

    def wait(self, predicate, what, timeout=STEP_TIMEOUT):
        with self.cond:
            if not self.cond.wait_for(predicate, timeout):
                raise RuntimeError(f"timed out waiting for {what}")

    def first_request_at(self, run):
        self.wait(lambda: run in self.first_request, "GET /desktop")
        return self.first_request[run]

    def report(self, run, kind, timeout=STEP_TIMEOUT):
        self.wait(lambda: (run, kind) in self.reports, f"the page's {kind} report", timeout)
        return self.reports[(run, kind)]


def cpu_seconds(pid):
    """User and system time of a process and its ended threads."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, TypeError, IndexError, ValueError):
        return None


def rss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            if line.startswith("Rss:"):
                return int(line.split()[1])
    raise RuntimeError(f"no Rss in /proc/{pid}/smaps_rollup")


def kill_group(group, spare=None):
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == spare:
            continue
        try:
            if os.getpgid(int(name)) == group:
                os.kill(int(name), signal.SIGKILL)
        except ProcessLookupError:
            pass


class Launcher:
    def __init__(self, desktop, app, build, window, scratch):
        self.desktop = desktop
        self.app = app
        self.window = window
        self.scratch = scratch
        self.shell = os.path.join(build, "bin", "korvo-staging-e2e")
        self.bare = os.path.join(build, "bin", "bare_webview")
        self.wrapper = []

    def wrap(self, kind):
        return [part.replace("{kind}", kind) for part in self.wrapper]

    def argv(self, kind):
        if kind == "shell":
            return self.wrap(kind) + [self.shell]
        return self.wrap(kind) + [self.bare, f"http://{HOST}:{PORT}/desktop", str(int(self.window["width"])),
                str(int(self.window["height"])), self.window["user_agent"]] + self.window["scripts"]

    def env(self, root):
        """Fresh per-user folders for every launch: each starts as a first run."""
        env = dict(self.desktop.env)
        home = os.path.join(root, "home")
        runtime = os.path.join(root, "runtime")
        os.makedirs(runtime, mode=0o700)
        env.update({
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
            "XDG_RUNTIME_DIR": runtime,
        })
        for key in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
            os.makedirs(env[key])
        return env

    def measure(self, kind, calls, warmup):
        run = self.app.next_run()
        root = os.path.join(self.scratch, f"{run:03d}-{kind}")
        env = self.env(root)
        log = open(os.path.join(root, "stderr.log"), "wb")
        argv = self.argv(kind)
        start = time.monotonic()
        proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=log,
                                start_new_session=True)
        with self.app.cond:
            self.app.pid = None if self.wrapper else proc.pid
        try:
            first = self.app.first_request_at(run) - start
            cpu = self.app.first_cpu.get(run)
            self.app.report(run, "loaded")
            rss = None if self.wrapper else rss_kib(proc.pid)
            self.app.release(run, calls, warmup)
            trip = None
            if calls:
                done = self.app.report(run, "roundtrip", timeout=STEP_TIMEOUT + calls / 100)
                if "error" in done:
                    raise RuntimeError(f"{kind}: the round trip failed: {done['error']}")
                if kind == "shell" and not isinstance(done.get("sample"), dict):
                    raise RuntimeError(f"shell: unexpected reply {done.get('sample')!r}")
                trip = done["us"]
            return {"first_request_ms": first * 1000,
                    "first_request_cpu_ms": None if cpu is None else cpu * 1000,
                    "rss_kib": rss, "round_trip_us": trip}
        except Exception:
            log.flush()
            with open(os.path.join(root, "stderr.log"), "rb") as text:
                sys.stderr.write(text.read().decode(errors="replace")[-2000:])
            raise
        finally:
            if self.wrapper:
                # The wrapper outlives what it watches, to write its record.
                kill_group(proc.pid, spare=proc.pid)
                try:
                    proc.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    pass
            kill_group(proc.pid)
            proc.wait()
            log.close()


def handover(build, desktop, repetitions):
    """Medians from bench/handover_bench (exec to exit of a second launch)."""
    done = subprocess.run(
        [os.path.join(build, "bin", "handover_bench"), "--benchmark_format=json",
         f"--benchmark_repetitions={repetitions}", "--benchmark_filter=HandOver|BareWebKit"],
        env=dict(desktop.env, KORVO_E2E_BINARY=os.path.join(build, "bin", "korvo-staging-e2e"),
                 KORVO_WEBKIT_BARE=os.path.join(build, "bin", "handover_bench_webkit")),
        capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise RuntimeError(f"handover_bench failed: {done.stderr.strip()}")
    times = {}
    for entry in json.loads(done.stdout)["benchmarks"]:
        if entry.get("error_occurred"):
            raise RuntimeError(f"handover_bench: {entry.get('error_message')}")
        if entry.get("run_type") == "iteration":
            times.setdefault(entry["run_name"].split("/")[0], []).append(entry["real_time"])
    medians = {name: statistics.median(values) for name, values in times.items()}
    return medians["BM_HandOver"], medians["BM_BareWebKitStart"]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the CMake build folder")
    parser.add_argument("--rounds", type=int, default=9, help="launches of each program")
    parser.add_argument("--calls", type=int, default=5000, help="round trips per launch")
    parser.add_argument("--warmup", type=int, default=200, help="calls before timing")
    parser.add_argument("--handover-repetitions", type=int, default=5)
    parser.add_argument("--raw", action="store_true", help="print every launch's figures")
    parser.add_argument("--wrap", help="profile instead: launch each program once under this "
                        "command, {kind} standing for shell or bare (\"strace -f -tt -o "
                        "/tmp/{kind}.trace\")")
    options = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="korvo-bench-")
    desktop = Desktop().start()
    app = BenchApp()
    try:
        dump = subprocess.run([os.path.join(options.build, "bin", "page_scripts_dump"),
                               os.path.join(scratch, "scripts")],
                              capture_output=True, text=True, timeout=60)
        if dump.returncode != 0:
            raise RuntimeError(f"page_scripts_dump failed: {dump.stderr.strip()}")
        with open(os.path.join(scratch, "scripts", "window.json")) as text:
            window = json.load(text)
        launcher = Launcher(desktop, app, options.build, window, scratch)
        # One launch each first, not counted: disk caches and the desktop's
        # own services (the accessibility bus) warm for both.
        for kind in ("shell", "bare"):
            launcher.measure(kind, 0, 0)
        if options.wrap:
            launcher.wrapper = options.wrap.split()
            for kind in ("shell", "bare"):
                print(kind, json.dumps(launcher.measure(kind, options.calls, options.warmup)))
            return
        figures = {"shell": [], "bare": []}
        for round_index in range(options.rounds):
            order = ("shell", "bare") if round_index % 2 == 0 else ("bare", "shell")
            for kind in order:
                figure = launcher.measure(kind, options.calls, options.warmup)
                figures[kind].append(figure)
                if options.raw:
                    print(kind, json.dumps(figure), flush=True)
        hand_over, bare_start = handover(options.build, desktop, options.handover_repetitions)
    finally:
        app.stop()
        desktop.stop()
        shutil.rmtree(scratch, ignore_errors=True)

    def median(kind, key):
        return statistics.median(f[key] for f in figures[kind])

    rows = []
    shell_start, bare_first = median("shell", "first_request_ms"), median("bare", "first_request_ms")
    rows.append(("exec -> GET /desktop", f"{shell_start:.1f} ms", f"{bare_first:.1f} ms",
                 f"{shell_start / bare_first:.3f}", "<= 1.03"))
    shell_cpu = median("shell", "first_request_cpu_ms")
    bare_cpu = median("bare", "first_request_cpu_ms")
    rows.append(("  UI-process CPU until then", f"{shell_cpu:.0f} ms", f"{bare_cpu:.0f} ms",
                 f"{shell_cpu / bare_cpu:.3f}", ""))
    if options.calls:
        shell_trip, echo = median("shell", "round_trip_us"), median("bare", "round_trip_us")
        rows.append((f"round trip, task (x{options.calls})", f"{shell_trip:.0f} us",
                     f"{echo:.0f} us", f"{shell_trip / echo:.3f}", "<= 1.3"))
    shell_rss, bare_rss = median("shell", "rss_kib") / 1024, median("bare", "rss_kib") / 1024
    rows.append(("UI-process RSS, page loaded", f"{shell_rss:.1f} MiB", f"{bare_rss:.1f} MiB",
                 f"{shell_rss / bare_rss:.3f} ({shell_rss - bare_rss:+.1f} MiB)", "<= +5 MiB"))
    rows.append(("second launch, exec -> exit", f"{hand_over:.1f} ms", f"{bare_start:.1f} ms",
                 f"{hand_over / bare_start:.3f}", "<= 12 ms"))
    header = ("figure", "shell", "baseline", "ratio", "goal")
    widths = [max(len(str(row[i])) for row in rows + [header]) for i in range(len(header))]
    print(f"medians of {options.rounds} launches each, alternating; baselines: a bare "
          "WebKitGTK window (its echo for the round trip), a WebKit-linked program that exits")
    for row in [header] + rows:
        print("  ".join(str(cell).ljust(width) for cell, width in zip(row, widths)).rstrip())


if __name__ == "__main__":
    main()
