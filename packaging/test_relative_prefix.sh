#!/usr/bin/env bash
# Installs the build into a relative prefix, then starts the launcher entry's
# command from another directory under Xvfb and waits for the program's
# start-up to register its link handler.
#
#   packaging/test_relative_prefix.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "relative prefix: $*" >&2
  exit 1
}

mkdir -p "$work/here" "$work/elsewhere" "$work/home/run"
chmod 700 "$work/home/run"
(cd "$work/here" && cmake --install "$build" --prefix relprefix >/dev/null)
prefix=$work/here/relprefix
entries=("$prefix"/share/applications/*.desktop)
[[ ${#entries[@]} == 1 && -f ${entries[0]} ]] || fail "expected one launcher entry: ${entries[*]}"
entry=${entries[0]}
exec_line=$(sed -n 's/^Exec=//p' "$entry")
command=${exec_line% %u}
[[ $command == "$prefix/bin/korvo-staging" ]] || fail "the entry reads Exec=$exec_line"

handler=$work/home/.local/share/applications/$(basename "$entry" .desktop)-handler.desktop
cd "$work/elsewhere"
HOME=$work/home XDG_RUNTIME_DIR=$work/home/run XDG_DATA_HOME=$work/home/.local/share \
  XDG_CONFIG_HOME=$work/home/.config XDG_CACHE_HOME=$work/home/.cache NO_AT_BRIDGE=1 \
  WEBKIT_DISABLE_DMABUF_RENDERER=1 \
  xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash -c '
    "$1" >"$3/program.log" 2>&1 &
    program=$!
    for _ in $(seq 1 300); do
      [[ -f $2 ]] && break
      kill -0 "$program" 2>/dev/null || break
      sleep 0.1
    done
    kill -TERM "$program" 2>/dev/null || true
    wait "$program" 2>/dev/null || true
  ' start "$command" "$handler" "$work" ||
  true
[[ -f $handler ]] || fail "the program did not start; it wrote: $(cat "$work/program.log")"
want="Exec=$prefix/lib/korvo-staging/current/korvo-staging %u"
grep -qxF "$want" "$handler" || fail "the handler entry reads: $(cat "$handler")"
echo "relative prefix: $command started from $PWD"
