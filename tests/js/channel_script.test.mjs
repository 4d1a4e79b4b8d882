// Runs both ends of the page channel as they ship, each in a realm of its
// own like the two script worlds, sharing only a window's events: the
// channel's script with a handler that records what reaches the native side,
// and the page's core.js.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import vm from "node:vm";

const read = (path) => readFileSync(new URL(path, import.meta.url), "utf8");
const CHANNEL = read("../../shell/scripts/channel.js");
const CORE = read("../../shell/scripts/core.js");
const KEY = "0123456789abcdef0123456789abcdef";
const LIMIT = 200;
const URL_OF_PAGE = "https://app.test/desktop";
const ORIGIN_OF_PAGE = "https://app.test";

// Both worlds on one window. `answer` gives the native reply to a message;
// `order` lists the scripts started at once, first to last (WebKit fixes no
// order between worlds); `start` starts the other.
function worlds({
  answer = (message) => JSON.stringify({ ok: JSON.parse(message.body).args }),
  order = ["channel", "page"],
  href = URL_OF_PAGE,
  origin = ORIGIN_OF_PAGE,
} = {}) {
  const shared = new EventTarget();
  const posted = [];
  const details = [];
  const dispatch = (event) => {
    details.push(event.detail);
    return shared.dispatchEvent(event);
  };
  const listen = (type, listener, capture) => shared.addEventListener(type, listener, capture);

  const channelContext = vm.createContext({
    TextEncoder,
    CustomEvent,
    location: { href },
    self: { origin },
  });
  const channelWindow = vm.runInContext("this", channelContext);
  Object.assign(channelWindow, {
    window: channelWindow,
    addEventListener: listen,
    dispatchEvent: dispatch,
  });
  channelWindow.webkit = {
    messageHandlers: {
      korvo: {
        postMessage(text) {
          // As the native side reads it: three lines, then the call's text.
          assert.equal(typeof text, "string");
          const [key, origin, url] = text.split("\n", 3);
          const body = text.slice(key.length + origin.length + url.length + 3);
          const message = { key, origin, url, body };
          posted.push(message);
          const reply = answer(message);
          return reply instanceof Promise ? reply : Promise.resolve(reply);
        },
      },
    },
  };

  // The page world's own EventTarget, whose methods core.js takes at start.
  function PageEventTarget() {}
  PageEventTarget.prototype.addEventListener = listen;
  PageEventTarget.prototype.dispatchEvent = dispatch;
  const pageContext = vm.createContext({ EventTarget: PageEventTarget, CustomEvent });
  const page = vm.runInContext("this", pageContext);
  page.window = page;

  const start = {
    channel: () =>
      vm.runInContext(
        CHANNEL.replace("__KORVO_INVOKE_KEY__", KEY).replace(
          "__KORVO_MESSAGE_LIMIT__",
          String(LIMIT),
        ),
        channelContext,
      ),
    page: () => vm.runInContext(CORE, pageContext),
  };
  for (const name of order) start[name]();
  const startOther = () => start[order.includes("page") ? "channel" : "page"]();
  const invoke = (...items) => page.__KORVO__.core.invoke(...items);
  // Outcomes as plain values of this realm.
  const outcome = (call) =>
    call.then(
      (ok) => ({ ok: JSON.parse(JSON.stringify(ok ?? null)) }),
      (err) => ({ err }),
    );
  const forge = (type, detail) => shared.dispatchEvent(new CustomEvent(type, { detail }));
  return { posted, details, invoke, outcome, forge, page, start: startOther };
}

for (const order of [
  ["channel", "page"],
  ["page", "channel"],
]) {
  test(`a call reaches the handler with the key and the document's origin and URL, and its reply settles it (${order[0]} first)`, async () => {
    const w = worlds({ order });
    assert.deepEqual(await w.outcome(w.invoke("echo", { a: [1, 2] })), { ok: { a: [1, 2] } });
    assert.equal(w.posted.length, 1);
    const { body, ...rest } = w.posted[0];
    assert.deepEqual(rest, { key: KEY, origin: ORIGIN_OF_PAGE, url: URL_OF_PAGE });
    assert.deepEqual(JSON.parse(body), { cmd: "echo", bytes: false, args: { a: [1, 2] } });
  });
}

test("calls made before the channel's script starts wait for it, and go in order", async () => {
  const w = worlds({ order: ["page"] });
  const first = w.outcome(w.invoke("one", { n: 1 }));
  const second = w.outcome(w.invoke("two", { n: 2 }));
  assert.equal(w.posted.length, 0);
  w.start();
  assert.deepEqual(
    w.posted.map((m) => JSON.parse(m.body).cmd),
    ["one", "two"],
  );
  assert.deepEqual([await first, await second], [{ ok: { n: 1 } }, { ok: { n: 2 } }]);
});

test("the page world never sees the key", async () => {
  const w = worlds({
    answer: (m) => (JSON.parse(m.body).cmd === "bad" ? '{"err":"no"}' : '{"ok":1}'),
  });
  await w.outcome(w.invoke("good", {}));
  await w.outcome(w.invoke("bad", { key: "mine" }));
  await w.outcome(w.invoke("big", "a".repeat(LIMIT)));
  assert.equal(w.posted.length, 2);
  assert.ok(w.details.length >= 6);
  for (const detail of w.details) assert.ok(!String(detail).includes(KEY), detail);
  assert.ok(!JSON.stringify(Object.getOwnPropertyNames(w.page)).includes(KEY));
});

test("bytes travel as numbers, marked as bytes", async () => {
  const w = worlds();
  await w.outcome(w.invoke("raw", new Uint8Array([104, 105])));
  await w.outcome(w.invoke("raw", new Uint8Array([1, 2, 3, 4]).subarray(1, 3)));
  assert.deepEqual(
    w.posted.map((m) => JSON.parse(m.body)),
    [
      { cmd: "raw", bytes: true, args: [104, 105] },
      { cmd: "raw", bytes: true, args: [2, 3] },
    ],
  );
});

test("what cannot be sent is refused at once and never reaches the handler", async () => {
  const w = worlds();
  const cyclic = {};
  cyclic.self = cyclic;
  const refused = await w.outcome(w.invoke("echo", cyclic));
  assert.match(refused.err, /TypeError/);
  assert.deepEqual(await w.outcome(w.invoke("echo", "a".repeat(LIMIT))), {
    err: `the call is larger than ${LIMIT} bytes`,
  });
  // Counted in bytes, not in characters.
  assert.deepEqual(await w.outcome(w.invoke("echo", "\u20ac".repeat(60))), {
    err: `the call is larger than ${LIMIT} bytes`,
  });
  assert.deepEqual(w.posted, []);
});

test("a call of exactly the limit is sent and one byte more is refused, counted in UTF-8", async () => {
  const bytes = (text) => new TextEncoder().encode(text).length;
  const w = worlds();
  await w.outcome(w.invoke("echo", ""));
  const room = LIMIT - bytes(w.posted[0].body);
  const euros = "\u20ac".repeat(Math.floor(room / 3));
  for (const fill of ["a".repeat(room), euros + "a".repeat(room - 3 * euros.length)]) {
    const sent = w.posted.length;
    assert.deepEqual(await w.outcome(w.invoke("echo", fill)), { ok: fill });
    assert.equal(w.posted.length, sent + 1);
    assert.equal(bytes(w.posted[sent].body), LIMIT);
    assert.deepEqual(await w.outcome(w.invoke("echo", fill + "a")), {
      err: `the call is larger than ${LIMIT} bytes`,
    });
    assert.equal(w.posted.length, sent + 1);
  }
});

test("the native reply is JSON text, read by the page; anything else fails that call", async () => {
  const cases = [
    { answer: '{"ok":{"a":[1,"\\u00e9"]}}', outcome: { ok: { a: [1, "\u00e9"] } } },
    { answer: '{"ok":null}', outcome: { ok: null } },
    { answer: '{"err":"no"}', outcome: { err: "no" } },
    { answer: { ok: 1 }, outcome: { err: "the reply is not JSON text" } },
    { answer: null, outcome: { err: "the reply is not JSON text" } },
    { answer: Promise.reject(new Error("gone")), outcome: { err: "Error: gone" } },
  ];
  for (const c of cases) {
    const w = worlds({ answer: () => c.answer });
    assert.deepEqual(await w.outcome(w.invoke("echo", {})), c.outcome, JSON.stringify(c.answer));
  }
  const w = worlds({ answer: () => "{unreadable" });
  assert.match((await w.outcome(w.invoke("echo", {}))).err, /SyntaxError/);
});

test("forged events: the channel keeps a call's types for the native side to judge, and drops what is no call", async () => {
  const w = worlds();
  for (const detail of [
    undefined,
    42,
    { id: 1 },
    "{not json",
    "null",
    '{"cmd":"no id"}',
    '{"id":"1","cmd":"x"}',
  ]) {
    w.forge("korvo-call", detail);
  }
  assert.deepEqual(w.posted, []);
  w.forge("korvo-call", '{"id":9,"cmd":42,"bytes":"yes"}');
  assert.deepEqual(JSON.parse(w.posted[0].body), { cmd: 42, bytes: "yes" });
  assert.equal(w.posted[0].key, KEY);
  // Replies that match no waiting call are ignored; the next call still works.
  for (const detail of ["", "1", "x {}", "999 {}", " {}", 7]) w.forge("korvo-reply", detail);
  w.forge("korvo-ready", "");
  assert.deepEqual(await w.outcome(w.invoke("echo", { after: true })), { ok: { after: true } });
});

test("a sandboxed document is named by the origin the engine gives it, not by its URL", async () => {
  const w = worlds({ origin: "null" });
  await w.outcome(w.invoke("echo", {}));
  assert.equal(w.posted[0].origin, "null");
  assert.equal(w.posted[0].url, URL_OF_PAGE);
});

test("a call from a document whose URL or origin is over the bound is refused at once as another origin's", async () => {
  const long = "https://other.test/page?" + "a".repeat(16 << 20);
  const w = worlds({ href: long, origin: "https://other.test" });
  const calls = [];
  for (let i = 0; i < 40; i++) calls.push(w.outcome(w.invoke(i % 2 ? "open_external" : "local_runner_status", { i })));
  const outcomes = await Promise.all(calls);
  assert.equal(w.posted.length, 0);
  outcomes.forEach((outcome, i) => {
    const cmd = i % 2 ? "open_external" : "local_runner_status";
    assert.deepEqual(outcome, { err: `Command ${cmd} not allowed by ACL` });
  });
  w.forge("korvo-call", '{"id":900,"cmd":42}');
  assert.equal(w.posted.length, 0);
  assert.ok(w.details.includes(`900 {"err":"the call's command is not a string"}`), w.details.join());
  // At the bound the call goes, with the whole URL.
  const exact = "https://app.test/" + "b".repeat(65536 - 17);
  const fits = worlds({ href: exact });
  await fits.outcome(fits.invoke("echo", {}));
  assert.equal(fits.posted[0].url, exact);
  const over = worlds({ href: exact + "c" });
  assert.deepEqual(await over.outcome(over.invoke("echo", {})), { err: "Command echo not allowed by ACL" });
  // An origin that long is none a page can be given by the network.
  const odd = worlds({ origin: "x".repeat(65537) });
  assert.deepEqual(await odd.outcome(odd.invoke("echo", {})), { err: "Command echo not allowed by ACL" });
  assert.equal(over.posted.length + odd.posted.length, 0);
});

test("lone surrogates reach the native side as U+FFFD; pairs and escaped text stay", async () => {
  const w = worlds();
  const cases = [
    ["Build \ud83d", "Build \ufffd"],
    ["\udc00x\ud800", "\ufffdx\ufffd"],
    ["\ud83d\ude00 ok", "\ud83d\ude00 ok"],
    ["\\ud83d as text", "\\ud83d as text"],
    ["\\\ud83d", "\\\ufffd"],
  ];
  for (const [given, sent] of cases) {
    assert.deepEqual(await w.outcome(w.invoke("echo", { title: given, [given]: 1 })), {
      ok: { title: sent, [sent]: 1 },
    });
  }
  for (const message of w.posted) {
    assert.doesNotMatch(message.body, /(?<!\\)(\\\\)*\\ud[89a-f]/);
  }
});
