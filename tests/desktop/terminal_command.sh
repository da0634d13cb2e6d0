#!/usr/bin/env bash
# Vaver Avor in terminals on an X11 desktop (run by with-xvfb.sh --wm): the program with its
# desktop shell against the loopback doubles, signed in, the virtual microphone, xdotool holding
# the Vaver Avor chord. In each terminal a program runs that traps the interrupt and writes
# "SIGINT received" when one comes; a line it printed is selected with the mouse.
#   1. xterm keeps its selection in PRIMARY: the selected line (with its line break) is read from
#      there (the log's path line) and no key goes to the terminal, so its program gets no
#      interrupt;
#   2. xfce4-terminal, where no accessibility gives the selection, copies with Ctrl+Shift+C (the
#      log says so; the copied line arrives) and its program gets no interrupt either.
set -euo pipefail

source "$(dirname "$0")/dictation-lib.sh"
activate() { xdotool search --name "^$1\$" windowactivate --sync >/dev/null 2>&1; }
interrupts="$home/interrupts"
: >"$interrupts"
# The terminal's program: prints the line to select, then waits; an interrupt is written down.
cat >"$home/trapping.sh" <<EOF
trap 'echo "SIGINT received" >>"$interrupts"' INT
echo "select these words"
while :; do sleep 0.2; done
EOF
# Triple-clicks the first line of the window titled $1: the terminal selects that line.
select_first_line() {
  local window
  window=$(xdotool search --name "^$1\$" | head -n 1)
  xdotool mousemove --window "$window" 40 8 click --repeat 3 --delay 100 1
}
interrupted() { [ -s "$interrupts" ]; }
# One Vaver Avor: hold the chord, speak the instruction, let go, wait for its end (or for an
# interrupt of the terminal's program, which the caller then reports).
vaver_avor() {
  local runs_before=$1
  xdotool keydown ctrl+super+alt+Return
  wait_for 15 eval 'interrupted || logged_count "Command mode: copied" $((runs_before + 1))' ||
    { xdotool keyup Return alt super ctrl; fail "the Vaver Avor read no selection"; }
  bash "$source_dir/scripts/virtual-mic.sh" "make it shorter" >/dev/null
  xdotool keyup Return alt super ctrl
  wait_for 30 eval 'interrupted || logged_count "Command mode: WS tasks closed gracefully" $((runs_before + 1))' ||
    fail "the Vaver Avor did not end"
  sleep 1
}

start_program
wait_for 30 logged "win_hotkey bindings re-registered" || fail "the program did not set up its hotkeys"
wait_for 60 logged "mark_auth_ready called" || fail "the main page did not start"
"$binary_dir/quillovoice" --invoke set_jwt '{"token":"dev-access-token"}' >/dev/null || fail "set_jwt"

# 1. xterm.
xterm -T "Terminal target" -geometry 80x10+40+300 -e sh "$home/trapping.sh" &
pids+=($!)
wait_for 20 activate "Terminal target" || fail "xterm's window did not come in front"
sleep 1
copy "user's clip"
select_first_line "Terminal target"
wait_for 5 eval '[ "$(xclip -selection primary -o 2>/dev/null)" = "select these words" ]' ||
  fail "xterm did not select the line (PRIMARY: \"$(xclip -selection primary -o 2>/dev/null)\")"
vaver_avor 0
interrupted && fail "xterm's program was interrupted: $(cat "$interrupts")"
logged 'Command mode: using PRIMARY selection path (19 chars, window class XTerm)' ||
  fail "the selection was not read from PRIMARY"
logged 'Command mode: copied 19 chars of selected text: "select these words\n"' ||
  fail "the Vaver Avor did not read the selected line"
logged "Command mode: copy keys" && fail "keys were sent to xterm to copy"
wait_for 5 clip_is "user's clip" || fail "the clipboard holds \"$(clip)\", not the user's clip"
echo "PASS: in xterm the selection was read from PRIMARY, no key sent, no interrupt"

# 2. xfce4-terminal, without the accessibility bridge (the terminal's accessible text would
# otherwise give the selection before any key is needed), as on a desktop that runs none.
NO_AT_BRIDGE=1 xfce4-terminal --disable-server --hide-menubar --hide-toolbar --hide-scrollbar -T "Emulator target" \
  --geometry 80x10+40+300 -x sh "$home/trapping.sh" &
pids+=($!)
wait_for 20 activate "Emulator target" || fail "xfce4-terminal's window did not come in front"
sleep 1
select_first_line "Emulator target"
wait_for 5 eval '[ "$(xclip -selection primary -o 2>/dev/null)" = "select these words" ]' ||
  fail "xfce4-terminal did not select the line"
vaver_avor 1
interrupted && fail "xfce4-terminal's program was interrupted: $(cat "$interrupts")"
logged "Command mode: copy keys Ctrl+Shift+C (window class Xfce4-terminal)" ||
  fail "the copy keys for xfce4-terminal were not Ctrl+Shift+C"
logged_count 'Command mode: copied 19 chars of selected text: "select these words\n"' 2 ||
  fail "the Vaver Avor did not read the selected line in xfce4-terminal"
echo "PASS: in xfce4-terminal the selection was copied with Ctrl+Shift+C, no interrupt"
echo "PASS: every check"
