#!/usr/bin/env bash
# The command line as a person types it, in a home of its own and without a display:
#   1. --help and --version print (usage with the environment and the log file, "Quillo Voice
#      1.0.31"), "--invoke" alone lists the commands, and each ends with status 0, starting nothing;
#      an unknown option or a stray argument is refused with status 2;
#   2. --invoke with no instance running says so on standard error, ends with status 1 and starts
#      no instance;
#   3. with the program running, --invoke prints "done" (status 0) or the error (status 1) on
#      standard error, and a plain later start prints one line that it was handed over;
#   4. against a web service that quotes every request (dev-services --echo), what --invoke prints
#      and the log hold no secret the calls sent.
set -euo pipefail

binary_dir=${QUILLO_BINARY_DIR:?}
program="$binary_dir/quillovoice"
home=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

mkdir -p "$home"/{data,config,cache,run} && chmod 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  XDG_RUNTIME_DIR="$home/run" QUILLOVOICE_API_URL=http://127.0.0.1:9
unset DISPLAY WAYLAND_DISPLAY
log_file="$home/data/com.quillo.voice/logs/Quillo Voice.log"

# Runs the program with the arguments given; sets status, out and err.
run() {
  status=0
  "$program" "$@" >"$home/out" 2>"$home/err" </dev/null || status=$?
  out=$(cat "$home/out")
  err=$(cat "$home/err")
}
expect() {  # <what> <status> <stdout> <stderr>
  [ "$status" = "$2" ] && [ "$out" = "$3" ] && [ "$err" = "$4" ] ||
    fail "$1: status $status (not $2), stdout \"$out\" (not \"$3\"), stderr \"$err\" (not \"$4\")"
}

# 1. Usage and version.
run --help
[ "$status" = 0 ] || fail "--help ended with status $status"
[[ "$out" == "Usage: quillovoice "* ]] || fail "--help printed: $out"
[[ "$out" == *"--invoke <command>"* ]] || fail "--help does not name --invoke: $out"
[ -z "$err" ] || fail "--help wrote to standard error: $err"
for named in QUILLOVOICE_API_URL QUILLOVOICE_SHELL "the updater's test settings" \
  '$XDG_DATA_HOME/com.quillo.voice/logs/Quillo Voice.log' 'quillovoice --invoke  '; do
  [[ "$out" == *"$named"* ]] || fail "--help does not name $named: $out"
done
run --version
expect "--version" 0 "Quillo Voice 1.0.31" ""
run --invoke
[ "$status" = 0 ] && [ -z "$err" ] || fail "--invoke alone: status $status, stderr \"$err\""
for command in get_autostart set_jwt start_dictation stop_dictation; do
  grep -qx "$command" <<<"$out" || fail "--invoke alone does not list $command: $out"
done
[ ! -e "$log_file" ] || fail "--help, --version or --invoke alone started the program (it wrote $log_file)"
echo "PASS: --help, --version and --invoke alone print and end with status 0"

refused() {  # <argument> <what the error calls it>
  run "$1"
  expect "$1" 2 "" "quillovoice: $2 '$1'
Try 'quillovoice --help' for the options."
}
refused --bogus "unknown option"
refused -x "unknown option"
refused stray "unexpected argument"
[ ! -e "$log_file" ] || fail "a refused command line started the program"
echo "PASS: an unknown option or argument is refused with status 2"

# Waits (up to 30 s) until the program started as $pid answers --invoke.
wait_until_answering() {
  for _ in $(seq 150); do
    run --invoke get_autostart
    [ "$status" = 0 ] && return
    kill -0 "$pid" 2>/dev/null || fail "the program ended: $(cat "$home/program.out")"
    sleep 0.2
  done
}

# 2. Nothing running.
run --invoke get_autostart
expect "--invoke with nothing running" 1 "" \
  "quillovoice: Quillo Voice is not running; start it first, then hand it commands with --invoke"
[ ! -e "$log_file" ] || fail "--invoke with nothing running started the program"
echo "PASS: --invoke with nothing running says so and ends with status 1"

# 3. Handed to the running program.
"$program" >"$home/program.out" 2>&1 &
pid=$!
wait_until_answering
expect "--invoke get_autostart" 0 "" "done"
run --invoke no_such_command
expect "--invoke of an unknown command" 1 "" "--invoke no_such_command failed: Command no_such_command not found"
run --invoke set_autostart 'not json'
expect "--invoke with arguments that are no object" 1 "" "--invoke set_autostart: the arguments are not a JSON object"
run --invoke set_autostart '{}'
[ "$status" = 1 ] && [[ "$err" == "--invoke set_autostart failed: "* ]] ||
  fail "--invoke set_autostart without its argument: status $status, stderr \"$err\""
echo "PASS: --invoke prints done (status 0) or the error (status 1)"
run
expect "a plain later start" 0 \
  "Quillo Voice is already running in the background; this start was handed to it." ""
kill -0 "$pid" 2>/dev/null || fail "the running program ended"
echo "PASS: a plain later start says it was handed to the running program"

# 4. A web service that quotes every request in its refusals: --invoke prints the calls' errors in
#    the Parts' words with every secret the request carried replaced by "***", as the log holds them.
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
pid=""
"$binary_dir/dev-services" --echo >"$home/echo.out" 2>&1 &
echo_pid=$!
trap 'kill -TERM "$echo_pid" 2>/dev/null || true; cleanup' EXIT
echo_url=""
for _ in $(seq 150); do
  echo_url=$(sed -n 's/^web service: *//p' "$home/echo.out")
  [ -n "$echo_url" ] && break
  sleep 0.1
done
[ -n "$echo_url" ] || fail "dev-services --echo printed no web service: $(cat "$home/echo.out")"
QUILLOVOICE_API_URL=$echo_url "$program" >"$home/program.out" 2>&1 &
pid=$!
wait_until_answering
run --invoke set_jwt '{"token":"at-sentinel-4f9c2a7d1e8b6053"}'
expect "--invoke set_jwt" 0 "" "done"
run --invoke refresh_access_token '{"refreshToken":"rt-sentinel-9d3e7a1c5b2f8064"}'
quote='POST /echo body={\"refreshToken\":\"***\"}'
expect "--invoke refresh_access_token" 1 "" \
  "--invoke refresh_access_token failed: Refresh failed (400 Bad Request): {\"error\":\"$quote\",\"message\":\"$quote\"}"
run --invoke auth_request '{"endpoint":"/auth/login","body":{"email":"e@example.com","password":"pw-sentinel-horse-77"}}'
expect "--invoke auth_request" 1 "" \
  '--invoke auth_request failed: POST /echo body={"email":"e@example.com","password":"***"}'
run --invoke api_post '{"endpoint":"/transcripts/report","body":{"note":"wrong words"}}'
expect "--invoke api_post" 1 "" \
  '--invoke api_post failed: 400:POST /echo auth=Bearer *** body={"note":"wrong words"}'
run --invoke sync_vocabulary
expect "--invoke sync_vocabulary" 1 "" \
  "--invoke sync_vocabulary failed: Vocabulary fetch failed: HTTP status client error (400 Bad Request) for url ($echo_url/echo/GET%20/vocabulary%20auth=Bearer%20***)"
for _ in $(seq 50); do
  grep -q "STT token prefetch skipped (login): " "$log_file" && break
  sleep 0.1
done
grep -qF 'STT token prefetch skipped (login): POST /echo auth=Bearer *** body=' "$log_file" ||
  fail "the pre-fetch's refusal is not logged scrubbed: $(grep -F 'STT token prefetch' "$log_file")"
! grep -q sentinel "$log_file" || fail "a secret reached the log: $(grep sentinel "$log_file")"
echo "PASS: against an echoing service --invoke prints and the log holds the errors without the secrets"
