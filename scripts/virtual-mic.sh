#!/usr/bin/env bash
# A microphone for a machine without one: a PulseAudio null sink named "quillo_mic" whose monitor
# becomes the default input, and a voice (espeak-ng) or a WAV file played into it in real time, as
# a person speaking into a microphone would. Starts a PulseAudio server for this user when none
# runs. Between the words the device hears a faint hiss, as a real microphone does (one never
# gives exact zeros, nor no samples at all). The device stays after the speech has been played, so
# it can be set up once and spoken into again. Set it up before the program starts, so its audio
# system sees the server.
#   scripts/virtual-mic.sh --setup           make the device (and the server) only
#   scripts/virtual-mic.sh "hello world"     speak the words into it (returns when they are said)
#   scripts/virtual-mic.sh speech.wav        play a recording into it
#   scripts/virtual-mic.sh --remove          take the device away again
set -euo pipefail

what=${1:-}
if [ -z "$what" ]; then
  sed -n '2,12s/^# \{0,1\}//p' "$0" >&2
  exit 2
fi
for tool in pulseaudio pactl paplay espeak-ng sox; do
  command -v "$tool" >/dev/null || { echo "virtual-mic: $tool is not installed (bash scripts/setup.sh installs it)" >&2; exit 1; }
done

if ! pactl info >/dev/null 2>&1; then
  # A server for this user, kept running between dictations.
  pulseaudio --daemonize=yes --exit-idle-time=-1 >/dev/null 2>&1 || true
  # Another start may be under way (tests in parallel): its server answers in a while.
  for _ in $(seq 200); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl info >/dev/null 2>&1 || { echo "virtual-mic: no PulseAudio server could be started" >&2; exit 1; }
fi

# The hiss: white noise about 10 steps of 32768 loud, played into the device for as long as the
# server runs (the player ends with it, or with --remove). Its short latency keeps the device's
# samples coming at once: a null sink otherwise renders its audio in blocks of up to 2 s.
feeder_file() { echo "${XDG_RUNTIME_DIR:-/tmp}/quillo-mic-hiss.$(id -u).pid"; }
feeding() { [ -s "$(feeder_file)" ] && kill -0 "$(cat "$(feeder_file)")" 2>/dev/null; }

if [ "$what" = "--remove" ]; then
  if feeding; then kill -- "-$(cat "$(feeder_file)")" 2>/dev/null || true; fi
  rm -f "$(feeder_file)"
  pactl list short modules | awk '/sink_name=quillo_mic/ {print $1}' | while read -r module; do
    pactl unload-module "$module"
  done
  echo "virtual-mic: removed"
  exit 0
fi

if ! pactl list short sinks | grep -q $'\tquillo_mic\t'; then
  pactl load-module module-null-sink sink_name=quillo_mic \
    sink_properties=device.description=Quillo_virtual_microphone >/dev/null
fi
pactl set-default-source quillo_mic.monitor
if ! feeding; then
  setsid bash -c 'sox -q -n -r 16000 -c 1 -b 16 -e signed-integer -t raw - synth whitenoise vol 0.0003 |
    pacat --playback --raw --device=quillo_mic --rate=16000 --channels=1 --format=s16le \
      --latency-msec=20 --stream-name=quillo-mic-hiss' </dev/null >/dev/null 2>&1 &
  echo $! >"$(feeder_file)"
fi
echo "virtual-mic: quillo_mic.monitor is the default input"
[ "$what" = "--setup" ] && exit 0

sound=$(mktemp --suffix=.wav)
trap 'rm -f "$sound"' EXIT
if [ -f "$what" ]; then
  sox -q "$what" -r 16000 -c 1 -b 16 "$sound"
else
  # A slow American voice: the offline recogniser of tools/dev-services has a small US English
  # model, which hears espeak's default voice badly ("hello world" comes out as "oh well").
  espeak-ng -v en-us+m3 -s 120 -w "$sound" "$what"
fi
echo "virtual-mic: speaking"
paplay --device=quillo_mic "$sound"
echo "virtual-mic: done"
