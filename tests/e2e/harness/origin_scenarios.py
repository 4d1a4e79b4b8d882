"""The caller is the document's origin as the engine sees it: a sandboxed
document at a trusted URL gets nothing, a page that makes its URL huge costs
the shell little, and every keyed call the shell cannot take as it is gets a
sentence back."""

import json
import time

import boundary_scenarios
import channel_scenarios
import desktop as desk
import reliability_scenarios
import webapp
from desktop import STEP_TIMEOUT, check, quit_with_sigterm

TRUSTED = f"http://{webapp.HOST}:{webapp.PORT}"
OTHER = f"http://{webapp.OTHER_HOST}:{webapp.PORT}"
WORKSPACE = channel_scenarios.WORKSPACE
STATUS = channel_scenarios.STATUS
UNSUPPORTED = STATUS["error"]
WITH_WORKSPACE = channel_scenarios.WITH_WORKSPACE
# Every command the web app may call, and then some.
COMMANDS = channel_scenarios.COMMANDS + [
    ("desktop_notification_settings", {}),
    ("desktop_notification_permission", {"request": True}),
    ("local_runner_review", {"workspaceId": WORKSPACE, "request": None}),
    ("plugin:event|listen", {"event": "x", "target": {"kind": "Any"}, "handler": 1}),
    ("plugin:opener|open_url", {"url": "mailto:sandbox@example.com"}),
]

CALL_ALL = f"const COMMANDS = {json.dumps(COMMANDS)};\n" + r"""
const out = [];
for (const [cmd, args] of COMMANDS) {
  try { out.push({cmd, ok: await window.__KORVO__.core.invoke(cmd, args)}); }
  catch (e) { out.push({cmd, err: String(e)}); }
}
return out;
"""


def check_all_refused(outcomes, where):
    check(len(outcomes) == len(COMMANDS), f"{where}: {outcomes}")
    for outcome in outcomes:
        check(outcome.get("err") == f"Command {outcome['cmd']} not allowed by ACL",
              f"{outcome['cmd']} from {where}: {outcome}")


def scenario_sandboxed_trusted_page(ctx):
    app = ctx.start_main()
    web = ctx.web
    page = "/sandboxed"
    web.send_to_page("/desktop", f"location.href = {json.dumps(page + '?csp=sandbox%20allow-scripts')};")
    web.wait_page(page, timeout=STEP_TIMEOUT)
    r = web.run_in_page(page, "return [self.origin, location.href, typeof window.__KORVO__];")
    check(r.get("ok") == ["null", f"{TRUSTED}{page}?csp=sandbox%20allow-scripts", "object"],
          f"the sandboxed page: {r}")
    # Every way out that a page has: window.open, a link meant for a new tab, then each command.
    web.run_in_page(page, "window.open('https://sandbox.example/opened'); window.open('/from-sandbox');"
                          "document.getElementById('blank-link').click();")
    r = web.run_in_page(page, CALL_ALL)
    check("ok" in r, f"the sandboxed page's calls failed to run: {r}")
    check_all_refused(r["ok"], "the sandboxed page")

    # The same URL unsandboxed is the web app's page again.
    web.send_to_page(page, f"location.href = {json.dumps(TRUSTED + '/unsandboxed')};")
    web.wait_page("/unsandboxed", timeout=STEP_TIMEOUT)
    r = ctx.invoke("/unsandboxed", "local_runner_status", {"workspaceId": WORKSPACE})
    check(r == {"ok": STATUS}, f"the trusted page after the sandboxed one: {r}")
    check(not ctx.desktop.opened(), f"opened: {ctx.desktop.opened()}")
    check(len(ctx.windows()) == 1, f"windows: {ctx.windows()}")
    check(not web.page_requests("/from-sandbox"), "the sandboxed page opened a child window")
    quit_with_sigterm(app)


CALLS = 40
# Lengthens the page's own URL to 16 MiB, then makes its calls without
# waiting; the outcomes and the time they took wait in the page.
FLOOD = f"const CALLS = {CALLS};\n" + WITH_WORKSPACE + r"""
// The agent's own requests would carry the page's URL as their referrer.
const policy = document.createElement('meta');
policy.name = 'referrer';
policy.content = 'no-referrer';
document.head.appendChild(policy);
history.replaceState(null, '', location.pathname + '?' + 'a'.repeat(16 << 20));
const length = location.href.length;
const started = performance.now();
const calls = [];
for (let i = 0; i < CALLS; i++) {
  const [cmd, args] = i % 2 ? ['open_external', {url: 'https://flood.example/' + i}]
                            : ['local_runner_status', {workspaceId: WORKSPACE}];
  calls.push(window.__KORVO__.core.invoke(cmd, args).then(
      (ok) => ({cmd, ok}), (e) => ({cmd, err: String(e)})));
}
window.flood = Promise.all(calls).then((outcomes) => ({
  length, outcomes, took: performance.now() - started}));
"""


def scenario_long_url_flood(ctx):
    app = ctx.start_main()
    web = ctx.web
    web.send_to_page("/desktop", f"location.href = {json.dumps(OTHER + '/other/long')};")
    web.wait_page("/other/long", timeout=STEP_TIMEOUT)
    web.send_to_page("/other/long", FLOOD)
    # Meanwhile a second launch is handed over by the loop the calls arrive on.
    started = time.monotonic()
    ctx.hand_over()
    handed_over = time.monotonic() - started
    r = web.run_in_page("/other/long", "return await window.flood;", timeout=STEP_TIMEOUT)
    check("ok" in r, f"the flood failed: {r}")
    found = r["ok"]
    check(found["length"] > 16 << 20, f"the page's URL is {found['length']} long")
    check(len(found["outcomes"]) == CALLS, f"outcomes: {found['outcomes']}")
    for outcome in found["outcomes"]:
        check(outcome.get("err") == f"Command {outcome['cmd']} not allowed by ACL",
              f"a call from the long URL: {outcome}")
    print(f"  {CALLS} refusals in {found['took']:.0f} ms; a second launch handed over in "
          f"{handed_over:.2f} s")
    check(found["took"] < 3000, f"the {CALLS} refusals took {found['took']:.0f} ms")
    check(handed_over < 3, f"the second launch took {handed_over:.1f} s to hand over")
    check(not ctx.desktop.opened(), f"opened: {ctx.desktop.opened()}")

    # Downloads and a navigation the engine cannot show, which the shell
    # judges by the page's URL without a call. The engine itself takes its
    # time over each (about half a second: it hands the URL between its
    # processes); the shell stays responsive meanwhile.
    home = ctx.desktop.env["HOME"]
    before = boundary_scenarios.files_under(home)
    click = boundary_scenarios.save_through_link(json.dumps("/attachment/long"))
    for i in range(DOWNLOADS):
        web.send_to_page("/other/long", click)
        if i == DOWNLOADS - 1:
            started = time.monotonic()
            ctx.hand_over()
            handed_over = time.monotonic() - started
        desk.wait_until(lambda: len(boundary_scenarios.refusals(app)) > i, STEP_TIMEOUT,
                        f"the refusal of download {i}")
    web.send_to_page("/other/long", "location.href = 'mailto:long@example.com';")
    desk.wait_until(lambda: "refused to open a navigation of window main" in app.output(),
                    STEP_TIMEOUT, "the refused mailto: navigation")
    print(f"  a second launch during a refused download handed over in {handed_over:.2f} s")
    check(handed_over < 3, f"the second launch took {handed_over:.1f} s to hand over")
    for line in boundary_scenarios.refusals(app):
        check(line.endswith("in window main: the page is of another origin"), line)
    saved = boundary_scenarios.saved_files(home, before)
    check(not saved, f"files appeared: {saved}")
    check(not ctx.desktop.opened(), f"opened: {ctx.desktop.opened()}")
    check(app.alive(), "the program ended")
    quit_with_sigterm(app)


DOWNLOADS = 5


NESTED_REVIEW = WITH_WORKSPACE + r"""
const nested = (levels) => { let v = []; for (let i = 1; i < levels; i++) v = [v]; return v; };
const out = {};
for (const levels of [4096, 4097, 6000]) {
  try {
    out[levels] = {ok: await window.__KORVO__.core.invoke('local_runner_review',
                                                          {workspaceId: WORKSPACE, request: nested(levels)})};
  } catch (e) { out[levels] = {err: String(e)}; }
}
return out;
"""


def scenario_nested_review_request(ctx):
    app = ctx.start_main()
    r = ctx.web.run_in_page("/desktop", NESTED_REVIEW)
    # 4096 levels are 8192 compact bytes; one more is over the limit, however it nests.
    check(r == {"ok": {"4096": {"err": UNSUPPORTED},
                       "4097": {"err": "Local review request is too large"},
                       "6000": {"err": "Local review request is too large"}}},
          f"the nested review requests: {r}")
    quit_with_sigterm(app)


def scenario_lone_surrogate_title(ctx):
    app = ctx.start_main()
    r = ctx.web.run_in_page("/desktop", r"""
        return await window.__KORVO__.core.invoke('desktop_notification_send',
                                                  {title: 'Build \ud83d', body: 'done \udc00 \ud83d\ude00'});""")
    check(r == {"ok": None}, f"desktop_notification_send: {r}")
    text = reliability_scenarios.shown_notification_text(ctx)
    check(text == "Build \ufffd\ndone \ufffd \U0001F600", f"shown as {text!r}")
    quit_with_sigterm(app)


SCENARIOS = {
    "sandboxed_trusted_page": scenario_sandboxed_trusted_page,
    "long_url_flood": scenario_long_url_flood,
    "nested_review_request": scenario_nested_review_request,
    "lone_surrogate_title": scenario_lone_surrogate_title,
}
