// Runs the channel's own script as it ships, in a fresh realm whose global
// plays its script world: a handler that records what reaches the native
// side, and a window that records the port handed to the page.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import vm from "node:vm";

const SOURCE = readFileSync(new URL("../../shell/scripts/channel.js", import.meta.url), "utf8");
const KEY = "0123456789abcdef0123456789abcdef";
const LIMIT = 200;

function world({ answer = (message) => JSON.stringify({ ok: message.body.length }) } = {}) {
  const posted = [];
  const handed = [];
  const context = vm.createContext({
    MessageChannel,
    TextEncoder,
    location: { href: "https://app.test/desktop" },
  });
  const window = vm.runInContext("this", context);
  window.window = window;
  window.webkit = {
    messageHandlers: {
      korvo: {
        postMessage(message) {
          posted.push(message);
          return Promise.resolve(answer(message));
        },
      },
    },
  };
  window.postMessage = (data, target, transfer) => handed.push({ data, target, transfer });
  const script = SOURCE.replace("__KORVO_INVOKE_KEY__", KEY).replace(
    "__KORVO_MESSAGE_LIMIT__",
    String(LIMIT),
  );
  vm.runInContext(script, context);
  assert.equal(handed.length, 1);
  const port = handed[0].transfer[0];
  // A failed test must not keep the run waiting on an open port.
  port.unref();
  const next = () =>
    new Promise((resolve) => port.once("message", (reply) => setImmediate(() => resolve(reply))));
  return { posted, handed, port, next, close: () => port.close() };
}

test("the page gets one port, posted to its own window", () => {
  const w = world();
  assert.equal(JSON.stringify(w.handed[0].data), '{"korvoChannel":true}');
  assert.equal(w.handed[0].target, "*");
  assert.equal(w.handed[0].transfer.length, 1);
  w.close();
});

test("a call reaches the handler with the key and the document's URL, and its reply comes back", async () => {
  const w = world();
  w.port.postMessage({ id: 7, cmd: "echo", args: '{"a":[1,2]}', bytes: false });
  assert.deepEqual(await w.next(), { id: 7, reply: { ok: w.posted[0].body.length } });
  assert.equal(w.posted.length, 1);
  assert.equal(w.posted[0].url, "https://app.test/desktop");
  assert.deepEqual(JSON.parse(w.posted[0].body), {
    cmd: "echo",
    key: KEY,
    bytes: false,
    args: { a: [1, 2] },
  });
  w.close();
});

test("fields keep their types: the native side judges them", async () => {
  const w = world();
  w.port.postMessage({ id: 1, cmd: 42, bytes: "yes" });
  await w.next();
  assert.deepEqual(JSON.parse(w.posted[0].body), { cmd: 42, key: KEY, bytes: "yes" });
  w.close();
});

test("what cannot be sent is answered at once and never reaches the handler", async () => {
  const w = world();
  w.port.postMessage({ id: 1, cmd: "echo", args: "{not json" });
  const bad = await w.next();
  assert.equal(bad.id, 1);
  assert.match(bad.reply.err, /SyntaxError/);
  w.port.postMessage({ id: 2, cmd: "echo", args: JSON.stringify("a".repeat(LIMIT)) });
  assert.deepEqual(await w.next(), { id: 2, reply: { err: `the call is larger than ${LIMIT} bytes` } });
  // Counted in bytes, not in characters.
  w.port.postMessage({ id: 3, cmd: "echo", args: JSON.stringify("\u20ac".repeat(60)) });
  assert.deepEqual(await w.next(), { id: 3, reply: { err: `the call is larger than ${LIMIT} bytes` } });
  assert.deepEqual(w.posted, []);
  w.close();
});

test("the native reply is JSON text, read here; anything else is an error", async () => {
  const cases = [
    { answer: '{"ok":{"a":[1,"\\u00e9"]}}', reply: { ok: { a: [1, "\u00e9"] } } },
    { answer: '{"err":"no"}', reply: { err: "no" } },
    { answer: { ok: 1 }, reply: { err: "the reply is not JSON text" } },
    { answer: null, reply: { err: "the reply is not JSON text" } },
  ];
  for (const c of cases) {
    const w = world({ answer: () => c.answer });
    w.port.postMessage({ id: 5, cmd: "echo", args: "{}" });
    assert.deepEqual(await w.next(), { id: 5, reply: c.reply });
    w.close();
  }
  const w = world({ answer: () => "{unreadable" });
  w.port.postMessage({ id: 6, cmd: "echo", args: "{}" });
  const bad = await w.next();
  assert.equal(bad.id, 6);
  assert.match(bad.reply.err, /SyntaxError/);
  w.close();
});
