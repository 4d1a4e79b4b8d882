"""Scenarios of the program's place on the desktop: an XEmbed system tray,
how its notifications name it, where its web data lives, and a page that
failed to load while the web app was down."""

import ctypes
import os
import socket
import subprocess
import time

import desktop as desk
from desktop import BUNDLE_ID, START_TIMEOUT, STEP_TIMEOUT, TITLE, check, quit_with_sigterm
from reliability_scenarios import desktop_options
import webapp
import x11

PRODUCT_NAME = "Korvo Staging"


def embedded_tray_icons(display):
    """Names of the program's windows that sit inside another window: the
    tray icon once a system tray has embedded it."""
    lib = x11._x
    found = []

    def visit(win, depth):
        name = ctypes.c_char_p()
        if depth >= 2 and lib.XFetchName(display._d, win, ctypes.byref(name)) and name.value:
            text = name.value.decode("utf-8", "replace")
            lib.XFree(name)
            if text.startswith(TITLE):
                found.append(text)
        root_ret, parent = x11.Window(), x11.Window()
        children = ctypes.POINTER(x11.Window)()
        count = ctypes.c_uint()
        if not lib.XQueryTree(display._d, win, ctypes.byref(root_ret), ctypes.byref(parent),
                              ctypes.byref(children), ctypes.byref(count)):
            return
        for i in range(count.value):
            visit(children[i], depth + 1)
        if children:
            lib.XFree(children)

    visit(lib.XDefaultRootWindow(display._d), 0)
    return found


def tray_selection_owned(display):
    atom = x11._x.XInternAtom(display._d, b"_NET_SYSTEM_TRAY_S0", 0)
    return x11._x.XGetSelectionOwner(display._d, atom) != 0


x11._x.XGetSelectionOwner.restype = x11.Window
x11._x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, x11.Atom]


# An XEmbed system tray and no StatusNotifier host.

@desktop_options(tray_watcher=None)
def scenario_close_hides_with_xembed_tray(ctx):
    ctx.desktop._spawn(["trayer", "--edge", "top", "--align", "right"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    desk.wait_until(lambda: tray_selection_owned(ctx.x), STEP_TIMEOUT, "the system tray")
    app = ctx.start_main()
    desk.wait_until(lambda: embedded_tray_icons(ctx.x), STEP_TIMEOUT,
                    "the tray icon in the system tray")
    ctx.x.request_close(ctx.main_window()[0])
    desk.wait_until(lambda: not ctx.main_window()[2], STEP_TIMEOUT, "the main window to hide")
    check(app.alive(), "closing the main window ended the program although the tray shows its icon")
    check(len(ctx.windows()) == 1, "the main window was destroyed instead of hidden")
    ctx.hand_over()
    desk.wait_until(lambda: ctx.main_window()[2], STEP_TIMEOUT, "the main window to show")
    quit_with_sigterm(app)


# How notifications name the program.

def parse_notify_call(lines):
    """(app name, icon, hints) from dbus-monitor's lines of one Notify call."""
    values = [line.strip() for line in lines]
    strings = [v[len('string "'):-1] for v in values if v.startswith('string "')]
    hints = {}
    for i, value in enumerate(values):
        if value == "dict entry(" and i + 2 < len(values) and values[i + 1].startswith('string "'):
            key = values[i + 1][len('string "'):-1]
            hints[key] = values[i + 2].split(None, 1)[1] if " " in values[i + 2] else ""
    return strings[0], strings[1], hints


def scenario_notification_names_program(ctx):
    monitor = subprocess.Popen(
        ["dbus-monitor", "type='method_call',interface='org.freedesktop.Notifications',"
         "member='Notify'"], env=ctx.desktop.env, stdout=subprocess.PIPE, bufsize=0,
        stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        # The monitor's first message is its own name, once it listens.
        desk.read_line(monitor.stdout, STEP_TIMEOUT, "the bus monitor")
        app = ctx.start_main()
        r = ctx.invoke("/desktop", "desktop_notification_send",
                       {"title": "Task finished", "body": "Your task is done"})
        check(r == {"ok": None}, f"desktop_notification_send: {r}")
        while "member=Notify" not in desk.read_line(monitor.stdout, STEP_TIMEOUT, "a Notify call"):
            pass
        # Eight arguments; the last, the expiry, is the only integer of its kind.
        call = []
        while not call or not call[-1].strip().startswith("int32 "):
            call.append(desk.read_line(monitor.stdout, STEP_TIMEOUT, "the Notify arguments"))
        app_name, icon, hints = parse_notify_call(call)
        check(app_name == PRODUCT_NAME, f"app name {app_name!r}")
        check(icon == BUNDLE_ID, f"icon {icon!r}")
        check(hints.get("desktop-entry") == f'string "{BUNDLE_ID}"', f"hints {hints}")
    finally:
        monitor.terminate()
        monitor.wait()
    quit_with_sigterm(app)


# Where the web data lives.

def files_below(folder):
    found = []
    for parent, _, names in os.walk(folder):
        found += [os.path.relpath(os.path.join(parent, n), folder) for n in names]
    return sorted(found)


def scenario_web_data_under_bundle_id(ctx):
    env = ctx.desktop.env
    app = ctx.start_main()
    r = ctx.web.run_in_page("/desktop", """
        localStorage.setItem("korvo-e2e", "kept");
        document.cookie = "korvo_e2e=kept; max-age=3600; path=/";
        return localStorage.getItem("korvo-e2e") + " " + document.cookie;""")
    check(r == {"ok": "kept korvo_e2e=kept"}, f"page storage: {r}")
    quit_with_sigterm(app)
    data = os.path.join(env["XDG_DATA_HOME"], BUNDLE_ID)
    cache = os.path.join(env["XDG_CACHE_HOME"], BUNDLE_ID)
    stored = files_below(data)
    check(any(path.startswith("localstorage" + os.sep) for path in stored),
          f"no local storage under {data}: {stored}")
    check(files_below(cache), f"nothing cached under {cache}")
    executable = os.path.basename(ctx.binary)
    for home in (env["XDG_DATA_HOME"], env["XDG_CACHE_HOME"]):
        check(not os.path.exists(os.path.join(home, executable)),
              f"web data under the executable's name in {home}: "
              f"{files_below(os.path.join(home, executable))}")

    # A second run reads what the first one stored, cookies too, from a page
    # of the same origin that the first run never polled from.
    since = time.monotonic()
    app = ctx.start("korvo-staging://notification?path=%2Fw1%2Fhome")
    ctx.web.wait_page("/w1/home", timeout=START_TIMEOUT, since=since)
    r = ctx.web.run_in_page("/w1/home",
                            'return localStorage.getItem("korvo-e2e") + " " + document.cookie;')
    check(r == {"ok": "kept korvo_e2e=kept"}, f"storage and cookies in the second run: {r}")
    check(os.path.exists(os.path.join(data, "cookies.sqlite")), f"no cookie file in {data}")
    quit_with_sigterm(app)


# A page that failed to load while the web app was down.

def shows_something(display, win):
    """Whether the window shows more than one flat colour."""
    attrs = x11.XWindowAttributes()
    x11._x.XGetWindowAttributes(display._d, win, ctypes.byref(attrs))
    image = x11._x.XGetImage(display._d, win, 0, 0, attrs.width, attrs.height, x11.ALL_PLANES,
                             x11.Z_PIXMAP)
    if not image:
        return False
    img = image.contents
    raw = ctypes.string_at(img.data, img.bytes_per_line * attrs.height)
    x11._x.XFree(img.data)
    x11._x.XFree(image)
    return raw != raw[:4] * (len(raw) // 4)


def scenario_failed_page_loads_on_show(ctx):
    ctx.web.stop()
    # Nothing listens on the web app's port: every connection is refused.
    probe = socket.socket()
    check(probe.connect_ex((webapp.HOST, webapp.PORT)) != 0, "the web app port still answers")
    probe.close()
    app = ctx.start()
    win = desk.wait_until(lambda: [w for w in ctx.windows() if w[2]], START_TIMEOUT,
                          "the main window")[0][0]
    # The engine's error page is the first thing drawn.
    desk.wait_until(lambda: shows_something(ctx.x, win), START_TIMEOUT, "the error page")
    ctx.web = webapp.WebApp().start()
    try:
        ctx.hand_over()
        first = ctx.web.wait_request(lambda r: r.route == "/desktop", STEP_TIMEOUT,
                                     "GET /desktop after the window was shown")
        check(first.method == "GET", f"the page was fetched with {first.method}")
        ctx.web.wait_page("/desktop", timeout=STEP_TIMEOUT)
        check(len(ctx.windows()) == 1, f"windows after the hand-over: {ctx.windows()}")
        # A show without a failure loads nothing: the scenario second_launch.
        quit_with_sigterm(app)
    finally:
        ctx.web.stop()


SCENARIOS = {
    "close_hides_with_xembed_tray": scenario_close_hides_with_xembed_tray,
    "notification_names_program": scenario_notification_names_program,
    "web_data_under_bundle_id": scenario_web_data_under_bundle_id,
    "failed_page_loads_on_show": scenario_failed_page_loads_on_show,
}
