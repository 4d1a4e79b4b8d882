"""A soak run of the shell on a private desktop against the test web app on
127.0.0.1:47811: child windows opened and closed one after the other, then
many page calls; prints the UI process's open descriptors, threads and RSS
(and the window-state file's size) before and after, and once more after
the blocking pool's idle time has passed. Not a test: nothing is asserted.

  unshare -n sh -c 'ip link set lo up && exec /usr/bin/python3 bench/soak.py \\
      --binary build/bin/korvo-staging-e2e'
"""

import argparse
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e", "harness"))
import desktop as desk  # noqa: E402
import run_e2e  # noqa: E402
import webapp  # noqa: E402
from desktop import BUNDLE_ID, START_TIMEOUT, STEP_TIMEOUT  # noqa: E402

WORKSPACE = "0123abcd-0123-4567-89ab-0123456789ab"


def figures(pid, state):
    with open(f"/proc/{pid}/status") as f:
        status = f.read()
    threads = int(re.search(r"^Threads:\s+(\d+)", status, re.M)[1])
    rss = int(re.search(r"^VmRSS:\s+(\d+)", status, re.M)[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    size = os.path.getsize(state) if os.path.isfile(state) else 0
    return {"fds": fds, "threads": threads, "rss_mib": round(rss / 1024, 1), "state_bytes": size,
            "web_processes": len(web_processes(pid))}


def web_processes(pid):
    """The engine's web processes the UI process has started and not reaped."""
    return [child for child, _, _, name in desk.children(pid) if name.startswith("WebKitWeb")]


def holdings(pid):
    """Thread names and descriptor targets, each with its count."""
    from collections import Counter
    names = Counter()
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                names[f.read().strip()] += 1
        except OSError:
            pass
    targets = Counter()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        targets[re.sub(r"\[\d+\]|:\d+$", "", target)] += 1
    return names, targets


def show_change(before, after):
    for kind, old, new in (("threads", before[0], after[0]), ("fds", before[1], after[1])):
        changed = {k: new[k] - old[k] for k in set(old) | set(new) if new[k] != old[k]}
        print(f"  {kind} changed: {dict(sorted(changed.items()))}", flush=True)


def show(what, numbers):
    print(f"{what:<28} fds {numbers['fds']:>4}  threads {numbers['threads']:>4}  "
          f"RSS {numbers['rss_mib']:>7.1f} MiB  window state {numbers['state_bytes']:>7} B  "
          f"web processes {numbers['web_processes']}",
          flush=True)


def child_cycle(ctx, main_id, path):
    r = ctx.invoke("/desktop", "open_child_window", {"path": path})
    if r != {"ok": None}:
        raise AssertionError(f"open_child_window {path}: {r}")
    ctx.web.wait_page(path, timeout=STEP_TIMEOUT)
    children = desk.wait_until(lambda: [w for w in ctx.windows() if w[0] != main_id],
                               STEP_TIMEOUT, f"the window of {path}")
    for child in children:
        ctx.x.request_close(child[0])
    desk.wait_until(lambda: len(ctx.windows()) == 1, STEP_TIMEOUT, f"{path} to close")


def page_calls(ctx, count, batch=1000):
    done = 0
    while done < count:
        n = min(batch, count - done)
        code = (f"const args = {{workspaceId: '{WORKSPACE}'}};"
                f"for (let i = 0; i < {n}; ++i) {{"
                "  await window.__KORVO__.core.invoke('local_runner_status', args); }"
                f"return {n};")
        r = ctx.web.run_in_page("/desktop", code, timeout=120)
        if r != {"ok": n}:
            raise AssertionError(f"page calls: {r}")
        done += n


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--cycles", type=int, default=500, help="child windows opened and closed")
    parser.add_argument("--calls", type=int, default=20000, help="page calls")
    parser.add_argument("--warmup", type=int, default=10, help="child cycles before measuring")
    parser.add_argument("--idle", type=float, default=12.0,
                        help="seconds to wait at the end, past the pool's idle time")
    args = parser.parse_args()

    desktop = desk.Desktop()
    web = None
    ctx = None
    try:
        desktop.start()
        web = webapp.WebApp().start()
        ctx = run_e2e.Context(os.path.abspath(args.binary), None, desktop, web)
        state = os.path.join(desktop.env["XDG_CONFIG_HOME"], BUNDLE_ID, ".window-state.json")
        app = ctx.start_main()
        pid = app.proc.pid
        main_id = desk.wait_until(lambda: ctx.windows(), START_TIMEOUT, "the main window")[0][0]
        show("started", figures(pid, state))

        for i in range(args.warmup):
            child_cycle(ctx, main_id, f"/warm/{i}")
        before = figures(pid, state)
        held = holdings(pid)
        show(f"after {args.warmup} warm-up cycles", before)
        started = time.monotonic()
        for i in range(args.cycles):
            child_cycle(ctx, main_id, f"/soak/{i}")
        after_cycles = figures(pid, state)
        show(f"after {args.cycles} child cycles", after_cycles)
        show_change(held, holdings(pid))
        print(f"  ({time.monotonic() - started:.1f} s)", flush=True)

        started = time.monotonic()
        page_calls(ctx, args.calls)
        after_calls = figures(pid, state)
        show(f"after {args.calls} page calls", after_calls)
        print(f"  ({time.monotonic() - started:.1f} s)", flush=True)

        time.sleep(args.idle)
        show(f"after {args.idle:.0f} s idle", figures(pid, state))
        desk.quit_with_sigterm(app)
        show("window state at quit", {**after_calls, "state_bytes": os.path.getsize(state)})
    finally:
        run_e2e.stop_everything(ctx, web, desktop)


if __name__ == "__main__":
    main()
