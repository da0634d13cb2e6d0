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

source "$(dirname "$0")/dictation-lib.sh"

start_program
wait_for 30 logged "win_hotkey bindings re-registered" || fail "the program did not set up its hotkeys"
wait_for 10 logged "Windows low-level keyboard hook installed" || fail "no keyboard hook"
logged "Desktop input backends: X11 on $DISPLAY (keyboard hook: XInput 2 raw events and key grabs, keys: XTEST, clipboard: CLIPBOARD selection, foreground window: EWMH)" ||
  fail "the X11 backends were not chosen"
# The main page has started (and shown its window) before the user turns to the application.
wait_for 60 logged "mark_auth_ready called" || fail "the main page did not start"
"$binary_dir/quillovoice" --invoke set_jwt '{"token":"dev-access-token"}' >/dev/null || fail "set_jwt"

start_target "Dictation target" "Dear team,"
wait_for 10 target_has "ready" || fail "target_app did not start"
focus_target() { xdotool search --name '^Dictation target$' windowactivate --sync >/dev/null 2>&1; }
wait_for 10 focus_target || fail "target_app's window did not come in front"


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
kill -TERM "$program"
wait "$program" 2>/dev/null || true
clip_is "before the last paste" || fail "the clipboard text went with the program (now: \"$(clip)\")"
echo "PASS: after the program ended, the clipboard still holds the user's text"

# Key release to paste: the program's own time between the hook's release and the paste.
grep -E 'session-latency' "$program_log" | tail -n 2 >"$out_dir/dictation-latency.txt" || true
echo "PASS: every check (latency records in $out_dir/dictation-latency.txt)"
