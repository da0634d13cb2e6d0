#!/usr/bin/env bash
# A person dictates into another application on an X11 desktop (run by with-xvfb.sh --wm):
# target_app has the focus, quillovoice runs with its desktop shell against the loopback doubles
# (build/dev-services, scripted speech answers), signed in, the virtual microphone speaks through
# espeak-ng, and xdotool holds and lets go of the dictation chord as a keyboard would.
#   1. the field ends up holding the double's text after a space; the clipboard's "user's clip"
#      comes back; a copy made by another program between the paste and the restore stays;
#   2. the dictation's target is target_app's process; with the program's own window in front the
#      own-window rule applies;
#   3. the paste-last chord is taken from the application, an unbound chord reaches it, and a
#      changed binding takes the new chord and gives the old one back.
# Writes dictation-latency.txt (key release to paste, from the program's log) in the build folder.
set -euo pipefail

binary_dir=${QUILLO_BINARY_DIR:?}
source_dir=${QUILLO_SOURCE_DIR:?}
out_dir="$binary_dir/tests/desktop"
home=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  XDG_RUNTIME_DIR="$home/run" pulseaudio --kill 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
mkdir -p "$home"/{data,config,cache,run} && chmod 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
export XDG_RUNTIME_DIR="$home/run"
unset QUILLOVOICE_SHELL

fail() {
  echo "FAIL: $*"
  echo "--- program log (last lines)"; tail -n 40 "$home/program.log" || true
  echo "--- target_app"; tail -n 20 "$home/target.out" || true
  echo "--- in front: $(xdotool getactivewindow getwindowname 2>/dev/null || echo none)"
  exit 1
}
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  while ! "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}
logged() { grep -qF -- "$1" "$home/program.log"; }
target_has() { grep -qxF -- "$1" "$home/target.out"; }
target_count() { grep -cxF -- "$1" "$home/target.out" || true; }
clip() { xclip -selection clipboard -o 2>/dev/null; }
clip_is() { [ "$(clip)" = "$1" ]; }
copy() { printf '%s' "$1" | xclip -selection clipboard -i >/dev/null 2>&1; }

# A private PulseAudio with the virtual microphone as its default source.
bash "$source_dir/scripts/virtual-mic.sh" --setup >/dev/null

"$binary_dir/dev-services" --scripted >"$home/services.log" 2>&1 &
pids+=($!)
wait_for 20 grep -q '^web service:' "$home/services.log" || fail "dev-services did not start"
api=$(awk '/^web service:/ {print $3}' "$home/services.log")

QUILLOVOICE_API_URL="$api" "$binary_dir/quillovoice" >"$home/program.log" 2>&1 &
pids+=($!)
wait_for 30 logged "win_hotkey bindings re-registered" || fail "the program did not set up its hotkeys"
wait_for 10 logged "Windows low-level keyboard hook installed" || fail "no keyboard hook"
logged "Desktop input backends: X11 on $DISPLAY (keyboard hook: XInput 2 raw events and key grabs, keys: XTEST, clipboard: CLIPBOARD selection, foreground window: EWMH)" ||
  fail "the X11 backends were not chosen"
# The main page has started (and shown its window) before the user turns to the application.
wait_for 60 logged "mark_auth_ready called" || fail "the main page did not start"
"$binary_dir/quillovoice" --invoke set_jwt '{"token":"dev-access-token"}' >/dev/null || fail "set_jwt"

(sleep 600) | "$out_dir/target_app" "Dictation target" "Dear team," >"$home/target.out" 2>&1 &
pids+=($!)
wait_for 10 target_has "ready" || fail "target_app did not start"
target_pid=$(pgrep -n -f "$out_dir/target_app" || true)
focus_target() { xdotool search --name '^Dictation target$' windowactivate --sync >/dev/null 2>&1; }
wait_for 10 focus_target || fail "target_app's window did not come in front"

# One push-to-talk dictation: hold the chord, speak, let go; the paste arrives in the field.
dictate() {
  local expected=$1 pastes_before
  pastes_before=$(grep -c 'inject_text_inner: Cmd+V sent' "$home/program.log" || true)
  xdotool keydown ctrl+shift
  wait_for 10 logged_count "Dictation target captured" "$2" || { xdotool keyup ctrl+shift; fail "no dictation started"; }
  bash "$source_dir/scripts/virtual-mic.sh" "hello world" >/dev/null
  xdotool keyup ctrl+shift
  wait_for 30 target_has "text $expected" || fail "the field does not hold \"$expected\""
  wait_for 5 pasted_after "$pastes_before" || fail "no paste was logged"
}
logged_count() { [ "$(grep -cF -- "$1" "$home/program.log" || true)" -ge "$2" ]; }
pasted_after() { [ "$(grep -c 'inject_text_inner: Cmd+V sent' "$home/program.log" || true)" -gt "$1" ]; }

final="Hello from the development services."
# 1. The user's clipboard text comes back after the paste.
copy "user's clip"
dictate "Dear team, $final" 1
echo "PASS: the field holds \"Dear team, $final\""
wait_for 5 clip_is "user's clip" || fail "the clipboard holds \"$(clip)\", not the user's clip"
echo "PASS: the user's clip is back on the clipboard"
# ... and a copy made by another program before the restore stays.
dictate "Dear team, $final $final" 2
copy "copied meanwhile"
sleep 2
clip_is "copied meanwhile" || fail "the restore overwrote another program's copy (clipboard: \"$(clip)\")"
echo "PASS: another program's copy made before the restore is kept"

# 2. The target's process, and the own-window rule.
logged "Dictation target captured: process='target_app', captured_pid=$target_pid" ||
  fail "the target was not target_app (pid $target_pid)"
echo "PASS: the dictation's target is target_app (pid $target_pid)"
xdotool search --name '^Quillo Voice$' windowactivate --sync >/dev/null 2>&1 || fail "the main window did not come in front"
xdotool keydown ctrl+shift
wait_for 10 logged "captured Quillo itself as the active window" || { xdotool keyup ctrl+shift; fail "no own-window rule"; }
xdotool keyup ctrl+shift
echo "PASS: with the program's own window in front, the own-window rule applies"
wait_for 20 logged_count 'dictation-state.*idle|Pipeline output' 0 || true
sleep 3
wait_for 10 focus_target || fail "target_app's window did not come back in front"

# 3. The paste-last chord is taken, an unbound chord passes, a changed binding moves the grab.
before=$(grep -c '^text ' "$home/target.out" || true)
xdotool key ctrl+alt+v
wait_for 10 eval '[ "$(grep -c "^text " "$home/target.out" || true)" -gt "$before" ]' || fail "paste-last pasted nothing"
xdotool key ctrl+alt+b
wait_for 5 target_has "key b ctrl+alt" || fail "the unbound ctrl+alt+b did not reach the application"
target_has "key v ctrl+alt" && fail "the application received the paste-last chord"
echo "PASS: ctrl+alt+v is taken by the program (pasted the last result), ctrl+alt+b reaches the application"
"$binary_dir/quillovoice" --invoke change_hotkey '{"which":"paste","shortcutStr":"ctrl+alt+p"}' >/dev/null ||
  fail "change_hotkey"
sleep 0.5
before=$(grep -c '^text ' "$home/target.out" || true)
xdotool key ctrl+alt+v ctrl+alt+p
wait_for 5 target_has "key v ctrl+alt" || fail "the old chord ctrl+alt+v was not given back"
wait_for 10 eval '[ "$(grep -c "^text " "$home/target.out" || true)" -gt "$before" ]' || fail "the new chord pasted nothing"
target_has "key p ctrl+alt" && fail "the application received the new paste-last chord"
echo "PASS: after the change ctrl+alt+p is taken and ctrl+alt+v reaches the application"

# The program's end leaves the user's clipboard text behind (no clipboard manager runs here).
copy "before the last paste"
xdotool key ctrl+alt+p
wait_for 5 clip_is "$final" || fail "the paste-last did not put its text on the clipboard"
wait_for 5 clip_is "before the last paste" || fail "the clipboard was not restored"
program=${pids[1]}
kill -TERM "$program"
wait "$program" 2>/dev/null || true
clip_is "before the last paste" || fail "the clipboard text went with the program (now: \"$(clip)\")"
echo "PASS: after the program ended, the clipboard still holds the user's text"

# Key release to paste: the program's own time between the hook's release and the paste.
grep -E 'session-latency' "$home/program.log" | tail -n 2 >"$out_dir/dictation-latency.txt" || true
echo "PASS: every check (latency records in $out_dir/dictation-latency.txt)"
