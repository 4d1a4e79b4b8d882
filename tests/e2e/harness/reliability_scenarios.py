"""Scenarios of faults outside the page: quitting without a visible tray, the
tray icon's files, the window position after a close to the tray, the exact
notification text and a hand-over past idle connections.

Each scenario takes the harness context; `desktop_options` on a scenario
asks for a desktop other than the default one."""

import ctypes
import json
import os
import socket
import time

import desktop as desk
from desktop import BUNDLE_ID, START_TIMEOUT, STEP_TIMEOUT, TITLE, check, quit_with_sigterm
import x11

ITEM = "org.kde.StatusNotifierItem"


def desktop_options(**options):
    def mark(scenario):
        scenario.desktop_options = options
        return scenario
    return mark


def tray_icon_dirs(folder):
    try:
        return sorted(n for n in os.listdir(folder) if n.startswith("korvo-tray-"))
    except FileNotFoundError:
        return []


def icon_theme_path(ctx):
    import dbus
    name, path = ctx.desktop.next_tray_item(timeout=START_TIMEOUT)
    bus = dbus.bus.BusConnection(ctx.desktop.env["DBUS_SESSION_BUS_ADDRESS"])
    item = bus.get_object(name, path)
    return str(item.Get(ITEM, "IconThemePath", dbus_interface=dbus.PROPERTIES_IFACE))


def client_windows(display):
    """[(window id, viewable)] of windows titled like the program, also when a
    window manager has put them into frames."""
    lib = x11._x
    found = []

    def visit(win, depth):
        name = ctypes.c_char_p()
        if lib.XFetchName(display._d, win, ctypes.byref(name)) and name.value:
            text = name.value.decode("latin-1")
            lib.XFree(name)
            if text == TITLE:
                attrs = x11.XWindowAttributes()
                lib.XGetWindowAttributes(display._d, win, ctypes.byref(attrs))
                found.append((win, attrs.map_state == x11.IS_VIEWABLE))
                return
        if depth == 0:
            return
        root_ret, parent = x11.Window(), x11.Window()
        children = ctypes.POINTER(x11.Window)()
        count = ctypes.c_uint()
        lib.XQueryTree(display._d, win, ctypes.byref(root_ret), ctypes.byref(parent),
                       ctypes.byref(children), ctypes.byref(count))
        for i in range(count.value):
            visit(children[i], depth - 1)
        if children:
            lib.XFree(children)

    visit(lib.XDefaultRootWindow(display._d), 3)
    return found


# Quit without a visible tray.

def close_main_quits(ctx, app):
    win = desk.wait_until(lambda: client_windows(ctx.x) or ctx.windows(), STEP_TIMEOUT,
                          "the main window")[0][0]
    ctx.x.request_close(win)
    code = app.wait_exit()
    check(code == 0, f"closing the main window ended the program with {code}")


@desktop_options(tray_watcher=None)
def scenario_quit_without_tray_watcher(ctx):
    app = ctx.start_main()
    close_main_quits(ctx, app)


@desktop_options(tray_watcher="no-host")
def scenario_quit_without_tray_host(ctx):
    app = ctx.start_main()
    ctx.desktop.next_tray_item(timeout=START_TIMEOUT)
    close_main_quits(ctx, app)


@desktop_options(tray_watcher="no-host")
def scenario_tray_host_arrives(ctx):
    import dbus
    app = ctx.start_main()
    name, path = ctx.desktop.next_tray_item(timeout=START_TIMEOUT)
    bus = dbus.bus.BusConnection(ctx.desktop.env["DBUS_SESSION_BUS_ADDRESS"])
    watcher = bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
    watcher.RegisterStatusNotifierHost("org.example.TestHost",
                                       dbus_interface="org.kde.StatusNotifierWatcher")
    # The watcher's signal went out before its answer; a call the program
    # answers from its loop is then handled after the signal.
    bus.get_object(name, path).GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
    ctx.x.request_close(ctx.main_window()[0])
    desk.wait_until(lambda: not ctx.main_window()[2], STEP_TIMEOUT, "the main window to hide")
    check(app.alive(), "closing the main window ended the program although a host shows the tray")
    quit_with_sigterm(app)


# The tray icon's files.

def scenario_tray_icon_leaves_nothing(ctx):
    runtime = ctx.desktop.env["XDG_RUNTIME_DIR"]
    app = ctx.start_main()
    theme = icon_theme_path(ctx)
    check(os.path.dirname(theme) == runtime, f"icon folder {theme}")
    check(os.path.isfile(os.path.join(theme, "korvo-local-icon.png")),
          f"no icon in {theme}: {os.listdir(theme)}")
    quit_with_sigterm(app)
    check(not tray_icon_dirs(runtime), f"left behind: {tray_icon_dirs(runtime)}")


def scenario_start_without_runtime_dir(ctx):
    tmp = os.path.join(ctx.desktop.root, "tmp")
    os.makedirs(tmp)
    env = {"XDG_RUNTIME_DIR": os.path.join(ctx.desktop.root, "missing"), "TMPDIR": tmp}
    app = ctx.start(extra_env=env)
    ctx.web.wait_page("/desktop", timeout=START_TIMEOUT)
    theme = icon_theme_path(ctx)
    check(os.path.dirname(theme) == tmp, f"icon folder {theme}")
    check(app.alive(), f"the program ended: {app.output()[-2000:]}")
    quit_with_sigterm(app)
    check(not tray_icon_dirs(tmp), f"left behind: {tray_icon_dirs(tmp)}")


# The window position after a close to the tray.

@desktop_options(window_manager="openbox")
def scenario_window_position_after_close(ctx):
    state = os.path.join(ctx.desktop.env["XDG_CONFIG_HOME"], BUNDLE_ID, ".window-state.json")
    os.makedirs(os.path.dirname(state))
    placed = {"x": 300, "y": 200, "width": 1000, "height": 700, "maximized": False,
              "visible": True, "decorated": True, "fullscreen": False}
    with open(state, "w") as out:
        json.dump({"main": placed}, out)
    app = ctx.start_main()
    win = desk.wait_until(lambda: [w for w, shown in client_windows(ctx.x) if shown],
                          STEP_TIMEOUT, "the main window to show")[0]
    ctx.x.request_close(win)
    desk.wait_until(lambda: not any(shown for _, shown in client_windows(ctx.x)), STEP_TIMEOUT,
                    "the main window to hide")
    quit_with_sigterm(app)
    with open(state) as f:
        saved = json.load(f)["main"]
    where = (saved["x"], saved["y"], saved["width"], saved["height"])
    check(where == (300, 200, 1000, 700), f"saved rectangle {where}")


# The exact notification text.

def displayed_text(message):
    import gi
    gi.require_version("Pango", "1.0")
    from gi.repository import Pango
    ok, _, text, _ = Pango.parse_markup(message, -1, "\0")
    check(ok, f"the daemon's text is no markup: {message!r}")
    return text


def shown_notification_text(ctx):
    """The newest notification's summary and body as the daemon showed them,
    through its format "<b>%s</b>\\n%b"."""
    return displayed_text(ctx.desktop.shown_notification(STEP_TIMEOUT)["message"]["data"])


def scenario_notification_text_unchanged(ctx):
    app = ctx.start_main()
    text = "x <b>bold</b> & <a href='https://evil.example'>link</a>"
    r = ctx.invoke("/desktop", "desktop_notification_send", {"title": text, "body": text})
    check(r == {"ok": None}, f"desktop_notification_send: {r}")
    shown = shown_notification_text(ctx)
    check(shown == text + "\n" + text, f"shown as {shown!r}")
    quit_with_sigterm(app)


# A hand-over past idle connections.

def scenario_hand_over_past_idle_connections(ctx):
    app = ctx.start_main()
    path = os.path.join(ctx.desktop.env["XDG_RUNTIME_DIR"], BUNDLE_ID + ".sock")
    idle = []
    try:
        for _ in range(12):
            peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            peer.settimeout(STEP_TIMEOUT)
            peer.connect(path)
            idle.append(peer)
        # One peer that sent half a message and stalls.
        idle[-1].sendall(b'{"args":["/bin/x"],')
        since = time.monotonic()
        ctx.hand_over("korvo-staging://notification?path=%2Fw1%2Fhome")
        ctx.web.wait_page("/w1/home", timeout=STEP_TIMEOUT, since=since)
        check(len(ctx.windows()) == 1, f"windows after the hand-over: {ctx.windows()}")
        check(app.alive(), "the first instance ended")
    finally:
        for peer in idle:
            peer.close()
    quit_with_sigterm(app)


# Kept files that are not regular files.

def scenario_fifo_as_window_state(ctx):
    state = os.path.join(ctx.desktop.env["XDG_CONFIG_HOME"], BUNDLE_ID, ".window-state.json")
    os.makedirs(os.path.dirname(state))
    os.mkfifo(state)
    mimeapps = os.path.join(ctx.desktop.env["XDG_CONFIG_HOME"], "mimeapps.list")
    app = ctx.start_main()
    desk.wait_until(lambda: [w for w, shown in client_windows(ctx.x) if shown], STEP_TIMEOUT,
                    "the main window to show")
    check("window state not restored: failed to read " + state in app.output(),
          f"no line on the refused file: {app.output()[-2000:]}")
    since = time.monotonic()
    ctx.hand_over("korvo-staging://notification?path=%2Fw1%2Fhome")
    ctx.web.wait_page("/w1/home", timeout=STEP_TIMEOUT, since=since)
    check(len(ctx.windows()) == 1, f"windows after the hand-over: {ctx.windows()}")
    check(os.path.isfile(mimeapps), "mimeapps.list was not written")
    quit_with_sigterm(app)


SCENARIOS = {
    "fifo_as_window_state": scenario_fifo_as_window_state,
    "quit_without_tray_watcher": scenario_quit_without_tray_watcher,
    "quit_without_tray_host": scenario_quit_without_tray_host,
    "tray_host_arrives": scenario_tray_host_arrives,
    "tray_icon_leaves_nothing": scenario_tray_icon_leaves_nothing,
    "start_without_runtime_dir": scenario_start_without_runtime_dir,
    "window_position_after_close": scenario_window_position_after_close,
    "notification_text_unchanged": scenario_notification_text_unchanged,
    "hand_over_past_idle_connections": scenario_hand_over_past_idle_connections,
}
