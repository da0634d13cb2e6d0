#!/usr/bin/env bash
# Dictations into a terminal and into a GTK application on one X11 desktop (run by with-xvfb.sh
# --wm): the program with its desktop shell against the loopback doubles (scripted speech
# answers), signed in, the virtual microphone, xdotool holding the dictation chord.
#   1. into target_app (GTK): the paste is Ctrl+V, and the log and the activity history say so;
#   2. into xterm: the paste is Shift+Insert from the PRIMARY selection, so the words reach the
#      program running in the terminal, without a leading space at the fresh line and with one
#      before a second dictation a few seconds later; the log and the history say which keys
#      went; afterwards the clipboard and PRIMARY hold the user's texts again;
#   3. into xfce4-terminal (Ctrl+Shift+V): the same two dictations, the same spacing.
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

# A dictation into the terminal in front, the $1th of the run.
terminal_dictation() {
  local pastes_before
  pastes_before=$(pastes_logged)
  hold_and_speak "$1"
  wait_for 30 pasted_after "$pastes_before" || fail "no paste was logged"
}
# What the terminal's program has read, exactly.
received() { cat "$1"; }
received_is() { [ "$(received "$1")" = "$2" ]; }

# 2. xterm, whose program reads the terminal character by character into a file (the terminal
# shows the characters too). The first dictation at the fresh line gets no leading space; the
# second, a few seconds later, follows the first's full stop with one.
typed="$home/xterm.typed"
: >"$typed"
xterm -T "Terminal target" -geometry 80x10+40+300 \
  -e sh -c "stty -icanon min 1; exec cat >'$typed'" &
pids+=($!)
wait_for 20 activate "Terminal target" || fail "xterm's window did not come in front"
sleep 1
copy "user's clip"
select_text "user's selection"
terminal_dictation 2
wait_for 10 received_is "$typed" "$final" || fail "xterm received \"$(received "$typed")\", not \"$final\""
logged "inject_text_inner: paste keys Shift+Insert (window class XTerm)" || fail "the log does not name Shift+Insert for xterm"
echo "PASS: xterm's program received \"$(received "$typed")\" (no leading space), pasted with Shift+Insert"
terminal_dictation 3
wait_for 10 received_is "$typed" "$final $final" ||
  fail "after the second dictation xterm received \"$(received "$typed")\", not \"$final $final\""
echo "PASS: the second dictation joined the first with one space"
wait_for 20 history_keys_are "Shift+Insert,Shift+Insert,Ctrl+V" ||
  fail "the history's paste keys are \"$(history_keys)\", not Shift+Insert twice then Ctrl+V"
echo "PASS: the log and the history name Shift+Insert for xterm"
wait_for 5 clip_is "user's clip" || fail "the clipboard holds \"$(clip)\", not the user's clip"
wait_for 5 primary_is "user's selection" || fail "PRIMARY holds \"$(primary)\", not the user's selection"
echo "PASS: the clipboard and PRIMARY hold the user's texts again"

# 3. xfce4-terminal, a terminal emulator pasting with Ctrl+Shift+V: the same two dictations.
emulated="$home/emulator.typed"
: >"$emulated"
xfce4-terminal --disable-server --hide-menubar --hide-toolbar -T "Emulator target" --geometry 80x10+40+300 \
  -x sh -c "stty -icanon min 1; exec cat >'$emulated'" &
pids+=($!)
wait_for 20 activate "Emulator target" || fail "xfce4-terminal's window did not come in front"
sleep 1
terminal_dictation 4
wait_for 10 received_is "$emulated" "$final" ||
  fail "xfce4-terminal received \"$(received "$emulated")\", not \"$final\""
logged "inject_text_inner: paste keys Ctrl+Shift+V (window class Xfce4-terminal)" ||
  fail "the log does not name Ctrl+Shift+V for xfce4-terminal"
terminal_dictation 5
wait_for 10 received_is "$emulated" "$final $final" ||
  fail "after the second dictation xfce4-terminal received \"$(received "$emulated")\", not \"$final $final\""
echo "PASS: xfce4-terminal's program received \"$(received "$emulated")\": no leading space, then one"
logged "Persistent silence" && fail "a dictation warned of silence"
echo "PASS: every check"
