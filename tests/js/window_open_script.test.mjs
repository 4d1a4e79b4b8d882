// Runs the window.open script as it ships, in a fresh JavaScript realm whose
// global object plays the page's window.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import vm from "node:vm";

const SCRIPT = readFileSync(new URL("../../src/lib/window_open_script.js", import.meta.url), "utf8");

const OPENED = { opened: true };

// A page with the script loaded. `invoke` answers each core.invoke call; a
// page without the global object or without its core namespace is possible.
function page({ globalObject = true, core = true, opener = true, invoke } = {}) {
  const context = vm.createContext({});
  const window = vm.runInContext("this", context);
  window.window = window;
  const record = { invokes: [], opens: [], errors: [] };
  window.console = { error: (...items) => record.errors.push(items) };
  if (opener) {
    window.open = function (...args) {
      record.opens.push({ receiver: this, args });
      return OPENED;
    };
  }
  if (globalObject) {
    window.__KORVO__ = core
      ? {
          core: {
            invoke(cmd, args) {
              // Copied into this realm so that deepEqual compares contents only.
              record.invokes.push({ cmd, args: { ...args } });
              return invoke ? invoke(cmd, args) : Promise.resolve(null);
            },
          },
        }
      : { event: {} };
  }
  vm.runInContext(SCRIPT, context);
  return { window, record };
}

// Lets every settled promise run its reactions.
const settle = () => new Promise((resolve) => setImmediate(resolve));

test("the script begins and ends with a line break", () => {
  assert.equal(SCRIPT[0], "\n");
  assert.equal(SCRIPT[SCRIPT.length - 1], "\n");
});

test("external schemes in any letter case go to open_external", () => {
  const addresses = [
    "http://example.com",
    "https://example.com/a?b#c",
    "HTTPS://EXAMPLE.com",
    "ssh://git@host/repo",
    "vscode://file/x",
    "Cursor:whatever",
    "hTtP:",
  ];
  for (const address of addresses) {
    const { window, record } = page();
    assert.equal(window.open(address, "_blank"), null, address);
    assert.deepEqual(record.invokes, [{ cmd: "open_external", args: { url: address } }], address);
    assert.deepEqual(record.opens, [], address);
  }
});

test("app-relative paths go to open_child_window", () => {
  for (const path of ["/", "/w1/tasks/t1", "/a/../b", "/x?y=1#z", "/\\host"]) {
    const { window, record } = page();
    assert.equal(window.open(path), null, path);
    assert.deepEqual(record.invokes, [{ cmd: "open_child_window", args: { path } }], path);
    assert.deepEqual(record.opens, [], path);
  }
});

test("everything else goes to the saved opener with window and all arguments", () => {
  const cases = [
    ["//evil.example/x"],
    [" https://example.com"],
    ["https//example.com"],
    ["mailto:someone@example.com", "_self"],
    ["ftp://example.com", "_blank", "noopener"],
    ["httpx://example.com"],
    ["javascript:alert(1)"],
    ["relative/path"],
    [""],
    [null],
    [undefined, "name"],
    [42],
    [Symbol.for("address")],
  ];
  for (const args of cases) {
    const { window, record } = page();
    assert.equal(window.open(...args), OPENED, String(args[0]));
    assert.equal(record.opens.length, 1);
    assert.equal(record.opens[0].receiver, window);
    assert.deepEqual(record.opens[0].args, args);
    assert.deepEqual(record.invokes, []);
  }
});

test("window.open() without arguments reaches the saved opener with none", () => {
  const { window, record } = page();
  assert.equal(window.open(), OPENED);
  assert.equal(record.opens[0].args.length, 0);
});

test("the address is converted with String()", () => {
  const { window, record } = page();
  window.open({ toString: () => "/from-object" });
  window.open({ toString: () => "VSCODE://x" });
  assert.deepEqual(record.invokes, [
    { cmd: "open_child_window", args: { path: "/from-object" } },
    { cmd: "open_external", args: { url: "VSCODE://x" } },
  ]);
  const url = new URL("https://example.com/q");
  window.open(url);
  assert.deepEqual(record.invokes[2], { cmd: "open_external", args: { url: "https://example.com/q" } });
});

test("without the global page object or its core namespace the saved opener decides", () => {
  for (const setup of [{ globalObject: false }, { core: false }]) {
    const { window, record } = page(setup);
    assert.equal(window.open("/w1/home"), OPENED);
    assert.equal(window.open("https://example.com"), OPENED);
    assert.deepEqual(
      record.opens.map((open) => open.args),
      [["/w1/home"], ["https://example.com"]],
    );
    assert.deepEqual(record.invokes, []);
  }
});

test("without a saved opener the unrouted call returns null", () => {
  const { window, record } = page({ opener: false });
  assert.equal(window.open("mailto:x@example.com"), null);
  assert.deepEqual(record.opens, []);
});

test("the command is not awaited", () => {
  const { window, record } = page({ invoke: () => new Promise(() => {}) });
  assert.equal(window.open("https://example.com"), null);
  assert.equal(record.invokes.length, 1);
});

test("a rejected command is written to the console at error level", async () => {
  const failure = "scheme not allowed: mailto";
  const { window, record } = page({ invoke: () => Promise.reject(failure) });
  window.open("https://example.com");
  await settle();
  assert.deepEqual(record.errors, [["Korvo desktop open failed:", failure]]);
});

test("a successful command writes nothing", async () => {
  const { window, record } = page({ invoke: () => Promise.resolve(null) });
  window.open("/w1/home");
  await settle();
  assert.deepEqual(record.errors, []);
});

test("a page that replaces window.open afterwards decides for itself", () => {
  const { window, record } = page();
  window.open = () => "own";
  assert.equal(window.open("https://example.com"), "own");
  assert.deepEqual(record.invokes, []);
});
