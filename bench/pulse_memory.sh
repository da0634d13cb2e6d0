#!/usr/bin/env bash
# Memory of the program with its main window and the Vezov window open: the desktop test program
# (the program's own start-up on the desktop shell, tests/desktop/host) under Xvfb with a window
# manager, signed in, the Vezov window shown, then idle for 20 s. Prints the resident memory of the
# program and of each of its web processes, and their total.
#   bash bench/pulse_memory.sh [build folder]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
if [ -z "${DISPLAY:-}" ] || [ -z "${QUILLO_PULSE_MEMORY_INNER:-}" ]; then
  QUILLO_PULSE_MEMORY_INNER=1 exec bash tests/desktop/with-xvfb.sh --wm bash "$0" "$build"
fi

home=$(mktemp -d)
mkdir -p "$home"/{data,config,cache,run} && chmod 700 "$home/run"
coproc HOST {
  HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
    XDG_RUNTIME_DIR="$home/run" QUILLOVOICE_API_URL=http://127.0.0.1:9 "$build/tests/desktop/desktop_host" 2>/dev/null
}
host_pid=$HOST_PID
trap 'kill "$host_pid" 2>/dev/null || true; rm -rf "$home"' EXIT

# One request; its answer lines up to "@ok" or "@error".
ask() {
  echo "$1" >&"${HOST[1]}"
  local line
  while IFS= read -r -t 60 line <&"${HOST[0]}"; do
    case $line in
      @ok) return 0 ;;
      @error*) echo "$line" >&2; return 1 ;;
      @*) echo "$line" ;;
    esac
  done
  return 1
}

# The main page is up once its version shows.
for _ in $(seq 120); do
  if ask "eval main document.querySelector('.version-text').textContent" 2>/dev/null | grep -q 'v1.0.31'; then break; fi
  sleep 0.5
done
ask sign_in >/dev/null
ask "eval main window.__QUILLO__.invoke('show_quillo_bar'); 0" >/dev/null
sleep 2
ask windows
sleep 20

# Resident memory (RSS) of each process, and its proportional share (PSS: pages shared between
# the processes, such as the WebKit libraries, counted once over all of them).
total_rss=0
total_pss=0
report() {
  local pid=$1 rss pss name
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
  pss=$(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)
  name=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-60)
  printf 'RSS %8d kB  PSS %8d kB  %6d  %s\n' "$rss" "$pss" "$pid" "$name"
  total_rss=$((total_rss + rss))
  total_pss=$((total_pss + pss))
  local child
  for child in $(pgrep -P "$pid" || true); do report "$child"; done
}
report "$host_pid"
awk -v r="$total_rss" -v p="$total_pss" 'BEGIN { printf "total: RSS %d kB (%.1f MB), PSS %d kB (%.1f MB)\n", r, r / 1024, p, p / 1024 }'
