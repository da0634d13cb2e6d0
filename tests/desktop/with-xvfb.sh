#!/usr/bin/env bash
# Runs a command under an X server of its own: Xvfb on a display number it picks itself (free on a
# machine where other tests or developers run theirs), ended with the command.
#   with-xvfb.sh <command> [arguments...]
set -euo pipefail

fd_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$fd_file" >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -f "$fd_file"' EXIT
for _ in $(seq 100); do
  [ -s "$fd_file" ] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "with-xvfb: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$fd_file" ] || { echo "with-xvfb: Xvfb gave no display in 10 s" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$fd_file")"
unset WAYLAND_DISPLAY
"$@"
