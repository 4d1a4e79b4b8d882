#!/usr/bin/env bash
# check_install.sh BUILD_DIR SOURCE_DIR OTHER_BUILD_MODULE
set -euo pipefail
build=$1 source=$2 other_module=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

prefix=/opt/korvo
stage=$work/stage
root=$stage$prefix
id=$(cat "$build/build_id.txt")
entry=$root/share/applications/example.korvo.desktop.staging.desktop

# Twice: a second install of the same build replaces its links in place.
for _ in 1 2; do
  DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
    fail "install failed: $(cat "$work/install.log")"
done

[[ $(readlink "$root/bin/korvo-staging") == ../lib/korvo-staging/current/korvo-staging ]] ||
  fail "bin/korvo-staging -> $(readlink "$root/bin/korvo-staging")"
[[ $(readlink "$root/lib/korvo-staging/current") == "$id" ]] ||
  fail "current -> $(readlink "$root/lib/korvo-staging/current"), not the build $id"
[[ -x $root/lib/korvo-staging/$id/korvo-staging ]] || fail "the program is not installed"
[[ -f $root/lib/korvo-staging/$id/libshell_gtk.so ]] || fail "the module is not installed"
[[ $(ls "$root/lib/korvo-staging" | sort) == $(printf '%s\n' "$id" current | sort) ]] ||
  fail "unexpected in lib/korvo-staging: $(ls "$root/lib/korvo-staging")"

expected_entry="[Desktop Entry]
Type=Application
Name=Korvo Staging
Comment=Korvo desktop shell
Exec=$prefix/bin/korvo-staging %u
Icon=example.korvo.desktop.staging
Terminal=false
Categories=Network;
StartupNotify=true
StartupWMClass=korvo-staging
MimeType=x-scheme-handler/korvo-staging;"
[[ $(cat "$entry") == "$expected_entry" ]] || fail "the launcher entry reads: $(cat "$entry")"
desktop-file-validate "$entry" || fail "the launcher entry is not a valid desktop entry"

for size in 16x16 24x24 32x32 48x48 64x64 128x128 256x256 128x128@2; do
  source_icon=$source/config/icons/${size/@2/@2x}.png
  cmp -s "$source_icon" "$root/share/icons/hicolor/$size/apps/example.korvo.desktop.staging.png" ||
    fail "the $size icon is not $source_icon"
done

# Started through the command link, the program finds the module of its own
# build beside its file: without a display, only the window system fails.
run() {
  env -i HOME="$work" XDG_RUNTIME_DIR="$work" PATH=/usr/bin:/bin "$root/bin/korvo-staging" \
    2>"$work/stderr" && status=0 || status=$?
}
run
[[ $status == 101 ]] || fail "exit status $status: $(cat "$work/stderr")"
[[ $(cat "$work/stderr") == "error while building the Korvo desktop app: the window backend could not start: cannot open display " ]] ||
  fail "unexpected: $(cat "$work/stderr")"

# A module of another build in its place is refused.
module=$root/lib/korvo-staging/$id/libshell_gtk.so
cp "$other_module" "$module"
run
[[ $status == 101 ]] || fail "exit status $status with a module of another build"
[[ $(cat "$work/stderr") == "error while building the Korvo desktop app: the window backend module $module is build 0.0.14+0123456789abcdef, but this program is build 0.0.14+$id; both must come from the same build" ]] ||
  fail "unexpected: $(cat "$work/stderr")"
echo "install layout checked"
