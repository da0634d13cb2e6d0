# Sourced by the desktop dictation tests: a home of their own, a private PulseAudio with the
# virtual microphone, the loopback doubles (scripted speech answers), and helpers that wait for
# the program's log, target_app's reports and the clipboard. Everything started is ended on exit.
binary_dir=${QUILLO_BINARY_DIR:?}
source_dir=${QUILLO_SOURCE_DIR:?}
out_dir="$binary_dir/tests/desktop"
home=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  XDG_RUNTIME_DIR="$home/run" pulseaudio --kill 2>/dev/null || true
  # The server still writes in its runtime folder while it closes the microphone's streams.
  for _ in $(seq 100); do
    XDG_RUNTIME_DIR="$home/run" pulseaudio --check 2>/dev/null || break
    sleep 0.1
  done
  rm -rf "$home"
}
trap cleanup EXIT
mkdir -p "$home"/{data,config,cache,run} && chmod 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
export XDG_RUNTIME_DIR="$home/run"
unset QUILLOVOICE_SHELL

fail() {
  echo "FAIL: $*"
  echo "--- program log (last lines)"; tail -n 40 "$program_log" || true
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
logged() { grep -qF -- "$1" "$program_log"; }
target_has() { grep -qxF -- "$1" "$home/target.out"; }
target_count() { grep -cxF -- "$1" "$home/target.out" || true; }
clip() { xclip -selection clipboard -o 2>/dev/null; }
clip_is() { [ "$(clip)" = "$1" ]; }
copy() { printf '%s' "$1" | xclip -selection clipboard -i >/dev/null 2>&1; }

# A private PulseAudio with the virtual microphone as its default source.
bash "$source_dir/scripts/virtual-mic.sh" --setup >/dev/null

# The speech double answers any audio with its script, unless the test set speech_answers to
# "recognised": it then recognises what the microphone hears, after loading its model.
services_args=(--scripted)
[ "${speech_answers:-scripted}" = scripted ] || services_args=()
"$binary_dir/dev-services" "${services_args[@]}" >"$home/services.log" 2>&1 &
pids+=($!)
wait_for 60 grep -q '^web service:' "$home/services.log" || fail "dev-services did not start"
api=$(awk '/^web service:/ {print $3}' "$home/services.log")

# Starts target_app with the title and text given; it ends when this script does (its input, a
# pipe this script holds open, closes).
start_target() {
  mkfifo "$home/target.in"
  "$out_dir/target_app" "$1" "$2" <"$home/target.in" >"$home/target.out" 2>&1 &
  pids+=($!)
  target_pid=$!
  exec 8>"$home/target.in"
}

# Starts quillovoice against the doubles, its output in $1 (program.log by default).
start_program() {
  program_log="$home/${1:-program.log}"
  QUILLOVOICE_API_URL="$api" "$binary_dir/quillovoice" >"$program_log" 2>&1 &
  program=$!
  pids+=($program)
}

# The pastes logged so far, for pasted_after.
pastes_logged() { grep -c 'inject_text_inner: Cmd+V sent' "$program_log" || true; }
# Holds the push-to-talk chord until the $1th dictation has its target, speaks, lets go.
hold_and_speak() {
  xdotool keydown ctrl+shift
  wait_for 10 logged_count "Dictation target captured" "$1" || { xdotool keyup ctrl+shift; fail "no dictation started"; }
  bash "$source_dir/scripts/virtual-mic.sh" "hello world" >/dev/null
  xdotool keyup ctrl+shift
}
# One push-to-talk dictation: hold the chord, speak, let go; the paste arrives in the field.
dictate() {
  local expected=$1 pastes_before
  pastes_before=$(pastes_logged)
  hold_and_speak "$2"
  wait_for 30 target_has "text $expected" || fail "the field does not hold \"$expected\""
  wait_for 5 pasted_after "$pastes_before" || fail "no paste was logged"
}
logged_count() { [ "$(grep -cF -- "$1" "$program_log" || true)" -ge "$2" ]; }
pasted_after() { [ "$(pastes_logged)" -gt "$1" ]; }
