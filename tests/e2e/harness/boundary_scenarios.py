"""The trust boundary against the desktop: downloads, the opener's text,
navigations to schemes the engine cannot show, and notification text that
D-Bus cannot carry as it is. A second origin is served on 127.0.0.2."""

import ctypes
import ctypes.util
import json
import os

import x11

import desktop as desk
import webapp
from desktop import STEP_TIMEOUT, check, quit_with_sigterm

TRUSTED = f"http://{webapp.HOST}:{webapp.PORT}"
OTHER = f"http://{webapp.OTHER_HOST}:{webapp.PORT}"
ARGS_RECORDER_ID = "korvo-e2e-args.desktop"
# Unit and record separators: arguments may hold line breaks.
UNIT, RECORD = "\x1f", "\x1e"


def install_args_recorder(ctx, schemes):
    """Makes a recorder of every argument the handler gets the default for
    `schemes`; returns a function that lists the recorded argument lists."""
    root = ctx.desktop.root
    log = os.path.join(root, "handler-args.log")
    script = os.path.join(root, "record-args")
    with open(script, "w") as out:
        out.write("#!/bin/sh\n{ printf '%s' \"$#\"; for a in \"$@\"; do printf '\\037%s' \"$a\"; done;"
                  f" printf '\\036'; }} >> {log}\n")
    os.chmod(script, 0o755)
    apps = os.path.join(ctx.desktop.env["XDG_DATA_HOME"], "applications")
    mime = ";".join("x-scheme-handler/" + s for s in schemes) + ";"
    with open(os.path.join(apps, ARGS_RECORDER_ID), "w") as out:
        out.write("[Desktop Entry]\nType=Application\nName=Argument recorder\n"
                  f"Exec={script} %u\nMimeType={mime}\nNoDisplay=true\n")
    for scheme in schemes:
        ctx.desktop.run(["xdg-mime", "default", ARGS_RECORDER_ID, "x-scheme-handler/" + scheme])

    def recorded():
        try:
            with open(log, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            return []
        calls = []
        for record in text.split(RECORD)[:-1]:
            count, *arguments = record.split(UNIT)
            check(int(count) == len(arguments), f"recorder saw {record!r}")
            calls.append(arguments)
        return calls
    return recorded


def files_under(folder):
    found = []
    for top, _, names in os.walk(folder):
        found.extend(os.path.join(top, n) for n in names)
    return set(found)


def scenario_opener_normal_form(ctx):
    app = ctx.start_main()
    recorded = install_args_recorder(ctx, ["https", "mailto"])
    cases = [("https://x.example/ -new-window", "https://x.example/%20-new-window"),
             ("mailto:evil.html#\nfile:///", "mailto:evil.html#file:///")]
    for text, target in cases:
        r = ctx.invoke("/desktop", "plugin:opener|open_url", {"url": text})
        check(r == {"ok": None}, f"open_url {text!r}: {r}")
    calls = desk.wait_until(lambda: recorded() if len(recorded()) >= 2 else None, STEP_TIMEOUT,
                            "the handler to be started twice")
    check(calls == [[target] for _, target in cases], f"the handler got {calls}")
    r = ctx.invoke("/desktop", "plugin:opener|open_url", {"url": "no url at all"})
    check(r.get("err") == "Not allowed to open url no url at all", f"an unparsable text: {r}")
    check(len(recorded()) == 2 and not ctx.desktop.opened(),
          f"opened: {recorded()} {ctx.desktop.opened()}")
    quit_with_sigterm(app)


def scenario_notification_nul_shown_whole(ctx):
    app = ctx.start_main()
    title, body = "Build\u0000 finished", "tail\u0000 after the NUL"
    r = ctx.invoke("/desktop", "desktop_notification_send", {"title": title, "body": body})
    check(r == {"ok": None}, f"desktop_notification_send: {r}")
    shown = ctx.desktop.shown_notification(STEP_TIMEOUT)
    summary, text = shown["summary"]["data"], shown["body"]["data"]
    check(summary == title.replace("\u0000", "\ufffd"), f"title shown as {summary!r}")
    check(text == body.replace("\u0000", "\ufffd"), f"body shown as {text!r}")
    quit_with_sigterm(app)


# What a page may write to disk without a command: files saved through links
# to a same-origin address, a data: address and a blob.
PAYLOAD = "korvo-download-payload"
DOWNLOADS = [
    f"'/files/{PAYLOAD}.desktop'",
    f"'data:text/plain,{PAYLOAD}'",
    f"URL.createObjectURL(new Blob(['{PAYLOAD}']))",
]
SAVE_TITLE = "Save download"


def save_through_link(href):
    return ("const a = document.createElement('a');"
            f"a.href = {href}; a.download = 'x.desktop'; document.body.appendChild(a); a.click();"
            "return true;")


def saved_files(home, before):
    """Files that appeared under HOME and hold or are named like a download
    (the engine's storage, the window state and GTK's settings come and go)."""
    found = set()
    for path in files_under(home) - before:
        name = os.path.basename(path)
        if "x.desktop" in name or "d.txt" in name or PAYLOAD in name:
            found.add(path)
            continue
        try:
            with open(path, "rb") as f:
                if PAYLOAD.encode() in f.read():
                    found.add(path)
        except OSError:
            pass
    return found


# A dialog may be gone by the time a key is sent to it; that is no failure.
_IGNORE_X_ERRORS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)


def press_return(display, win):
    """The user confirms the focused dialog with the Return key (XTest)."""
    lib = x11._x
    lib.XSetErrorHandler(_IGNORE_X_ERRORS)
    test = ctypes.cdll.LoadLibrary(ctypes.util.find_library("Xtst") or "libXtst.so.6")
    lib.XSetInputFocus.argtypes = [ctypes.c_void_p, x11.Window, ctypes.c_int, ctypes.c_ulong]
    lib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    lib.XKeysymToKeycode.restype = ctypes.c_ubyte
    test.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    lib.XSetInputFocus(display._d, win, 1, 0)
    code = lib.XKeysymToKeycode(display._d, 0xFF0D)
    test.XTestFakeKeyEvent(display._d, code, 1, 0)
    test.XTestFakeKeyEvent(display._d, code, 0, 0)
    lib.XSync(display._d, 0)


def refusals(app):
    return [line for line in app.output().splitlines() if line.startswith("refused a download of ")]


def scenario_downloads_need_the_user(ctx):
    app = ctx.start_main()
    web = ctx.web
    home = ctx.desktop.env["HOME"]
    before = files_under(home)
    # The trusted page with a frame of the other origin inside.
    web.send_to_page("/desktop", f"location.href = {json.dumps('/framing?frame=' + OTHER + '/other/framed')};")
    web.wait_page("/framing", timeout=STEP_TIMEOUT)
    web.wait_page("/other/framed", timeout=STEP_TIMEOUT)
    # One at a time: a frame's next navigation would cancel the one before.
    for i, href in enumerate(DOWNLOADS):
        r = web.run_in_page("/other/framed", save_through_link(href))
        check(r == {"ok": True}, f"the frame's download of {href}: {r}")
        desk.wait_until(lambda: len(refusals(app)) > i, STEP_TIMEOUT, f"the refusal of {href}")
    # A frame that navigates itself to a file the server sends as an attachment.
    web.send_to_page("/other/framed", f"location.href = '/attachment/{PAYLOAD}';")
    desk.wait_until(lambda: len(refusals(app)) > 3, STEP_TIMEOUT, "the refused attachment")
    check("it was started by a frame" in refusals(app)[3], f"refusals: {refusals(app)}")
    # No document is named for a data: address: while a frame of another
    # origin is in the page, the top document's own is refused too.
    check("a frame of another origin could have started it" in refusals(app)[1],
          f"refusals: {refusals(app)}")
    r = web.run_in_page("/framing", save_through_link(DOWNLOADS[1]))
    check(r == {"ok": True}, f"the framing page's download: {r}")
    desk.wait_until(lambda: len(refusals(app)) > 4, STEP_TIMEOUT, "the framing page's refusal")

    # A page of the other origin as the window's page.
    web.send_to_page("/framing", f"location.href = {json.dumps(OTHER + '/other/top')};")
    web.wait_page("/other/top", timeout=STEP_TIMEOUT)
    for i, href in enumerate(DOWNLOADS):
        r = web.run_in_page("/other/top", save_through_link(href))
        check(r == {"ok": True}, f"the other origin's download of {href}: {r}")
        desk.wait_until(lambda: len(refusals(app)) > 5 + i, STEP_TIMEOUT, f"the refusal of {href}")
    check(not saved_files(home, before), f"files appeared: {saved_files(home, before)}")
    check(not [w for w in ctx.x.toplevels() if w[1] == SAVE_TITLE], "a save dialog was shown")

    # The trusted page's own download waits for the user, who does not confirm.
    web.send_to_page("/other/top", f"location.href = {json.dumps(TRUSTED + '/trusted')};")
    web.wait_page("/trusted", timeout=STEP_TIMEOUT)
    r = web.run_in_page("/trusted", "const a = document.createElement('a');"
                        f"a.href = URL.createObjectURL(new Blob(['{PAYLOAD}'])); a.download = 'd.txt';"
                        "document.body.appendChild(a); a.click(); return true;")
    check(r == {"ok": True}, f"the trusted page's download: {r}")
    desk.wait_until(lambda: [w for w in ctx.x.toplevels() if w[1] == SAVE_TITLE], STEP_TIMEOUT,
                    "the save dialog")
    check(len(refusals(app)) == 8, f"refusals: {refusals(app)}")
    check(app.alive(), "the program ended")
    quit_with_sigterm(app)
    check(not saved_files(home, before), f"files appeared: {saved_files(home, before)}")


def scenario_confirmed_download_saved(ctx):
    app = ctx.start_main()
    home = ctx.desktop.env["HOME"]
    before = files_under(home)
    # A data: address, which no frame of another origin could have sent here.
    r = ctx.web.run_in_page("/desktop", "const a = document.createElement('a');"
                            f"a.href = 'data:text/plain,{PAYLOAD}'; a.download = 'd.txt';"
                            "document.body.appendChild(a); a.click(); return true;")
    check(r == {"ok": True}, f"the trusted page's download: {r}")
    dialog = desk.wait_until(lambda: [w for w in ctx.x.toplevels() if w[1] == SAVE_TITLE and w[2]],
                             STEP_TIMEOUT, "the save dialog")[0][0]
    saved = os.path.join(home, "d.txt")

    def confirmed():
        # Keys reach the dialog once it has taken the focus.
        if not os.path.exists(saved) and any(w[0] == dialog for w in ctx.x.toplevels()):
            press_return(ctx.x, dialog)
        return os.path.exists(saved) and open(saved).read() == PAYLOAD
    desk.wait_until(confirmed, STEP_TIMEOUT, "the confirmed file", interval=0.5)
    check(saved_files(home, before) == {saved}, f"files saved: {saved_files(home, before)}")
    check(not refusals(app), f"refusals: {refusals(app)}")
    quit_with_sigterm(app)


def scenario_mailto_link_keeps_the_page(ctx):
    app = ctx.start_main()
    recorded = install_args_recorder(ctx, ["mailto"])
    r = ctx.web.run_in_page("/desktop", "window.stillHere = 42; const a = document.createElement('a');"
                            "a.href = 'mailto:someone@example.com?subject=Hi there';"
                            "document.body.appendChild(a); a.click(); return true;")
    check(r == {"ok": True}, f"the click: {r}")
    calls = desk.wait_until(recorded, STEP_TIMEOUT, "the mail handler")
    check(calls == [["mailto:someone@example.com?subject=Hi%20there"]], f"the handler got {calls}")
    r = ctx.web.run_in_page("/desktop", "return [window.stillHere, location.href];")
    check(r == {"ok": [42, TRUSTED + "/desktop"]}, f"the page after the click: {r}")
    # Nothing failed to load, so showing the window again loads nothing.
    requests_before = len(ctx.web.page_requests())
    ctx.hand_over()
    r = ctx.web.run_in_page("/desktop", "return [window.stillHere, location.href];")
    check(r == {"ok": [42, TRUSTED + "/desktop"]}, f"the page after a second launch: {r}")
    later = ctx.web.page_requests()[requests_before:]
    check(not later, f"the second launch loaded pages: {[r.path for r in later]}")
    check(app.alive(), "the program ended")
    quit_with_sigterm(app)


SCENARIOS = {
    "downloads_need_the_user": scenario_downloads_need_the_user,
    "confirmed_download_saved": scenario_confirmed_download_saved,
    "mailto_link_keeps_the_page": scenario_mailto_link_keeps_the_page,
    "opener_normal_form": scenario_opener_normal_form,
    "notification_nul_shown_whole": scenario_notification_nul_shown_whole,
}
