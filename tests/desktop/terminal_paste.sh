#!/usr/bin/env bash
# Dictations into a terminal and into a GTK application on one X11 desktop (run by with-xvfb.sh
# --wm): the program with its desktop shell against the loopback doubles (scripted speech
# answers), signed in, the virtual microphone, xdotool holding the dictation chord.
#   1. into target_app (GTK): the paste is Ctrl+V, and the log and the activity history say so;
#   2. into xterm: the paste is Shift+Insert from the PRIMARY selection, so the words reach the
#      program running in the terminal; the log and the history say which keys went; afterwards
#      the clipboard and PRIMARY hold the user's texts again.
set -euo pipefail

source "$(dirname "$0")/dictation-lib.sh"
primary() { xclip -selection primary -o 2>/dev/null; }
primary_is() { [ "$(primary)" = "$1" ]; }
select_text() { printf '%s' "$1" | xclip -selection primary -i >/dev/null 2>&1; }
activate() { xdotool search --name "^$1\$" windowactivate --sync >/dev/null 2>&1; }
final="Hello from the development services."
# The paste keys of the history's entries, newest first, as the main page saved them in the
# program's history file ("-" for an entry that names none).
history_dir="$XDG_DATA_HOME/com.quillo.voice/history"
history_keys() {
  node -e '
    const fs = require("fs"), path = require("path");
    const dir = process.argv[1];
    const files = fs.existsSync(dir) ? fs.readdirSync(dir).filter((f) => f.endsWith(".json")) : [];
    const entries = files.flatMap((f) => JSON.parse(fs.readFileSync(path.join(dir, f), "utf8")));
    console.log(entries.map((e) => e.pasteKeys ?? "-").join(","));' "$history_dir" 2>/dev/null
}
history_keys_are() { [ "$(history_keys)" = "$1" ]; }

start_program
wait_for 30 logged "win_hotkey bindings re-registered" || fail "the program did not set up its hotkeys"
wait_for 60 logged "mark_auth_ready called" || fail "the main page did not start"
"$binary_dir/quillovoice" --invoke set_jwt '{"token":"dev-access-token"}' >/dev/null || fail "set_jwt"

# 1. A GTK application.
start_target "Dictation target" "Dear team,"
wait_for 10 target_has "ready" || fail "target_app did not start"
wait_for 10 activate "Dictation target" || fail "target_app's window did not come in front"
dictate "Dear team, $final" 1
logged "inject_text_inner: paste keys Ctrl+V (window class Target_app)" || fail "the log does not name Ctrl+V for target_app"
wait_for 20 history_keys_are "Ctrl+V" || fail "the history's paste keys are \"$(history_keys)\", not Ctrl+V"
echo "PASS: the GTK field holds the words, pasted with Ctrl+V, as the log and the history say"
wait_for 20 logged_count "dictation-state.*idle" 1 || true

# 2. xterm, whose program reads the terminal character by character into a file (the terminal
# shows the characters too).
typed="$home/xterm.typed"
: >"$typed"
xterm -T "Terminal target" -geometry 80x10+40+300 \
  -e sh -c "stty -icanon min 1; exec cat >'$typed'" &
pids+=($!)
wait_for 20 activate "Terminal target" || fail "xterm's window did not come in front"
sleep 1
copy "user's clip"
select_text "user's selection"
pastes_before=$(grep -c 'inject_text_inner: Cmd+V sent' "$program_log" || true)
xdotool keydown ctrl+shift
wait_for 10 logged_count "Dictation target captured" 2 || { xdotool keyup ctrl+shift; fail "no dictation started in xterm"; }
bash "$source_dir/scripts/virtual-mic.sh" "hello world" >/dev/null
xdotool keyup ctrl+shift
wait_for 30 grep -qF -- "$final" "$typed" || fail "xterm received \"$(cat "$typed")\", not the words"
wait_for 5 pasted_after "$pastes_before" || fail "no paste was logged"
logged "inject_text_inner: paste keys Shift+Insert (window class XTerm)" || fail "the log does not name Shift+Insert for xterm"
wait_for 20 history_keys_are "Shift+Insert,Ctrl+V" ||
  fail "the history's paste keys are \"$(history_keys)\", not Shift+Insert then Ctrl+V"
echo "PASS: xterm's program received \"$(cat "$typed")\", pasted with Shift+Insert, as the log and the history say"
wait_for 5 clip_is "user's clip" || fail "the clipboard holds \"$(clip)\", not the user's clip"
wait_for 5 primary_is "user's selection" || fail "PRIMARY holds \"$(primary)\", not the user's selection"
echo "PASS: the clipboard and PRIMARY hold the user's texts again"
logged "Persistent silence" && fail "a dictation warned of silence"
echo "PASS: every check"
