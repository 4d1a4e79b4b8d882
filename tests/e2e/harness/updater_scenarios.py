"""The update check at start: it runs in a helper process of its own, and the
program keeps neither that process nor libcurl and its TLS libraries.

Each scenario takes the harness context."""

import desktop as desk
from desktop import STEP_TIMEOUT, check, quit_with_sigterm

HELPER_ARGUMENT = "--korvo-https-helper"
CHECK_FAILED = "updater: check failed: "
# Mapped by libcurl and the TLS stacks it can be built with (not libnghttp2,
# which the engine's own network library maps too).
TRANSFER_LIBRARIES = ("/libcurl", "/libssl.", "/libcrypto.", "/libgnutls", "/libssh2", "/libldap")


def scenario_update_check_in_helper(ctx):
    app = ctx.start_main()
    # Nothing answers on the private network: the check fails, with curl's own text.
    line = desk.wait_until(
        lambda: next((l for l in app.output().splitlines() if l.startswith(CHECK_FAILED)), None),
        STEP_TIMEOUT, "the update check to end")
    check(line.startswith(CHECK_FAILED + "cannot fetch the update manifest from https://"), line)
    check("HTTPS helper" not in line, f"the helper failed: {line}")
    with open(f"/proc/{app.proc.pid}/maps") as f:
        mapped = [l.split()[-1] for l in f if any(name in l for name in TRANSFER_LIBRARIES)]
    check(not mapped, f"the program maps {sorted(set(mapped))}")
    # Reaped, not left a zombie; the engine's own processes stay.
    left = [c for c in desk.children(app.proc.pid) if c[1] == "Z" or HELPER_ARGUMENT in c[2]]
    check(not left, f"children left: {left}")
    quit_with_sigterm(app)


SCENARIOS = {
    "update_check_in_helper": scenario_update_check_in_helper,
}
