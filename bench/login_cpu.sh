#!/usr/bin/env bash
# Processor time of the program at rest on its login page: build/quillovoice signed out, in a home
# of its own, on a display of its own with a window manager (tests/desktop/with-xvfb.sh --wm) and a
# private D-Bus session. Measures the utime+stime of the program and of every process under it (its
# WebKit web and network processes) over a span, once with its window focused and once with an
# xterm focused on top of it, and prints each as a share of one core.
#   bash bench/login_cpu.sh [build folder] [seconds]      (defaults: build, 30)
# QUILLO_XVFB_COMPOSITOR=none measures on a desktop without a compositing manager.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
span=${2:-30}
if [ -z "${QUILLO_LOGIN_CPU_INNER:-}" ]; then
  QUILLO_LOGIN_CPU_INNER=1 exec dbus-run-session -- bash tests/desktop/with-xvfb.sh --wm bash "$0" "$build" "$span"
fi

home=$(mktemp -d)
mkdir -p "$home"/{data,config,cache,run} && chmod 700 "$home/run"
HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  XDG_RUNTIME_DIR="$home/run" QUILLOVOICE_API_URL=http://127.0.0.1:9 "$build/quillovoice" >"$home/program.log" 2>&1 &
program=$!
cover=""
trap 'kill $cover "$program" 2>/dev/null || true; wait "$program" 2>/dev/null || true; rm -rf "$home"' EXIT

# The process and every process under it.
tree() {
  echo "$1"
  local child
  for child in $(pgrep -P "$1" || true); do tree "$child"; done
}
# Clock ticks spent so far (utime + stime, fields 14 and 15 of /proc/<pid>/stat) by each process
# of the tree: "<pid> <ticks> <name>" a line.
ticks() {
  local pid stat
  for pid in $(tree "$program"); do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    local name=${stat#*(}
    name=${name%%)*}
    stat=${stat##*) }
    read -r -a fields <<<"$stat"
    echo "$pid $((fields[11] + fields[12])) $name"
  done
}
measure() {
  local what=$1 start end
  start=$(ticks)
  sleep "$span"
  end=$(ticks)
  awk -v hz="$(getconf CLK_TCK)" -v s="$span" -v w="$what" '
    NR == FNR { before[$1] = $2; next }
    { spent = $2 - before[$1]; total += spent; parts = parts sprintf("  %s %.1f %%", $3, 100 * spent / hz / s) }
    END { printf "%-24s %5.1f %% of a core (%d ticks in %d s):%s\n", w, 100 * total / hz / s, total, s, parts }
  ' <(echo "$start") <(echo "$end")
}

for _ in $(seq 600); do
  window=$(xdotool search --onlyvisible --name '^Quillo Voice$' 2>/dev/null | head -n1 || true)
  [ -n "$window" ] && break
  kill -0 "$program" 2>/dev/null || { echo "quillovoice ended early" >&2; cat "$home/program.log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$window" ] || { echo "no window \"Quillo Voice\" in 60 s" >&2; exit 1; }
xdotool windowactivate --sync "$window" 2>/dev/null || true
# The start-up's own work settles first.
sleep 5
measure "login page focused"

xterm -geometry 200x60+0+0 &
cover=$!
for _ in $(seq 100); do
  [ "$(xdotool getactivewindow getwindowname 2>/dev/null || true)" != "Quillo Voice" ] && break
  sleep 0.1
done
sleep 2
echo "in front: $(xdotool getactivewindow getwindowname 2>/dev/null || echo none)"
measure "an xterm focused on top"
