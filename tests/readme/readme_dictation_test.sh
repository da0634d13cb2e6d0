#!/usr/bin/env bash
# Runs the README's dictation section as written (the lines between "<!-- dictation -->" and
# "<!-- /dictation -->"), in a home, runtime folder and PulseAudio server of its own: dev-services,
# the program without a display, the virtual microphone, set_jwt, start, stop, and the log's
# "Pipeline output". Once with `dev-services --scripted` (the scripted sentence must be what was
# dictated) and, where pocketsphinx is installed, once recognising (what dev-services heard must be).
# Neither dictation may warn of silence.
#   readme_dictation_test.sh <source folder> <build folder>
set -euo pipefail

src=$(cd "$1" && pwd)
bin=$(cd "$2" && pwd)
readme="$src/README.md"
work=$(mktemp -d)

fail() {
  echo "readme dictation: $*" >&2
  exit 1
}

mapfile -t section < <(sed -n '/^<!-- dictation -->$/,/^<!-- \/dictation -->$/p' "$readme" | sed -E '1d;$d; s/^    //')
[ "${#section[@]}" -gt 3 ] || fail "no dictation section in $readme"
[[ "${section[0]}" == "build/dev-services &" ]] || fail "the section does not start dev-services: ${section[0]}"

pids=()
# Ends the run's PulseAudio server and waits until it is gone: it still writes in its runtime
# folder while it closes the microphone's streams.
stop_pulse() {
  [ -n "${run_env:-}" ] || return 0
  env "${run_env[@]}" pulseaudio --kill >/dev/null 2>&1 || true
  for _ in $(seq 100); do
    env "${run_env[@]}" pulseaudio --check >/dev/null 2>&1 || return 0
    sleep 0.1
  done
}
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  stop_pulse
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# One run of the section; `services_flags` go to dev-services. Prints what the program dictated.
run_section() {
  local name=$1
  shift
  local home="$work/$name/home" runtime="$work/$name/runtime"
  mkdir -p "$home" "$runtime"
  chmod 700 "$runtime"
  run_env=(-u DISPLAY -u WAYLAND_DISPLAY -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_CONFIG_HOME
    -u DBUS_SESSION_BUS_ADDRESS -u PULSE_SERVER HOME="$home" XDG_RUNTIME_DIR="$runtime")
  env "${run_env[@]}" "$bin/dev-services" "$@" >"$work/$name/services.out" 2>&1 &
  pids+=($!)
  local waited=0
  until grep -qE '^web service: +http://127\.0\.0\.1:[0-9]+' "$work/$name/services.out"; do
    [ "$waited" -lt 300 ] || fail "$name: dev-services printed no web service"
    sleep 0.1
    waited=$((waited + 1))
  done
  local port
  port=$(sed -nE 's/^web service: +http:\/\/127\.0\.0\.1:([0-9]+).*/\1/p' "$work/$name/services.out" | head -n 1)
  local line command
  for line in "${section[@]:1}"; do
    command=${line//<port>/$port}
    command=${command//build\//$bin/}
    command=${command//scripts\//$src/scripts/}
    command=$(sed -E 's/[[:space:]]+#[^"'"'"']*$//' <<<"$command")
    if [[ "$command" =~ \&[[:space:]]*$ ]]; then
      command=${command%&*}
      env "${run_env[@]}" bash -c "$command" >>"$work/$name/background.out" 2>&1 &
      pids+=($!)
      # The program and the microphone get ready before the next line, as a person waits for them:
      # the program once it answers a command (a loaded machine may take many seconds).
      sleep 2
      if [[ "$command" == *"$bin/quillovoice"* ]]; then
        local tries=0
        until env "${run_env[@]}" "$bin/quillovoice" --invoke get_version >/dev/null 2>&1; do
          [ "$tries" -lt 300 ] || fail "$name: the program did not come up"
          sleep 0.1
          tries=$((tries + 1))
        done
      fi
    else
      env "${run_env[@]}" bash -c "$command" >>"$work/$name/commands.out" 2>&1 || true
    fi
  done
  cat "$work/$name/commands.out"
}

# The microphone is live while the program waits for the words, as a real one is.
no_silence_warning() {
  ! grep -F "Persistent silence" "$work/$1/home/.local/share/com.quillo.voice/logs/Quillo Voice.log" ||
    fail "$1: the dictation warned of silence"
}

check() {
  local name=$1 expected=$2
  grep -qF "Pipeline output: '$expected'" "$work/$name/commands.out" || {
    cat "$work/$name/services.out" "$work/$name/background.out" "$work/$name/commands.out" >&2
    fail "$name: the log has no \"Pipeline output: '$expected'\""
  }
  no_silence_warning "$name"
  echo "readme dictation: $name dictated \"$expected\""
}

run_section scripted --scripted >/dev/null
check scripted "Hello from the development services."
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
stop_pulse
pids=()

if command -v pocketsphinx_continuous >/dev/null; then
  run_section recognised >/dev/null
  # dev-services prints what it heard once it has heard all of the audio, which on a busy machine
  # may be after the program ended the session.
  for _ in $(seq 600); do
    awk '/^speech service( heard)?: / && !/^speech service: +wss?:/ { found = 1 } END { exit !found }' \
      "$work/recognised/services.out" && break
    sleep 0.1
  done
  heard=$(sed -nE 's/^speech service heard: "(.*)"$/\1/p' "$work/recognised/services.out" | tail -n 1)
  [ -n "$heard" ] || {
    cat "$work/recognised/services.out" "$work/recognised/background.out" "$work/recognised/commands.out" >&2
    fail "recognised: dev-services heard nothing"
  }
  # The local rules may drop a filler the recogniser heard ("oh"): every dictated word must be one
  # it heard, and there must be one.
  dictated=$(sed -nE "s/.*Pipeline output: '(.*)'.*/\\1/p" "$work/recognised/commands.out" | tail -n 1)
  words=$(tr '[:upper:]' '[:lower:]' <<<"$dictated" | tr -cs "a-z'" ' ')
  [ -n "${words// /}" ] || { cat "$work/recognised/commands.out" >&2; fail "recognised: nothing dictated (heard \"$heard\")"; }
  for word in $words; do
    [[ " $heard " == *" $word "* ]] || fail "recognised: dictated \"$dictated\", but dev-services heard \"$heard\""
  done
  no_silence_warning recognised
  echo "readme dictation: recognised dictated \"$dictated\" (heard \"$heard\")"
else
  echo "readme dictation: pocketsphinx is not installed: the recognised run is skipped"
fi
