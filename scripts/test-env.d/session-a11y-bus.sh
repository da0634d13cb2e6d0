# Sourced by scripts/test.sh after secret-service.sh (which starts the private session bus): the
# accessibility bus, started as a desktop session starts it, by at-spi-bus-launcher on the session
# bus (it runs the accessibility bus's own dbus-daemon, whose registry is activated on demand),
# with a display of its own, for the accessibility tests under tests/desktop. Exports QUILLO_A11Y_BUS_STATUS ("running", or
# why the bus is not there, which the tests report as a skip). The launcher and the X server are
# stopped by their pids at exit; the launcher takes its bus with it.

quillo_a11y_setup() {
  local launcher=/usr/libexec/at-spi-bus-launcher
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    QUILLO_A11Y_BUS_STATUS="no private session bus"
    return 0
  fi
  if [ ! -x "$launcher" ]; then
    QUILLO_A11Y_BUS_STATUS="at-spi-bus-launcher is not installed"
    return 0
  fi
  if ! command -v Xvfb >/dev/null 2>&1; then
    QUILLO_A11Y_BUS_STATUS="Xvfb is not installed"
    return 0
  fi
  # The bus's socket goes into a folder of its own (not the user's runtime or cache folder).
  QUILLO_A11Y_DIR=$(mktemp -d) || { QUILLO_A11Y_BUS_STATUS="no temporary folder"; return 0; }
  chmod 700 "$QUILLO_A11Y_DIR"
  # The registry belongs to a display, as in a desktop session: a small X server of the session's
  # own. The tests' applications, each on a display of its test, find the bus through the session
  # bus, which is what a desktop's applications do as well.
  Xvfb -displayfd 3 -screen 0 320x240x24 -nolisten tcp 3>"$QUILLO_A11Y_DIR/display" >/dev/null 2>&1 &
  QUILLO_A11Y_XVFB_PID=$!
  local waited=0
  while [ ! -s "$QUILLO_A11Y_DIR/display" ] && [ "$waited" -lt 100 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  if [ ! -s "$QUILLO_A11Y_DIR/display" ]; then
    QUILLO_A11Y_BUS_STATUS="the session's X server did not start"
    return 0
  fi
  DISPLAY=":$(head -n1 "$QUILLO_A11Y_DIR/display")" XDG_RUNTIME_DIR="$QUILLO_A11Y_DIR" XDG_CACHE_HOME="$QUILLO_A11Y_DIR" \
    "$launcher" --launch-immediately >"$QUILLO_A11Y_DIR/launcher.log" 2>&1 &
  QUILLO_A11Y_LAUNCHER_PID=$!
  # The name is asked for without activating it: an activated launcher would not get the folder.
  waited=0
  while [ "$waited" -lt 50 ] && ! dbus-send --session --print-reply --dest=org.freedesktop.DBus \
        /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null |
        grep -q 'boolean true'; do
    sleep 0.1
    waited=$((waited + 1))
  done
  if [ "$waited" -ge 50 ] || ! dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
        org.a11y.Bus.GetAddress 2>/dev/null | grep -q "$QUILLO_A11Y_DIR"; then
    QUILLO_A11Y_BUS_STATUS="at-spi-bus-launcher gave no accessibility bus address"
    return 0
  fi
  QUILLO_A11Y_BUS_STATUS="running"
}

quillo_a11y_teardown() {
  [ -n "${QUILLO_A11Y_LAUNCHER_PID:-}" ] && kill "$QUILLO_A11Y_LAUNCHER_PID" 2>/dev/null
  [ -n "${QUILLO_A11Y_XVFB_PID:-}" ] && kill "$QUILLO_A11Y_XVFB_PID" 2>/dev/null
  [ -n "${QUILLO_A11Y_DIR:-}" ] && rm -rf "$QUILLO_A11Y_DIR"
  return 0
}

QUILLO_A11Y_BUS_STATUS="not started"
quillo_a11y_setup || QUILLO_A11Y_BUS_STATUS="set-up failed"
export QUILLO_A11Y_BUS_STATUS
echo "test-env: accessibility bus: $QUILLO_A11Y_BUS_STATUS"

quillo_a11y_previous_trap=$(trap -p EXIT | sed -e "s/^trap -- '//" -e "s/' EXIT\$//")
trap "quillo_a11y_teardown; ${quillo_a11y_previous_trap}" EXIT
