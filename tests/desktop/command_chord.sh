#!/usr/bin/env bash
# The hotkeys' keys never reach the focused application, however the user lets go of them (run by
# with-xvfb.sh --wm): the program against the loopback doubles (the speech double recognising the
# virtual microphone), signed in, mousepad with a document whose middle sentence is selected, and
# xdotool holding the chords.
#   1. paste-last (Ctrl+Alt+V) and hands-free (Ctrl+Alt+Space), held past the autorepeat delay and
#      released modifiers first: the document keeps its text (no "v", no space);
#   2. Vaver Avor (Ctrl+Super+Alt+Enter) with an instruction spoken, released modifiers first,
#      with Alt let go 0.3 s before Enter, Enter first, and held past the keyboard's autorepeat:
#      the document is the original with the sentence replaced by the service's result only; twice
#      more with an editor that offers no accessible selection, so the program's own Ctrl+C, sent
#      during the hold, reads it;
#   3. Vaver Avor with nothing said, released modifiers first: the document is unchanged.
set -euo pipefail

speech_answers=recognised  # silence is then no instruction
source "$(dirname "$0")/dictation-lib.sh"

doc="$home/document.txt"
original=$'First line stays.\nThe sentence to rewrite.\nLast line stays.'
result="Rewritten by the dev web service."
replaced=$'First line stays.\n'"$result"$'\nLast line stays.'
chord_modifiers=(Control_L Super_L Alt_L)

# A fresh mousepad on the original document, its middle line selected (without its line end).
# With "copy" the editor has no accessibility bridge: the selection is read by the program's
# Ctrl+C, sent while the user still holds the chord.
open_document() {
  printf '%s\n' "$original" >"$doc"
  if [ "${1:-}" = copy ]; then export NO_AT_BRIDGE=1; else unset NO_AT_BRIDGE; fi
  mousepad --disable-server "$doc" >>"$home/mousepad.log" 2>&1 &
  unset NO_AT_BRIDGE
  editor=$!
  pids+=($editor)
  wait_for 30 xdotool search --sync --pid "$editor" --name "document.txt" >/dev/null 2>&1 ||
    fail "mousepad's window did not show"
  xdotool search --pid "$editor" --name "document.txt" windowactivate --sync >/dev/null 2>&1 || true
  sleep 0.5
  xdotool key ctrl+Home Down Home shift+End
  sleep 0.3
}
# Saves the document, closes mousepad and prints the document's text.
saved_document() {
  xdotool key ctrl+s
  sleep 0.8
  kill -TERM "$editor" 2>/dev/null || true
  wait "$editor" 2>/dev/null || true
  cat "$doc"
}
expect_document() {
  local wanted=$1 what=$2 got
  got=$(saved_document)
  [ "$got" = "$wanted" ] || fail "$what: the document reads $(printf '%q' "$got"), not $(printf '%q' "$wanted")"
  echo "PASS: $what"
}

# Presses the chord (modifiers, then the key) and lets go of it in the order given by $2:
# "modifiers-first", "alt-early" (Alt 0.3 s before the key, then the rest), "key-first" or
# "held" (1 s past the press, well into the autorepeat, then modifiers first). $3 runs while
# the chord is held.
hold_chord() {
  local key=$1 order=$2 while_held=$3
  shift 3
  local mods=("$@")
  xdotool keydown "${mods[@]}" "$key"
  $while_held
  case "$order" in
    modifiers-first) xdotool keyup "${mods[@]}"; sleep 0.3; xdotool keyup "$key" ;;
    alt-early) xdotool keyup Alt_L; sleep 0.3; xdotool keyup "$key"; xdotool keyup "${mods[@]}" ;;
    key-first) xdotool keyup "$key"; xdotool keyup "${mods[@]}" ;;
    held) sleep 1; xdotool keyup "${mods[@]}"; sleep 0.3; xdotool keyup "$key" ;;
  esac
}
starts() { logged_count "$1" "$2"; }
command_starts=0
speak_instruction() {
  wait_for 10 starts "Command mode: WS connected" $((command_starts + 1)) || fail "no Vaver Avor started"
  bash "$source_dir/scripts/virtual-mic.sh" "make it formal" >/dev/null
}
stay_silent() {
  wait_for 10 starts "Command mode: WS connected" $((command_starts + 1)) || fail "no Vaver Avor started"
  sleep 1.5
}
nothing() { sleep 0.2; }

start_program
wait_for 30 logged "win_hotkey bindings re-registered" || fail "the program did not set up its hotkeys"
wait_for 60 logged "mark_auth_ready called" || fail "the main page did not start"
"$binary_dir/quillovoice" --invoke set_jwt '{"token":"dev-access-token"}' >/dev/null || fail "set_jwt"

# 1. The chords that start no Vaver Avor.
open_document
hold_chord v held nothing Control_L Alt_L
sleep 1
expect_document "$original" "paste-last held and released modifiers first leaks no key"
open_document
hold_chord space held nothing Control_L Alt_L
sleep 1
hold_chord space held nothing Control_L Alt_L
wait_for 20 logged_count "dictation-state.*idle" 1 || true
sleep 1
expect_document "$original" "hands-free on and off, held and released modifiers first, leaks no key"

# 2. Vaver Avor, each way of letting go; the last two with the selection read by Ctrl+C.
for run in modifiers-first alt-early key-first held copy:modifiers-first copy:held; do
  order=${run#copy:}
  way=$([ "$order" = "$run" ] && echo read || echo copy)
  open_document "$way"
  done_before=$(grep -c "Command mode: injection succeeded" "$program_log" || true)
  copies_before=$(grep -c "Command mode: copied" "$program_log" || true)
  reads_before=$(grep -c "selected-text primary path" "$program_log" || true)
  hold_chord Return "$order" speak_instruction "${chord_modifiers[@]}"
  command_starts=$((command_starts + 1))
  wait_for 30 logged_count "Command mode: injection succeeded" $((done_before + 1)) ||
    fail "Vaver Avor released $order: no result was pasted"
  reads_after=$(grep -c "selected-text primary path" "$program_log" || true)
  if [ "$way" = copy ]; then
    [ "$reads_after" = "$reads_before" ] && logged_count "Command mode: copied" $((copies_before + 1)) ||
      fail "Vaver Avor ($run): the selection was not read by the copy keys"
  fi
  sleep 1.5  # the clipboard comes back
  expect_document "$replaced" "Vaver Avor ($run) replaces the sentence by the result only"
done

# 3. Vaver Avor without an instruction.
open_document
hold_chord Return modifiers-first stay_silent "${chord_modifiers[@]}"
command_starts=$((command_starts + 1))
wait_for 30 logged_count "Command mode: no instruction captured" 1 || fail "the silent Vaver Avor did not end"
sleep 1.5
expect_document "$original" "Vaver Avor with nothing said leaves the document unchanged"
echo "PASS: every check"
