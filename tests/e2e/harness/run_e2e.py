"""End-to-end tests of the real program under a private X server and session
bus, against the test web app on 127.0.0.1:47811.

    run_e2e.py --binary PATH [--artifacts DIR] [--keep] [SCENARIO ...]

Prints one line per scenario and "N passed, N failed"; exits 1 on a failure."""

import argparse
import os
import re
import signal
import subprocess
import sys
import time
import traceback
import urllib.parse

import channel_scenarios
import desktop as desk
from desktop import START_TIMEOUT, STEP_TIMEOUT, TITLE, check, quit_with_sigterm
import webapp
import x11

DESKTOP_USER_AGENT = ("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 "
                      "(KHTML, like Gecko) Version/17.4 Safari/605.1.15 KorvoDesktop/0.1.2")
ORIGIN = f"http://{webapp.HOST}:{webapp.PORT}"
HANDLER_ENTRY = "example.korvo.desktop.staging-handler.desktop"
LOCAL_ONLY_MAIN = "Local projects can only be managed from the main Korvo window"
UNSUPPORTED = ("Local execution requires macOS 13.5 or later, or Linux. "
               "Cloud execution is available on this device.")
WORKSPACE = "0123abcd-0123-4567-89ab-0123456789ab"



class Program:
    """One process of the program under test."""

    def __init__(self, ctx, args, extra_env=None):
        self.log_path = os.path.join(ctx.desktop.root, f"program-{len(ctx.programs)}.log")
        self.log = open(self.log_path, "wb")
        env = dict(ctx.desktop.env, **(extra_env or {}))
        self.proc = subprocess.Popen([ctx.binary] + list(args), env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True,
                                     cwd=ctx.desktop.root)
        ctx.programs.append(self)

    def wait_exit(self, timeout=STEP_TIMEOUT):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the program did not exit within {timeout} s")

    def alive(self):
        return self.proc.poll() is None

    def terminate(self):
        self.proc.send_signal(signal.SIGTERM)

    def output(self):
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
        self.log.close()


class Context:
    def __init__(self, binary, artifacts, desktop, web):
        self.binary = binary
        self.artifacts = artifacts
        self.desktop = desktop
        self.web = web
        self.programs = []
        self.x = x11.Display(desktop.display)

    def start(self, *args, extra_env=None):
        return Program(self, args, extra_env)

    def start_main(self, *args):
        """The first instance, until its main page runs."""
        app = self.start(*args)
        self.web.wait_page("/desktop", timeout=START_TIMEOUT)
        return app

    def hand_over(self, *args):
        """A second launch; it must hand over and end with 0."""
        second = self.start(*args)
        code = second.wait_exit()
        check(code == 0, f"the second launch exited with {code}: {second.output()}")

    def invoke(self, page, command, args=None):
        code = f"return await window.__KORVO__.core.invoke({json_text(command)}, {json_text(args or {})});"
        return self.web.run_in_page(page, code)

    def windows(self):
        return [w for w in self.x.toplevels() if w[1] == TITLE]

    def main_window(self):
        found = self.windows()
        check(len(found) >= 1, "no window titled Korvo Staging")
        return found[0]


def json_text(value):
    import json
    return json.dumps(value)


# Scenarios.

def scenario_main_window(ctx):
    app = ctx.start()
    first = ctx.web.wait_request(lambda r: r.route == "/desktop", START_TIMEOUT, "GET /desktop")
    check(first.method == "GET", f"the main page was fetched with {first.method}")
    agent = first.headers.get("User-Agent")
    check(agent == DESKTOP_USER_AGENT, f"user agent {agent!r}")
    ctx.web.wait_page("/desktop", timeout=START_TIMEOUT)
    windows = ctx.windows()
    check(len(windows) == 1 and windows[0][2], f"windows titled {TITLE}: {windows}")
    _, _, _, (_, _, width, height) = windows[0]
    check((width, height) == (1280, 820), f"main window inner size {width}x{height}")
    if ctx.artifacts:
        # The page has run; let it reach the screen before the capture.
        ctx.web.run_in_page("/desktop", "await new Promise((done) => requestAnimationFrame("
                            "() => requestAnimationFrame(() => setTimeout(done, 0))));")
        os.makedirs(ctx.artifacts, exist_ok=True)
        shot = os.path.join(ctx.artifacts, "main-window.png")
        ctx.x.capture_png(windows[0][0], shot)
        print(f"  screenshot: {shot}")
    query = ctx.desktop.run(["xdg-mime", "query", "default", "x-scheme-handler/korvo-staging"])
    check(query.stdout.strip() == HANDLER_ENTRY, f"scheme handler {query.stdout.strip()!r}")
    entry = os.path.join(ctx.desktop.env["XDG_DATA_HOME"], "applications", HANDLER_ENTRY)
    with open(entry) as f:
        text = f.read()
    check("x-scheme-handler/korvo-staging" in text and ctx.binary in text,
          f"handler entry does not start the program:\n{text}")
    # The recorder's defaults survive the rewrite of mimeapps.list.
    query = ctx.desktop.run(["xdg-mime", "query", "default", "x-scheme-handler/https"])
    check(query.stdout.strip() == desk.RECORDER_ID, f"https handler {query.stdout.strip()!r}")
    quit_with_sigterm(app)


def scenario_page_channel(ctx):
    app = ctx.start_main()
    r = ctx.invoke("/desktop", "desktop_notification_permission", {"request": True})
    check(r == {"ok": "granted"}, f"resolved value: {r}")
    r = ctx.invoke("/desktop", "open_child_window", {"path": "no-slash"})
    check(r.get("err") == "path must be app-relative" and r.get("type") == "string",
          f"rejection: {r}")
    r = ctx.invoke("/desktop", "local_runner_status", {"workspaceId": WORKSPACE})
    expected = {"available": False, "capabilities": [], "connected": False, "error": UNSUPPORTED,
                "supported": False, "unusable": True}
    check(r == {"ok": expected}, f"status from the main window: {r}")

    # window.open: an app path opens a child window, an https address the opener.
    r = ctx.web.run_in_page("/desktop", "return window.open('/child-a');")
    check(r == {"ok": None}, f"window.open returned {r}")
    ctx.web.wait_request(lambda r: r.route == "/child-a", STEP_TIMEOUT, "GET /child-a")
    ctx.web.wait_page("/child-a", timeout=STEP_TIMEOUT)
    check(len(ctx.windows()) == 2, f"windows after window.open: {ctx.windows()}")
    r = ctx.invoke("/child-a", "local_runner_status", {"workspaceId": WORKSPACE})
    check("err" in r and r.get("type") == "string", f"status from a child window: {r}")
    check(r["err"] != LOCAL_ONLY_MAIN, "the child's call got past the access check")

    r = ctx.web.run_in_page("/desktop", "return window.open('HTTPS://Example.COM/Path?q=1');")
    check(r == {"ok": None}, f"window.open returned {r}")
    ctx.desktop.wait_opened(lambda u: u == "https://example.com/Path?q=1", STEP_TIMEOUT,
                            "xdg-open of the https address")
    # A link meant for a new tab goes to the opener as well.
    ctx.web.run_in_page("/desktop", "document.getElementById('blank-link').click();")
    ctx.desktop.wait_opened(lambda u: u == "https://links.example/from-page", STEP_TIMEOUT,
                            "xdg-open of the clicked link")
    quit_with_sigterm(app)


def scenario_second_launch(ctx):
    app = ctx.start_main()
    since = time.monotonic()
    ctx.hand_over("korvo-staging://notification?path=%2Fw1%2Fhome")
    ctx.web.wait_request(lambda r: r.route == "/w1/home" and r.at >= since, STEP_TIMEOUT,
                         "GET /w1/home in the first instance")
    ctx.web.wait_page("/w1/home", timeout=STEP_TIMEOUT, since=since)
    check(len(ctx.windows()) == 1, f"windows after the hand-over: {ctx.windows()}")

    # Hidden by a close, brought back by a bare second launch.
    ctx.x.request_close(ctx.main_window()[0])
    desk.wait_until(lambda: not ctx.main_window()[2], STEP_TIMEOUT, "the main window to hide")
    requests_before = len(ctx.web.page_requests())
    ctx.hand_over()
    desk.wait_until(lambda: ctx.main_window()[2], STEP_TIMEOUT, "the main window to show")
    check(len(ctx.windows()) == 1, f"windows after the bare launch: {ctx.windows()}")
    later = ctx.web.page_requests()[requests_before:]
    check(not later, f"a bare launch loaded pages: {[r.path for r in later]}")

    # The updater's helper argument from anyone else is an ordinary launch: it hands over.
    for args in (["--korvo-https-helper"],
                 ["--korvo-https-helper", str(os.getpid()), "get", "100", "1000", "60",
                  ORIGIN + "/desktop", ""]):
        ctx.x.request_close(ctx.main_window()[0])
        desk.wait_until(lambda: not ctx.main_window()[2], STEP_TIMEOUT, "the main window to hide")
        ctx.hand_over(*args)
        desk.wait_until(lambda: ctx.main_window()[2], STEP_TIMEOUT,
                        f"the main window to show after {args}")
        check(len(ctx.windows()) == 1, f"windows after {args}: {ctx.windows()}")
    check(app.alive(), "the first instance ended")
    quit_with_sigterm(app)


def scenario_desktop_auth(ctx):
    app = ctx.start_main("korvo-staging://auth?code=early")
    r = ctx.invoke("/desktop", "start_desktop_auth")
    check(r == {"ok": None}, f"start_desktop_auth: {r}")
    login = ctx.desktop.wait_opened(lambda u: u.startswith(ORIGIN + "/login?"), STEP_TIMEOUT,
                                    "xdg-open of the login page")
    match = re.fullmatch(re.escape(ORIGIN) +
                         r"/login\?callbackUrl=%2Fdesktop-auth%3Fc%3D([0-9a-f]{64})%26channel%3Dstaging",
                         login)
    check(match, f"login address {login}")
    verifier = match.group(1)
    check(not ctx.web.page_requests("/api/desktop-auth/session"),
          "the start-up sign-in link was not ignored")
    ctx.hand_over("korvo-staging://auth?code=c0de+42")
    session = ctx.web.wait_request(lambda r: r.route == "/api/desktop-auth/session",
                                   STEP_TIMEOUT, "GET /api/desktop-auth/session")
    query = urllib.parse.urlsplit(session.path).query
    check(query == f"code=c0de+42&verifier={verifier}", f"session query {query}")
    sessions = ctx.web.page_requests("/api/desktop-auth/session")
    check(len(sessions) == 1, f"session loads: {[s.path for s in sessions]}")
    quit_with_sigterm(app)


def scenario_close_and_sigterm(ctx):
    app = ctx.start_main()
    ctx.x.request_close(ctx.main_window()[0])
    desk.wait_until(lambda: not ctx.main_window()[2], STEP_TIMEOUT, "the main window to hide")
    check(app.alive(), "closing the main window ended the program")
    check(len(ctx.windows()) == 1, "the main window was destroyed instead of hidden")
    quit_with_sigterm(app)


def scenario_notification_click(ctx):
    app = ctx.start_main()
    r = ctx.invoke("/desktop", "desktop_notification_send",
                   {"title": "Task finished", "body": "Your task is done", "taskPath": "/w1/home"})
    check(r == {"ok": None}, f"desktop_notification_send: {r}")
    desk.wait_until(
        lambda: ctx.desktop.run(["dunstctl", "count", "displayed"]).stdout.strip() not in ("", "0"),
        STEP_TIMEOUT, "the notification to be displayed")
    since = time.monotonic()
    ctx.desktop.run(["dunstctl", "action", "0"])
    ctx.web.wait_request(lambda r: r.route == "/w1/home" and r.at >= since, STEP_TIMEOUT,
                         "GET /w1/home after the click")
    ctx.web.wait_page("/w1/home", timeout=STEP_TIMEOUT, since=since)
    check(len(ctx.windows()) == 1, f"windows after the click: {ctx.windows()}")
    quit_with_sigterm(app)


def scenario_tray(ctx):
    import dbus
    app = ctx.start()
    name, path = ctx.desktop.next_tray_item(timeout=START_TIMEOUT)
    bus = dbus.bus.BusConnection(ctx.desktop.env["DBUS_SESSION_BUS_ADDRESS"])
    item = bus.get_object(name, path)
    props = item.GetAll("org.kde.StatusNotifierItem", dbus_interface=dbus.PROPERTIES_IFACE)
    check(props.get("Id") == "korvo-local", f"tray id {props.get('Id')}")
    menu = bus.get_object(name, props["Menu"])

    def items():
        _, (_, _, children) = menu.GetLayout(0, -1, [], dbus_interface="com.canonical.dbusmenu")
        return [(int(c[0]), dict(c[1])) for c in children]

    def refreshed():
        found = items()
        return found if found and found[0][1].get("label") == "Cloud execution" else None

    found = desk.wait_until(refreshed, STEP_TIMEOUT, "the status line to read Cloud execution")
    shape = [(p.get("type", "standard"), str(p.get("label", "")), bool(p.get("enabled", True)))
             for _, p in found]
    check(shape == [("standard", "Cloud execution", False), ("separator", "", True),
                    ("standard", "Open Korvo Staging", True),
                    ("standard", "Quit Korvo Staging", True)], f"menu {shape}")
    title = desk.wait_until(
        lambda: str(item.Get("org.kde.StatusNotifierItem", "Title",
                             dbus_interface=dbus.PROPERTIES_IFACE)) == "Korvo Staging · Cloud execution",
        STEP_TIMEOUT, "the tooltip")
    check(title, "tooltip")
    quit_id = found[3][0]
    menu.Event(quit_id, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
               dbus_interface="com.canonical.dbusmenu")
    code = app.wait_exit()
    check(code == 0, f"quitting from the tray ended the program with {code}")


def scenario_startup_failure(ctx):
    app = ctx.start(extra_env={"KORVO_DESKTOP_URL": "no-scheme"})
    code = app.wait_exit(START_TIMEOUT)
    check(code == 101, f"exit status {code}")
    check("Failed to setup app: error encountered during setup hook: " in app.output(),
          f"output: {app.output()}")
    check(not ctx.windows(), f"windows left: {ctx.windows()}")


SCENARIOS = {
    "main_window": scenario_main_window,
    "page_channel": scenario_page_channel,
    "second_launch": scenario_second_launch,
    "desktop_auth": scenario_desktop_auth,
    "close_and_sigterm": scenario_close_and_sigterm,
    "notification_click": scenario_notification_click,
    "tray": scenario_tray,
    "startup_failure": scenario_startup_failure,
}
SCENARIOS.update(channel_scenarios.SCENARIOS)

import reliability_scenarios  # noqa: E402
SCENARIOS.update(reliability_scenarios.SCENARIOS)

import updater_scenarios  # noqa: E402
SCENARIOS.update(updater_scenarios.SCENARIOS)

import origin_scenarios  # noqa: E402
SCENARIOS.update(origin_scenarios.SCENARIOS)
import desktop_scenarios  # noqa: E402
SCENARIOS.update(desktop_scenarios.SCENARIOS)
import boundary_scenarios  # noqa: E402
SCENARIOS.update(boundary_scenarios.SCENARIOS)


# Below ctest's own timeout, so that a scenario stuck anywhere still reports
# where it was and stops what it started.
SCENARIO_DEADLINE = 180


def _past_deadline(signum, frame):
    raise AssertionError(
        f"the scenario ran past {SCENARIO_DEADLINE} s; it was at:\n" +
        "".join(traceback.format_stack(frame)))


def stop_everything(ctx, web, desktop):
    """Stops the programs that ran on the desktop, the web app and the desktop."""
    if ctx:
        for program in ctx.programs:
            program.stop()
        ctx.x.close()
    if web:
        web.stop()
    desktop.stop()


def run_one(name, args):
    desktop = desk.Desktop(keep=args.keep, **getattr(SCENARIOS[name], "desktop_options", {}))
    web = None
    ctx = None
    signal.signal(signal.SIGALRM, _past_deadline)
    signal.alarm(SCENARIO_DEADLINE)
    try:
        desktop.start()
        web = webapp.WebApp().start()
        ctx = Context(os.path.abspath(args.binary), args.artifacts, desktop, web)
        SCENARIOS[name](ctx)
        return None
    except Exception as failure:  # every failure is reported, the next scenario runs
        detail = "".join(traceback.format_exception_only(type(failure), failure)).strip()
        if not isinstance(failure, AssertionError):
            detail += "\n" + traceback.format_exc()
        if ctx:
            for i, program in enumerate(ctx.programs):
                detail += f"\n--- program {i} output ---\n" + program.output()[-4000:]
        return detail
    finally:
        signal.alarm(0)
        stop_everything(ctx, web, desktop)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--artifacts")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folders")
    parser.add_argument("scenarios", nargs="*")
    args = parser.parse_args()
    names = args.scenarios or list(SCENARIOS)
    unknown = [n for n in names if n not in SCENARIOS]
    if unknown:
        parser.error(f"unknown scenarios: {unknown}")
    passed = failed = 0
    for name in names:
        started = time.monotonic()
        failure = run_one(name, args)
        took = time.monotonic() - started
        if failure is None:
            passed += 1
            print(f"PASS {name} ({took:.1f} s)", flush=True)
        else:
            failed += 1
            print(f"FAIL {name} ({took:.1f} s): {failure}", flush=True)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
