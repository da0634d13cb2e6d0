#!/usr/bin/env bash
# The program's input backends where the desktop offers less (run by with-xvfb.sh without a window
# manager): on a display without EWMH the foreground window comes from the input focus and a
# dictation still lands in target_app; without a display the stand-ins serve, said once in the
# log, and a dictation started by --invoke still ends in "Pipeline output" as before.
set -euo pipefail
source "$(dirname "$0")/dictation-lib.sh"
final="Hello from the development services."
backends_said_once() { [ "$(grep -c 'Desktop input backends:' "$program_log")" -eq 1 ]; }

# A display without EWMH.
start_program
wait_for 30 logged "Windows low-level keyboard hook installed" || fail "no keyboard hook"
wait_for 60 logged "mark_auth_ready called" || fail "the main page did not start"
logged "foreground window: input focus (no EWMH window manager)" || fail "the foreground backend was not said"
backends_said_once || fail "the backends were not said exactly once"
"$binary_dir/quillovoice" --invoke set_jwt '{"token":"dev-access-token"}' >/dev/null || fail "set_jwt"
start_target "Fallback target" "Dear team,"
wait_for 10 target_has "ready" || fail "target_app did not start"
xdotool search --name '^Fallback target$' windowfocus --sync >/dev/null 2>&1 || fail "no focus for target_app"
dictate "Dear team, $final" 1
logged "Dictation target captured: process='target_app'" || fail "the target was not target_app"
echo "PASS: without EWMH the dictation lands in target_app, whose process the focus names"
kill -TERM "$program"
wait "$program" 2>/dev/null || true

# No display.
DISPLAY= start_program program-headless.log
wait_for 30 logged "Windows low-level keyboard hook installed" || fail "no keyboard hook without a display"
logged "Desktop input backends: stand-ins (no X display)" || fail "the stand-ins were not said"
backends_said_once || fail "the backends were not said exactly once without a display"
DISPLAY= "$binary_dir/quillovoice" --invoke set_jwt '{"token":"dev-access-token"}' >/dev/null || fail "set_jwt"
DISPLAY= "$binary_dir/quillovoice" --invoke start_dictation >/dev/null || fail "start_dictation"
bash "$source_dir/scripts/virtual-mic.sh" "hello world" >/dev/null
DISPLAY= "$binary_dir/quillovoice" --invoke stop_dictation >/dev/null || fail "stop_dictation"
wait_for 20 logged "Pipeline output: '$final'" || fail "no pipeline output without a display"
wait_for 5 logged "headless-keys init failed" || fail "the stand-in's paste error was not logged"
echo "PASS: without a display the stand-ins serve and the dictation ends in its pipeline output"
