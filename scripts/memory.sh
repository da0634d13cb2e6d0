#!/usr/bin/env bash
# Memory of the program at idle, started as a person starts it:
#   1. build/quillovoice with the desktop shell under Xvfb, a window manager and a private session
#      bus, 20 s after start: the main window with the login view;
#   2. the same program signed in (the loopback doubles, build/dev-services) with the Vezov window
#      shown too, 20 s later;
#   3. build/quillovoice without a display (the headless shell), 20 s after start.
# For the program and every process it started (its WebKit web and network processes), the
# resident memory (RSS) and the proportional share (PSS, pages shared between processes counted
# once over all of them), from /proc/<pid>/smaps_rollup; for the headless program its RSS and
# private memory (pages no other process maps) with its anonymous share.
#   bash scripts/memory.sh [build folder]          (default: build)
# QUILLO_MEMORY_IDLE sets the idle wait in seconds (20); QUILLO_MEMORY_DETAIL=1 adds each
# process's largest mappings.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
idle=${QUILLO_MEMORY_IDLE:-20}
[ -x "$build/quillovoice" ] || { echo "memory: no $build/quillovoice: build first" >&2; exit 1; }

if [ -z "${QUILLO_MEMORY_INNER:-}" ]; then
  # A session bus of its own around an X server of its own with a window manager.
  QUILLO_MEMORY_INNER=1 exec dbus-run-session -- bash tests/desktop/with-xvfb.sh --wm bash "$0" "$build"
fi

home=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$home"
}
trap cleanup EXIT
mkdir -p "$home"/{data,config,cache,run} && chmod 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
export XDG_RUNTIME_DIR="$home/run"
unset QUILLOVOICE_SHELL

wait_for() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  while ! "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}
logged() { grep -qF -- "$1" "$log"; }
fail() {
  echo "memory: $*" >&2
  tail -n 20 "$log" >&2 || true
  exit 1
}

"$build/dev-services" --scripted >"$home/services.log" 2>&1 &
pids+=($!)
wait_for 30 grep -q '^web service:' "$home/services.log" || fail "dev-services did not start"
api=$(awk '/^web service:/ {print $3}' "$home/services.log")

# One line a process: RSS, PSS, private and anonymous memory in kB, then the process and its
# descendants (WebKit's helpers are started by the program, some through a launcher of theirs).
total_rss=0
total_pss=0
report() {
  local pid=$1 rss pss private anon name child
  [ -r "/proc/$pid/smaps_rollup" ] || return 0
  read -r rss pss private anon < <(awk '
    /^Rss:/ { r = $2 } /^Pss:/ { p = $2 } /^Private_(Clean|Dirty):/ { v += $2 } /^Anonymous:/ { a = $2 }
    END { print r + 0, p + 0, v + 0, a + 0 }' "/proc/$pid/smaps_rollup")
  name=$(tr '\0' ' ' <"/proc/$pid/cmdline" | cut -c1-50)
  printf '  RSS %7.1f MB  PSS %7.1f MB  private %7.1f MB  anonymous %7.1f MB  %s\n' \
    "$(bc <<<"scale=1; $rss / 1024")" "$(bc <<<"scale=1; $pss / 1024")" \
    "$(bc <<<"scale=1; $private / 1024")" "$(bc <<<"scale=1; $anon / 1024")" "${name% }"
  if [ -n "${QUILLO_MEMORY_DETAIL:-}" ]; then
    # The largest mappings by resident memory, summed by file (anonymous ones as "[anon]").
    awk '/^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6 ? $6 : "[anon]") } /^Rss:/ { rss[name] += $2 }
      END { for (n in rss) printf "%10d %s\n", rss[n], n }' "/proc/$pid/smaps" 2>/dev/null |
      sort -rn | awk 'NR <= 12 { printf "      %7.1f MB  %s\n", $1 / 1024, $2 }'
  fi
  total_rss=$((total_rss + rss))
  total_pss=$((total_pss + pss))
  for child in $(pgrep -P "$pid" || true); do report "$child"; done
}
report_tree() {
  echo "$1"
  total_rss=0
  total_pss=0
  report "$2"
  printf '  total: RSS %.1f MB, PSS %.1f MB\n' "$(bc <<<"scale=1; $total_rss / 1024")" \
    "$(bc <<<"scale=1; $total_pss / 1024")"
}

# 1. The main window with the login view.
log="$home/desktop.log"
QUILLOVOICE_API_URL="$api" "$build/quillovoice" >"$log" 2>&1 &
program=$!
pids+=($program)
wait_for 60 logged "mark_auth_ready called" || fail "the main page did not start"
logged "Pages shown in desktop windows" || fail "the program did not take the desktop shell"
sleep "$idle"
report_tree "desktop shell, main window (login view), idle ${idle} s:" "$program"

# 2. Signed in, the Vezov window shown too.
"$build/quillovoice" --invoke set_jwt '{"token":"dev-access-token"}' >/dev/null 2>&1 || fail "set_jwt"
"$build/quillovoice" --invoke show_quillo_bar >/dev/null 2>&1 || fail "show_quillo_bar"
shown() { xdotool search --onlyvisible --pid "$program" 2>/dev/null | wc -l; }
wait_for 20 eval '[ "$(shown)" -ge 2 ]' || fail "the Vezov window was not shown"
sleep "$idle"
report_tree "desktop shell, main window and Vezov window, idle ${idle} s:" "$program"
kill -TERM "$program"
wait "$program" 2>/dev/null || true

# 3. No display: the headless shell.
log="$home/headless.log"
env -u DISPLAY QUILLOVOICE_API_URL="$api" "$build/quillovoice" >"$log" 2>&1 &
program=$!
pids+=($program)
wait_for 60 eval '[ -n "$(find "$home/cache" -name pages-address 2>/dev/null)" ]' ||
  fail "the headless program did not serve its pages"
sleep "$idle"
report_tree "headless shell, idle ${idle} s:" "$program"
