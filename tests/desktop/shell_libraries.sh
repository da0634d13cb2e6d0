#!/usr/bin/env bash
# Which libraries a start of build/quillovoice maps (run by with-xvfb.sh, in a home of its own):
#   1. without a display the program serves its pages and maps none of the desktop shell's
#      libraries: not its module quillovoice-desktop.so, GTK, WebKitGTK or JavaScriptCore;
#   2. on the display the program loads the module beside it and shows its pages in windows; its
#      web process runs with the web engine's environment the program set.
set -euo pipefail

binary_dir=${QUILLO_BINARY_DIR:?}
home=$(mktemp -d)
program=""
stop() {
  if [ -n "$program" ]; then
    kill -TERM "$program" 2>/dev/null || true
    wait "$program" 2>/dev/null || true
    program=""
  fi
}
trap 'stop; rm -rf "$home"' EXIT
fail() {
  echo "FAIL: $*"
  tail -n 20 "$home/program.log" || true
  exit 1
}
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  while ! "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    kill -0 "$program" 2>/dev/null || return 1
    sleep 0.2
  done
}
mkdir -p "$home"/{data,config,cache,run} && chmod 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  XDG_RUNTIME_DIR="$home/run" QUILLOVOICE_API_URL=http://127.0.0.1:9
unset QUILLOVOICE_SHELL JSC_useJIT WEBKIT_DISABLE_DMABUF_RENDERER
desktop_libraries='quillovoice-desktop\.so|libgtk-3\.so|libwebkit2gtk-4\.1\.so|libjavascriptcoregtk-4\.1\.so'
logged() { grep -qF -- "$1" "$home/program.log"; }

# 1. No display.
env -u DISPLAY -u WAYLAND_DISPLAY "$binary_dir/quillovoice" >"$home/program.log" 2>&1 &
program=$!
wait_for 60 eval '[ -n "$(find "$home/cache" -name pages-address 2>/dev/null)" ]' ||
  fail "without a display the program did not serve its pages"
mapped=$(grep -oE "$desktop_libraries" "/proc/$program/maps" | sort -u | tr '\n' ' ' || true)
[ -z "$mapped" ] || fail "without a display the program maps $mapped"
echo "PASS: without a display the program serves its pages and maps no GTK or WebKit library"
stop

# 2. On the display.
"$binary_dir/quillovoice" >"$home/program.log" 2>&1 &
program=$!
wait_for 60 logged "Pages shown in desktop windows on display $DISPLAY" ||
  fail "on the display the program did not show its pages in windows"
grep -q "$binary_dir/quillovoice-desktop\.so" "/proc/$program/maps" ||
  fail "the program did not load $binary_dir/quillovoice-desktop.so"
echo "PASS: on the display the program loads quillovoice-desktop.so beside it and shows its windows"
web_process() { pgrep -P "$program" -f WebKitWebProcess | head -n1; }
wait_for 30 eval '[ -n "$(web_process)" ]' || fail "the program started no web process"
engine=$(tr '\0' '\n' <"/proc/$(web_process)/environ" | { grep -E '^(JSC_useJIT|WEBKIT_DISABLE_DMABUF_RENDERER)=' || true; } |
  sort | tr '\n' ' ')
[ "$engine" = "JSC_useJIT=false WEBKIT_DISABLE_DMABUF_RENDERER=1 " ] ||
  fail "the web process's engine variables are \"$engine\""
echo "PASS: the web process runs with the engine's environment: $engine"
