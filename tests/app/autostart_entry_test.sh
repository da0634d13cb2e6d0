#!/usr/bin/env bash
# Start at login as the desktop sees it. The program runs from a folder whose name Exec must quote
# (it holds a space), in a home of its own, without a display:
#   1. its first launch writes the autostart entry, which desktop-file-validate accepts (0644,
#      switched on); the settings view's switch (set_autostart through --invoke) marks it disabled,
#      kept, and enabled again;
#   2. the desktop's launcher (gio launch) starts what the entry's Exec says, and the program comes
#      up (it answers --invoke);
#   3. an entry switched off by hand (Hidden=true) stays as it is through a first launch.
set -euo pipefail

binary_dir=${QUILLO_BINARY_DIR:?}
out_dir="$binary_dir/tests/app"
home=$(mktemp -d)
apps="$out_dir/autostart apps"
program="$apps/quillovoice"
pid=""
stop_program() {
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    # A program started by the launcher is no child of this shell: wait for it through /proc.
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    wait "$pid" 2>/dev/null || true
    pid=""
  fi
}
cleanup() {
  stop_program
  rm -rf "$home" "$apps"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

mkdir -p "$home"/{data,config,cache,run} && chmod 700 "$home/run"
rm -rf "$apps" && mkdir -p "$apps"
ln "$binary_dir/quillovoice" "$program" 2>/dev/null || cp "$binary_dir/quillovoice" "$program"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  XDG_RUNTIME_DIR="$home/run" QUILLOVOICE_API_URL=http://127.0.0.1:9
unset DISPLAY WAYLAND_DISPLAY

# Waits until a running program answers a command.
wait_running() {
  for _ in $(seq 150); do
    "$program" --invoke get_autostart >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  fail "the program did not come up ($1)"
}
invoke() {
  local said
  said=$("$program" --invoke "$@" 2>&1) || fail "--invoke $* answered: $said"
  [ "$said" = "done" ] || fail "--invoke $* said: $said"
}
entry_file() {
  local found=("$home"/config/autostart/*.desktop)
  [ ${#found[@]} -eq 1 ] && [ -f "${found[0]}" ] || fail "no single autostart entry: ${found[*]}"
  echo "${found[0]}"
}
check_entry() {  # <enabled true|false>
  local entry
  entry=$(entry_file)
  desktop-file-validate "$entry" || fail "desktop-file-validate refuses $entry: $(cat "$entry")"
  [ "$(stat -c %a "$entry")" = 644 ] || fail "mode $(stat -c %a "$entry")"
  grep -qx "X-GNOME-Autostart-enabled=$1" "$entry" || fail "not X-GNOME-Autostart-enabled=$1: $(cat "$entry")"
  if [ "$1" = true ]; then
    ! grep -q '^Hidden=' "$entry" || fail "hidden while switched on: $(cat "$entry")"
  else
    grep -qx 'Hidden=true' "$entry" || fail "not hidden while switched off: $(cat "$entry")"
  fi
}

# 1. The first launch writes the entry; the switch marks it disabled and enabled again.
"$program" >"$out_dir/autostart-first.log" 2>&1 &
pid=$!
wait_running "first launch"
check_entry true
entry=$(entry_file)
grep -qxF 'Exec="'"$program"'"' "$entry" || fail "Exec: $(grep Exec "$entry")"
invoke set_autostart '{"enabled":false}'
check_entry false
invoke set_autostart '{"enabled":true}'
check_entry true
stop_program
echo "PASS: the entry is written, validates, is disabled (kept) and enabled again"

# 2. The desktop's launcher starts what Exec says.
gio launch "$entry" >"$out_dir/autostart-launched.log" 2>&1 || fail "gio launch: $(cat "$out_dir/autostart-launched.log")"
wait_running "launched from the entry"
for proc in /proc/[0-9]*; do
  [ "$(readlink "$proc/exe" 2>/dev/null)" = "$program" ] || continue
  tr '\0' '\n' <"$proc/environ" 2>/dev/null | grep -qx "HOME=$home" || continue
  pid=${proc#/proc/}
done
[ -n "$pid" ] || fail "no process of $program in this home"
[ "$(tr '\0' ' ' <"/proc/$pid/cmdline")" = "$program " ] || fail "started as: $(tr '\0' ' ' <"/proc/$pid/cmdline")"
stop_program
echo "PASS: gio launch of the entry started $program"

# 3. Switched off by hand, the entry stays off through a first launch (no settings file).
printf 'Hidden=true\n' >>"$entry"
cp "$entry" "$home/by-hand.desktop"
rm -f "$home"/data/*/settings.json
"$program" >"$out_dir/autostart-hidden.log" 2>&1 &
pid=$!
wait_running "first launch with a hidden entry"
cmp -s "$entry" "$home/by-hand.desktop" || fail "the hidden entry was rewritten: $(cat "$entry")"
grep -q '"autostart_initialized":true' "$home"/data/*/settings.json || fail "the first launch did not end"
stop_program
echo "PASS: an entry hidden by hand stays hidden through a first launch"
