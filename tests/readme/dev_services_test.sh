#!/usr/bin/env bash
# build/dev-services as a person starts it: --help prints its usage and starts nothing, a wrong
# option or port is refused with status 2, --port N puts the web service on that port, the "run:"
# line starts the program against it as printed, and after SIGTERM or SIGINT nothing is left of the
# folder it made for the update's signing key.
#   dev_services_test.sh <build folder>
set -euo pipefail

bin=$(cd "$1" && pwd)
work=$(mktemp -d)
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}
wait_for_line() {  # <file> <extended regular expression>
  local waited=0
  while ! grep -qE -- "$2" "$1" 2>/dev/null; do
    [ "$waited" -lt 300 ] || return 1
    sleep 0.1
    waited=$((waited + 1))
  done
}

# --help and refused command lines: an answer at once, no services, no key folder.
status=0
"$bin/dev-services" --help >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 0 ] && grep -q '^Usage: dev-services ' "$work/out" && grep -q -- '--port N' "$work/out" ||
  fail "--help: status $status, $(cat "$work/out" "$work/err")"
for row in "--bogus|unknown option '--bogus'" "--port|--port takes a port number from 1 to 65535, not ''" \
  "--port 0|not '0'" "--port 70000|not '70000'" "--port 80x|not '80x'"; do
  args=${row%%|*}
  status=0
  # shellcheck disable=SC2086 # the row's words are the arguments
  "$bin/dev-services" $args >"$work/out" 2>"$work/err" || status=$?
  [ "$status" = 2 ] && grep -qF -- "${row#*|}" "$work/err" ||
    fail "dev-services $args: status $status, stderr: $(cat "$work/err")"
done
[ -z "$(ls -A "$TMPDIR")" ] || fail "a command line that starts nothing left $(ls "$TMPDIR")"
echo "PASS: --help prints the usage; wrong options and ports are refused with status 2"

# --port, the run line, and the key folder gone after each stop signal.
for signal in TERM INT; do
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$bin/dev-services" --scripted --port "$port" >"$work/services.out" 2>&1 &
  services=$!
  pids+=($services)
  wait_for_line "$work/services.out" '^run: ' || fail "no run: line: $(cat "$work/services.out")"
  grep -qE "^web service: +http://127\.0\.0\.1:$port\$" "$work/services.out" ||
    fail "the web service is not on port $port: $(cat "$work/services.out")"
  run_line=$(sed -n 's/^run: //p' "$work/services.out")
  [ "$run_line" = "QUILLOVOICE_API_URL=http://127.0.0.1:$port $bin/quillovoice" ] ||
    fail "the run line: $run_line"
  ls -d "$TMPDIR"/quillo-dev-release-* >/dev/null 2>&1 || fail "no release folder while it runs"
  kill "-$signal" "$services"
  status=0
  wait "$services" || status=$?
  [ "$status" = 0 ] || fail "dev-services ended with status $status after SIG$signal"
  [ -z "$(ls -A "$TMPDIR")" ] || fail "after SIG$signal dev-services left $(ls "$TMPDIR")"
done
echo "PASS: --port N serves there, the run line names it, and SIGTERM and SIGINT leave no key folder"

# The run line starts the program against the services, as printed (in a home of its own).
"$bin/dev-services" --scripted >"$work/services.out" 2>&1 &
pids+=($!)
wait_for_line "$work/services.out" '^run: QUILLOVOICE_API_URL=http://127[.]0[.]0[.]1:[0-9]+ .*quillovoice' || fail "no run: line"
api=$(sed -nE 's/^run: QUILLOVOICE_API_URL=(http:\/\/127\.0\.0\.1:[0-9]+) .*$/\1/p' "$work/services.out")
[ -n "$api" ] || fail "the run line names no web service: $(cat "$work/services.out")"
home="$work/home"
mkdir -p "$home/run" && chmod 700 "$home/run"
in_home=(env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME
  -u DBUS_SESSION_BUS_ADDRESS HOME="$home" XDG_RUNTIME_DIR="$home/run")
"${in_home[@]}" bash -c "exec env $(sed -n 's/^run: //p' "$work/services.out")" >"$work/program.out" 2>&1 &
program=$!
pids+=($program)
tries=0
until "${in_home[@]}" "$bin/quillovoice" --invoke get_version >/dev/null 2>&1; do
  [ "$tries" -lt 600 ] || fail "the program did not come up: $(cat "$work/program.out")"
  kill -0 "$program" 2>/dev/null || fail "the program ended: $(cat "$work/program.out")"
  sleep 0.1
  tries=$((tries + 1))
done
tr '\0' '\n' <"/proc/$program/environ" | grep -qx "QUILLOVOICE_API_URL=$api" ||
  fail "the program was not started with QUILLOVOICE_API_URL=$api"
echo "PASS: the run line starts the program against $api"
