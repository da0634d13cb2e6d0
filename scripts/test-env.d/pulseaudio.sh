# Sourced by scripts/test.sh before ctest: a private PulseAudio server whose default source is a
# pipe fed with a spoken sentence padded with silence, and whose default sink is a null sink
# ("nullsink") that the output tests record from its monitor source "nullsink.monitor" (with
# parec), for the real PortAudio tests in tests/audio and tests/app. Exports QUILLO_PULSE_STATUS
# ("running", or why the server is not there, which the tests report as a skip) and
# XDG_RUNTIME_DIR (where the server's socket lives). The server, the feeder and the null sink's
# pacer are stopped by their pids when the calling script exits.

quillo_pulse_setup() {
  local tool
  for tool in pulseaudio pactl espeak-ng sox; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      QUILLO_PULSE_STATUS="$tool is not installed"
      return 0
    fi
  done

  QUILLO_PULSE_DIR=$(mktemp -d) || { QUILLO_PULSE_STATUS="no temporary folder"; return 0; }
  export XDG_RUNTIME_DIR="$QUILLO_PULSE_DIR"
  export QUILLO_PULSE_FIFO="$QUILLO_PULSE_DIR/testmic.fifo"

  # 16 kHz mono signed 16-bit speech, cut into 100 ms pieces for a paced feed.
  if ! espeak-ng -w "$QUILLO_PULSE_DIR/speech.wav" \
        "Quillo Voice test. The quick brown fox jumps over the lazy dog." >/dev/null 2>&1 ||
     ! sox -q "$QUILLO_PULSE_DIR/speech.wav" -r 16000 -c 1 -b 16 -e signed-integer -t raw \
        "$QUILLO_PULSE_DIR/speech.raw" >/dev/null 2>&1; then
    QUILLO_PULSE_STATUS="espeak-ng or sox could not make the speech sample"
    return 0
  fi
  mkdir -p "$QUILLO_PULSE_DIR/pieces"
  split -b 3200 -a 4 "$QUILLO_PULSE_DIR/speech.raw" "$QUILLO_PULSE_DIR/pieces/speech."
  head -c 3200 /dev/zero >"$QUILLO_PULSE_DIR/silence.raw"

  if ! pulseaudio --daemonize=yes --exit-idle-time=-1 -n --load=module-native-protocol-unix \
        --load="module-null-sink sink_name=nullsink" >"$QUILLO_PULSE_DIR/pulseaudio.log" 2>&1; then
    QUILLO_PULSE_STATUS="pulseaudio did not start: $(tail -n 1 "$QUILLO_PULSE_DIR/pulseaudio.log")"
    return 0
  fi
  local waited=0
  while [ ! -s "$XDG_RUNTIME_DIR/pulse/pid" ] && [ "$waited" -lt 50 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  QUILLO_PULSE_PID=$(cat "$XDG_RUNTIME_DIR/pulse/pid" 2>/dev/null || true)
  if [ -z "$QUILLO_PULSE_PID" ]; then
    QUILLO_PULSE_STATUS="pulseaudio wrote no pid file"
    return 0
  fi

  if ! pactl load-module module-pipe-source source_name=testmic file="$QUILLO_PULSE_FIFO" \
        format=s16le rate=16000 channels=1 >/dev/null 2>&1 ||
     ! pactl set-default-source testmic >/dev/null 2>&1; then
    QUILLO_PULSE_STATUS="the pipe source could not be set up"
    return 0
  fi
  if ! pactl set-default-sink nullsink >/dev/null 2>&1; then
    QUILLO_PULSE_STATUS="the null sink could not be made the default sink"
    return 0
  fi
  # Left alone, the null sink takes data in blocks of up to 2 s, so a short output stream stalls
  # after its first buffer. A silent stream with a 20 ms latency keeps it at the pace of a sound
  # card for every other stream.
  pacat --playback --device=nullsink --latency-msec=20 --raw /dev/zero >/dev/null 2>&1 &
  QUILLO_PULSE_PACER_PID=$!
  waited=0
  while [ "$waited" -lt 30 ] && ! pactl list sinks 2>/dev/null |
        awk '/configured/ { gsub(/[^0-9 ]/, ""); split($0, f, " "); if (f[1] + 0 < 100000 && f[2] + 0 < 100000) ok = 1 } END { exit !ok }'; do
    sleep 0.1
    waited=$((waited + 1))
  done

  # The feeder writes the sentence and a second of silence, 100 ms at a time, for as long as
  # the server runs: the source stalls when nothing is written.
  (
    while kill -0 "$QUILLO_PULSE_PID" 2>/dev/null; do
      for piece in "$QUILLO_PULSE_DIR"/pieces/speech.*; do
        cat "$piece" || exit 0
        sleep 0.1
      done
      for _ in 1 2 3 4 5 6 7 8 9 10; do
        cat "$QUILLO_PULSE_DIR/silence.raw" || exit 0
        sleep 0.1
      done
    done
  ) >"$QUILLO_PULSE_FIFO" 2>/dev/null &
  QUILLO_PULSE_FEEDER_PID=$!

  QUILLO_PULSE_STATUS="running"
}

quillo_pulse_teardown() {
  [ -n "${QUILLO_PULSE_FEEDER_PID:-}" ] && kill "$QUILLO_PULSE_FEEDER_PID" 2>/dev/null
  [ -n "${QUILLO_PULSE_PACER_PID:-}" ] && kill "$QUILLO_PULSE_PACER_PID" 2>/dev/null
  [ -n "${QUILLO_PULSE_PID:-}" ] && kill "$QUILLO_PULSE_PID" 2>/dev/null
  [ -n "${QUILLO_PULSE_DIR:-}" ] && rm -rf "$QUILLO_PULSE_DIR"
  return 0
}

QUILLO_PULSE_STATUS="not started"
quillo_pulse_setup || QUILLO_PULSE_STATUS="set-up failed"
export QUILLO_PULSE_STATUS
echo "test-env: PulseAudio test server: $QUILLO_PULSE_STATUS"

# Run our teardown before whatever exit trap the calling script already has.
quillo_pulse_previous_trap=$(trap -p EXIT | sed -e "s/^trap -- '//" -e "s/' EXIT\$//")
trap "quillo_pulse_teardown; ${quillo_pulse_previous_trap}" EXIT
