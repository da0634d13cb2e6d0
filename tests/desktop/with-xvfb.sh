#!/usr/bin/env bash
# Runs a command under an X server of its own: Xvfb on a display number it picks itself (free on a
# machine where other tests or developers run theirs), ended with the command. With --wm the
# display also gets a desktop's window manager (openbox, which speaks EWMH) and a compositing
# manager (xcompmgr, so transparent windows show what lies beneath), both ended with the command.
# Undecorated windows get no border from it (openbox-rc.xml), as on a usual desktop. With
# QUILLO_XVFB_COMPOSITOR=none the desktop has no compositing manager, as openbox and i3 alone have.
#   with-xvfb.sh [--wm] <command> [arguments...]
# The screen is 1400x900 unless QUILLO_XVFB_SCREEN says otherwise ("1280x800").
set -euo pipefail

with_wm=""
if [ "${1:-}" = "--wm" ]; then
  with_wm=1
  shift
fi

fd_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 "${QUILLO_XVFB_SCREEN:-1400x900}x24" -nolisten tcp 3>"$fd_file" >/dev/null 2>&1 &
xvfb=$!
wm=""
compositor=""
stop_all() {
  for pid in $compositor $wm; do kill "$pid" 2>/dev/null || true; done
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -f "$fd_file"
}
trap stop_all EXIT
# A loaded machine can take many seconds to start the server.
for _ in $(seq 600); do
  [ -s "$fd_file" ] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "with-xvfb: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$fd_file" ] || { echo "with-xvfb: Xvfb gave no display in 60 s" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$fd_file")"
unset WAYLAND_DISPLAY
if [ -n "$with_wm" ]; then
  openbox --sm-disable --config-file "$(dirname "$0")/openbox-rc.xml" >/dev/null 2>&1 &
  wm=$!
  if [ "${QUILLO_XVFB_COMPOSITOR:-}" != "none" ]; then
    xcompmgr >/dev/null 2>&1 &
    compositor=$!
  fi
  # The window manager is up once it names its check window on the root.
  for _ in $(seq 600); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.1
  done
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' ||
    { echo "with-xvfb: the window manager did not start" >&2; exit 1; }
fi
"$@"
