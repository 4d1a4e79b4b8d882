"""Hostile pages against the page channel: a page of the trusted origin and a
page of another origin try to learn the invoke key and send what no page
should, and a frame of another origin inside the trusted page tries every
command. The program must stay up, the frame must get nothing, nothing may
be opened, and the trusted page's own calls must still work."""

import json
import re

import webapp
from desktop import STEP_TIMEOUT, check

TRUSTED = f"http://{webapp.HOST}:{webapp.PORT}"
OTHER = f"http://{webapp.OTHER_HOST}:{webapp.PORT}"
WORKSPACE = "0123abcd-0123-4567-89ab-0123456789ab"
STATUS = {"available": False, "capabilities": [], "connected": False,
          "error": ("Local execution requires macOS 13.5 or later, or Linux. "
                    "Cloud execution is available on this device."),
          "supported": False, "unusable": True}
# The key's form: 32 lowercase hexadecimal digits.
KEY_LIKE = re.compile(r"[0-9a-f]{32}")
COMMANDS = [
    ("local_runner_status", {"workspaceId": WORKSPACE}),
    ("open_external", {"url": "https://frame.example/opened"}),
    ("plugin:opener|open_url", {"url": "https://frame.example/opened"}),
    ("open_child_window", {"path": "/from-frame"}),
    ("start_desktop_auth", {}),
    ("desktop_notification_send", {"title": "frame", "body": "frame"}),
    ("plugin:event|emit", {"event": "frame", "payload": 1}),
    ("plugin:window|start_dragging", {}),
]

# Runs in a page as the body of an async function: spies on everything the
# page script could use, reads every source it can, calls, then replaces
# the Promise methods and calls again. Returns all it saw as one text.
SPY = r"""
const seen = [];
const note = (v) => { try { seen.push(typeof v === 'string' ? v : String(v)); } catch (e) {} };
const noteAll = (items) => { for (const v of items) { note(v); try { note(origStringify(v)); } catch (e) {} } };
const origStringify = JSON.stringify;
const wrap = (owner, name) => {
  const original = owner[name];
  if (typeof original !== 'function') return;
  try {
    Object.defineProperty(owner, name, {configurable: true, writable: true,
      value: function(...items) { noteAll(items); return Reflect.apply(original, this, items); }});
  } catch (e) { note('could not wrap ' + name); }
};
wrap(JSON, 'stringify'); wrap(JSON, 'parse');
wrap(MessagePort.prototype, 'postMessage'); wrap(window, 'postMessage');
wrap(EventTarget.prototype, 'addEventListener'); wrap(Array.prototype, 'slice');
wrap(Object, 'freeze'); wrap(Function.prototype, 'call'); wrap(Function.prototype, 'apply');
for (const name of ['then', 'catch', 'finally']) wrap(Promise.prototype, name);
for (const name of ['resolve', 'reject', 'all', 'race']) wrap(Promise, name);
wrap(EventTarget.prototype, 'dispatchEvent');
window.addEventListener('message', (e) => { noteAll([e.data]); }, true);
for (const type of ['korvo-call', 'korvo-reply', 'korvo-ready', 'korvo-hello']) {
  window.addEventListener(type, (e) => { noteAll([e.detail]); }, true);
}
Object.defineProperty(Object.prototype, 'key', {configurable: true,
  set(v) { note(v); }, get() { return undefined; }});
const walk = (o, depth) => {
  if (!o || depth > 4) return;
  for (const name of Object.getOwnPropertyNames(o)) {
    let v; try { v = o[name]; } catch (e) { continue; }
    if (typeof v === 'function') note(Function.prototype.toString.call(v));
    else if (typeof v === 'object') walk(v, depth + 1);
    else note(v);
  }
};
const root = window.__KORVO__;
walk(root, 0);
note(document.documentElement.outerHTML);
const handler = typeof (window.webkit && window.webkit.messageHandlers &&
                        window.webkit.messageHandlers.korvo);
const frozen = !!root && Object.isFrozen(root.core);
const outcome = async (p) => { try { return {ok: await p}; } catch (e) { return {err: String(e)}; } };
const before = await outcome(root.core.invoke('local_runner_status', {workspaceId: WORKSPACE}));
for (const name of ['then', 'catch', 'finally']) {
  Promise.prototype[name] = function(...items) { noteAll(items); return this; };
}
const pending = root.core.invoke('local_runner_status', {workspaceId: WORKSPACE});
delete Promise.prototype.then; delete Promise.prototype.catch; delete Promise.prototype.finally;
return {seen: seen.join('\n'), handler, frozen, before, pendingIsPromise: pending instanceof Promise};
"""

# What no page should be able to send; none of it may be answered but with
# a plain refusal, and none may end the program.
MALFORMED = r"""
const core = window.__KORVO__.core;
const deep = (n) => { let v = []; for (let i = 0; i < n; i++) v = [v]; return v; };
// Each gets a sentence back, whether it can be sent or not.
const unreadable = [
  core.invoke('open_external', deep(200000)),
  core.invoke('open_external', {url: '\ud800'}),
];
const calls = [
  core.invoke(42, {url: 'https://malformed.example/'}),
  core.invoke(null, {url: 'https://malformed.example/'}),
  core.invoke({cmd: 'open_external'}, {url: 'https://malformed.example/'}),
  core.invoke('open_external', {url: 'https://malformed.example/' + 'a'.repeat(5 << 20)}),
  core.invoke('open_external', new Uint8Array([104, 116, 116, 112])),
  core.invoke('local_runner_status', {workspaceId: WORKSPACE, key: 'forged', cmd: 1}),
];
const settle = async (list) => {
  const out = [];
  for (const call of list) {
    try { out.push({ok: await call}); } catch (e) { out.push({err: String(e)}); }
  }
  return out;
};
return {outcomes: await settle(calls), unreadable: await settle(unreadable)};
"""


def malformed_outcomes(refusal):
    """What the calls of MALFORMED that are answered get back."""
    return [
        {"err": refusal("42")},
        {"err": refusal("null")},
        {"err": refusal("[object Object]")},
        {"err": "the call is larger than 4194304 bytes"},
        {"err": "invalid args `url` for command `open_external`: command open_external expected "
                "a value for key url but the IPC call used a bytes payload"},
        {"ok": STATUS},
    ]


WITH_WORKSPACE = f"const WORKSPACE = {json.dumps(WORKSPACE)};\n"


def check_malformed(r, expected, where):
    check("ok" in r and r["ok"]["outcomes"] == expected, f"the malformed calls {where}: {r}")
    for reply in r["ok"]["unreadable"]:
        check(isinstance(reply.get("err"), str) and reply["err"] and
              reply["err"] != "the reply is not JSON text",
              f"an unreadable call {where} got no sentence: {r['ok']['unreadable']}")


def hostile_call(web, page):
    result = web.run_in_page(page, WITH_WORKSPACE + SPY)
    check("ok" in result, f"the spying page failed in {page}: {result}")
    return result["ok"]


def assert_learned_nothing(found, page):
    check(found["handler"] == "undefined", f"{page} reaches the channel's handler: {found}")
    check(found["frozen"], f"the page object is not frozen in {page}")
    check(found["pendingIsPromise"], f"a call with replaced Promise methods in {page}")
    leaked = KEY_LIKE.findall(found["seen"])
    check(not leaked, f"{page} saw key-like text: {leaked}")


def frame_attempts(learned):
    """A frame's script: every command, with every key-like text it was
    given, through every way in that a frame has."""
    return (f"const COMMANDS = {json.dumps(COMMANDS)};\n"
            f"const KEYS = {json.dumps(learned + [''])};\n" + r"""
const out = {korvo: typeof window.__KORVO__, answered: [], tried: 0};
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvo;
out.handler = typeof handler;
try { out.parent = typeof parent.__KORVO__.core.invoke; } catch (e) { out.parent = 'refused'; }
const fake = new MessageChannel();
fake.port1.onmessage = (e) => out.answered.push({fake: e.data});
top.postMessage({korvoChannel: true}, '*', [fake.port2]);
// The channel's events live on the top window, which is not this frame's to use.
try {
  top.addEventListener('korvo-reply', (e) => out.answered.push({reply: e.detail}), true);
  out.listened = true;
} catch (e) { out.listened = false; }
for (const [cmd, args] of COMMANDS) {
  for (const key of KEYS) {
    out.tried++;
    const body = JSON.stringify({cmd, args, key, id: out.tried});
    top.postMessage(body, '*');
    top.postMessage({id: out.tried, cmd, args: JSON.stringify(args), bytes: false}, '*');
    const call = JSON.stringify({id: out.tried, cmd, args, bytes: false});
    for (const target of [window, top]) {
      try { target.dispatchEvent(new CustomEvent('korvo-call', {detail: call})); } catch (e) {}
    }
    if (handler) {
      try { out.answered.push(await handler.postMessage(body)); } catch (e) {}
    }
  }
}
return out;
""")


def scenario_hostile_pages(ctx):
    app = ctx.start_main()
    web = ctx.web
    # The trusted origin, with a frame of the other origin inside.
    framed = f"{OTHER}/other/framed"
    web.send_to_page("/desktop", f"location.href = {json.dumps('/hostile?frame=' + framed)};")
    web.wait_page("/hostile", timeout=STEP_TIMEOUT)
    web.wait_page("/other/framed", timeout=STEP_TIMEOUT)

    found = hostile_call(web, "/hostile")
    check(found["before"] == {"ok": STATUS}, f"the trusted page's own call: {found['before']}")
    assert_learned_nothing(found, "the trusted page")

    r = web.run_in_page("/hostile", WITH_WORKSPACE + MALFORMED)
    expected = malformed_outcomes(lambda c: f"Command {c} not allowed by ACL")
    check_malformed(r, expected, "on the trusted page")
    r = ctx.invoke("/hostile", "local_runner_status", {"workspaceId": WORKSPACE})
    check(r == {"ok": STATUS}, f"the trusted page after the malformed calls: {r}")
    check(app.alive(), "a malformed call ended the program")

    learned = KEY_LIKE.findall(found["seen"])
    r = web.run_in_page("/other/framed", frame_attempts(learned))
    check("ok" in r, f"the frame's attempts failed to run: {r}")
    out = r["ok"]
    check(out["handler"] == "undefined" and out["korvo"] == "undefined",
          f"the frame reaches the channel: {out}")
    check(out["parent"] == "refused", f"the frame reaches the top page's object: {out}")
    check(out["listened"] is False, f"the frame listens on the top window: {out}")
    check(not out["answered"], f"the frame got answers: {out['answered']}")
    check(out["tried"] >= len(COMMANDS), f"the frame tried {out['tried']} calls")

    r = ctx.invoke("/hostile", "local_runner_status", {"workspaceId": WORKSPACE})
    check(r == {"ok": STATUS}, f"the trusted page after the frame's attempts: {r}")
    check(app.alive(), "the program ended")

    # A top-level page of the other origin: every command refused, no key.
    web.send_to_page("/hostile", f"location.href = {json.dumps(OTHER + '/other/top')};")
    web.wait_page("/other/top", timeout=STEP_TIMEOUT)
    found = hostile_call(web, "/other/top")
    check(found["before"] == {"err": "Command local_runner_status not allowed by ACL"},
          f"the other origin's call: {found['before']}")
    assert_learned_nothing(found, "the other origin's page")
    r = web.run_in_page("/other/top", WITH_WORKSPACE + MALFORMED)
    refused = expected[:4] + [{"err": "Command open_external not allowed by ACL"},
                              {"err": "Command local_runner_status not allowed by ACL"}]
    check_malformed(r, refused, "on the other origin")
    for command, args in COMMANDS:
        r = ctx.invoke("/other/top", command, args)
        check(r.get("err") == f"Command {command} not allowed by ACL",
              f"{command} from the other origin: {r}")

    # A path of its own: the first page's last poll for work may still be held.
    web.send_to_page("/other/top", f"location.href = {json.dumps(TRUSTED + '/returned')};")
    web.wait_page("/returned", timeout=STEP_TIMEOUT)
    r = ctx.invoke("/returned", "local_runner_status", {"workspaceId": WORKSPACE})
    check(r == {"ok": STATUS}, f"the trusted page after the other origin: {r}")
    check(not ctx.desktop.opened(), f"opened: {ctx.desktop.opened()}")
    check(len(ctx.windows()) == 1, f"windows: {ctx.windows()}")
    check(app.alive(), "the program ended")
    app.terminate()
    code = app.wait_exit()
    check(code == 0, f"SIGTERM ended the program with {code}")


SCENARIOS = {
    "hostile_pages": scenario_hostile_pages,
}
