"""A private desktop for one test: an X server, a session bus with a tray
watcher and a notification daemon, XDG directories in a temporary folder,
and a recorder made the default handler of the schemes the opener serves."""

import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = "/usr/bin/python3"
RECORDED_SCHEMES = ["http", "https", "ssh", "vscode", "cursor"]
RECORDER_ID = "korvo-e2e-recorder.desktop"
TITLE = "Korvo Staging"
BUNDLE_ID = "example.korvo.desktop.staging"

# Software rendering under Xvfb: a first page can take a few seconds.
START_TIMEOUT = 45
STEP_TIMEOUT = 20


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def quit_with_sigterm(app):
    app.terminate()
    code = app.wait_exit()
    check(code == 0, f"SIGTERM ended the program with {code}: {app.output()[-2000:]}")


def read_line(stream, timeout, what):
    """One line from a pipe, or an error after `timeout` seconds."""
    ready, _, _ = select.select([stream], [], [], timeout)
    if not ready:
        raise RuntimeError(f"timed out waiting for {what}")
    line = stream.readline()
    if not line:
        raise RuntimeError(f"{what}: the process ended")
    return line.decode().strip()


def children(pid):
    """(pid, state, command line, name) of each child of `pid`, zombies
    included (a zombie's command line is empty, its name is kept)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().decode(errors="replace").split("\0")
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        state, parent = stat[stat.rindex(")") + 2:].split()[:2]
        if int(parent) == pid:
            found.append((int(entry), state, cmdline, name))
    return found


def wait_until(predicate, timeout, what, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


class Desktop:
    def __init__(self, keep=False, tray_watcher="host", window_manager=None):
        """`tray_watcher`: "host", "no-host" (a watcher that reports no host
        showing icons) or None (no watcher); `window_manager`: a program to
        run on the display, such as "openbox"."""
        self.root = tempfile.mkdtemp(prefix="korvo-e2e-")
        self.keep = keep
        self.tray_watcher = tray_watcher
        self.window_manager = window_manager
        self.procs = []
        self.env = {}
        self.display = None
        self.watcher = None

    # Set-up.

    def start(self):
        home = os.path.join(self.root, "home")
        runtime = os.path.join(self.root, "runtime")
        for path in (home, runtime):
            os.makedirs(path)
        os.chmod(runtime, 0o700)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "USER": os.environ.get("USER", "root"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
            "XDG_RUNTIME_DIR": runtime,
            "XDG_DATA_DIRS": "/usr/local/share:/usr/share",
            "XDG_CONFIG_DIRS": "/etc/xdg",
            "LANG": "C.UTF-8",
            "NO_AT_BRIDGE": "1",
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "GDK_BACKEND": "x11",
        }
        for key in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
            os.makedirs(self.env[key], exist_ok=True)
        self._start_x()
        if self.window_manager:
            self._start_window_manager()
        self._start_bus()
        if self.tray_watcher:
            self._start_watcher()
        self._start_dunst()
        self._install_recorder()
        return self

    def _spawn(self, argv, **kwargs):
        proc = subprocess.Popen(argv, env=self.env, start_new_session=True, **kwargs)
        self.procs.append(proc)
        return proc

    def _start_x(self):
        read_end, write_end = os.pipe()
        proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24", "-nolisten",
             "tcp", "-noreset"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        self.procs.append(proc)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as stream:
            number = read_line(stream, 20, "the X server")
        self.display = ":" + number
        self.env["DISPLAY"] = self.display

    def _start_bus(self):
        proc = self._spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = read_line(proc.stdout, 20, "the session bus")

    def _start_window_manager(self):
        self._spawn([self.window_manager], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def managed():
            # A conforming window manager announces itself on the root window.
            done = self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False)
            return "window id" in done.stdout
        wait_until(managed, 20, "the window manager")

    def _start_watcher(self):
        argv = [SYSTEM_PYTHON, os.path.join(HERE, "sni_watcher.py")]
        if self.tray_watcher == "no-host":
            argv.append("--no-host")
        self.watcher = self._spawn(argv, stdout=subprocess.PIPE)
        if read_line(self.watcher.stdout, 20, "the tray watcher") != "READY":
            raise RuntimeError("the tray watcher did not start")

    def _start_dunst(self):
        config = os.path.join(self.root, "dunstrc")
        with open(config, "w") as out:
            # Notifications stay until acted on, so a slow run cannot lose one.
            out.write("[global]\n    font = Monospace 9\n")
            for urgency in ("low", "normal", "critical"):
                out.write(f"[urgency_{urgency}]\n    timeout = 0\n")
        self._spawn(["dunst", "-config", config], stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
        wait_until(lambda: self.run(["dunstctl", "count", "displayed"], check=False).returncode == 0,
                   20, "the notification daemon")

    def _install_recorder(self):
        self.open_log = os.path.join(self.root, "opened.log")
        recorder = os.path.join(self.root, "record-open")
        with open(recorder, "w") as out:
            out.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + self.open_log + "\n")
        os.chmod(recorder, 0o755)
        apps = os.path.join(self.env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps, exist_ok=True)
        mime = ";".join("x-scheme-handler/" + s for s in RECORDED_SCHEMES) + ";"
        with open(os.path.join(apps, RECORDER_ID), "w") as out:
            out.write("[Desktop Entry]\nType=Application\nName=Open recorder\n"
                      f"Exec={recorder} %u\nMimeType={mime}\nNoDisplay=true\n")
        for scheme in RECORDED_SCHEMES:
            self.run(["xdg-mime", "default", RECORDER_ID, "x-scheme-handler/" + scheme])
        # The fallback route of xdg-open, should a handler lookup miss.
        self.env["BROWSER"] = recorder

    # Use.

    def run(self, argv, check=True, timeout=30):
        done = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=timeout)
        if check and done.returncode != 0:
            raise RuntimeError(f"{argv[0]} failed ({done.returncode}): {done.stderr.strip()}")
        return done

    def opened(self):
        try:
            with open(self.open_log) as log:
                return [line.rstrip("\n") for line in log]
        except FileNotFoundError:
            return []

    def wait_opened(self, predicate, timeout, what):
        return wait_until(lambda: next((u for u in self.opened() if predicate(u)), None),
                          timeout, what)

    def shown_notification(self, timeout):
        """The newest notification the daemon displayed, as its history holds
        it once closed."""
        wait_until(lambda: self.run(["dunstctl", "count", "displayed"]).stdout.strip()
                   not in ("", "0"), timeout, "the notification to be displayed")
        self.run(["dunstctl", "close-all"])

        def history():
            found = json.loads(self.run(["dunstctl", "history"]).stdout)["data"][0]
            return found or None
        return wait_until(history, timeout, "the notification in the history")[0]

    def next_tray_item(self, timeout=30):
        """(bus name, object path) of the next indicator that registers."""
        line = read_line(self.watcher.stdout, timeout, "a tray icon to register")
        _, name, path = line.split(" ", 2)
        return name, path

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for proc in reversed(self.procs):
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)
