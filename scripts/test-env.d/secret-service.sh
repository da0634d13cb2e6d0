# Sourced by scripts/test.sh before ctest: a private session bus with a secret service on it
# (gnome-keyring, its login collection unlocked with a throw-away password), for the key store
# tests in tests/platform. Exports DBUS_SESSION_BUS_ADDRESS and QUILLO_SECRET_SERVICE_STATUS
# ("running", or why the service is not there, which the tests report as a skip). The bus and the
# keyring keep their files in a temporary folder; both are stopped by their pids at exit.

quillo_secret_setup() {
  local tool
  for tool in dbus-daemon gnome-keyring-daemon; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      QUILLO_SECRET_SERVICE_STATUS="$tool is not installed"
      return 0
    fi
  done
  QUILLO_SECRET_DIR=$(mktemp -d) || { QUILLO_SECRET_SERVICE_STATUS="no temporary folder"; return 0; }
  mkdir -p "$QUILLO_SECRET_DIR/home" "$QUILLO_SECRET_DIR/runtime"
  chmod 700 "$QUILLO_SECRET_DIR/runtime"

  if ! dbus-daemon --session --fork --address="unix:path=$QUILLO_SECRET_DIR/bus" \
        --print-pid=3 3>"$QUILLO_SECRET_DIR/dbus.pid" >/dev/null 2>&1; then
    QUILLO_SECRET_SERVICE_STATUS="dbus-daemon did not start"
    return 0
  fi
  QUILLO_SECRET_DBUS_PID=$(cat "$QUILLO_SECRET_DIR/dbus.pid")
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$QUILLO_SECRET_DIR/bus"

  # The keyring keeps its collections under its own HOME and runtime folder, never the user's.
  printf 'quillo-test-keyring' | HOME="$QUILLO_SECRET_DIR/home" XDG_RUNTIME_DIR="$QUILLO_SECRET_DIR/runtime" \
    XDG_DATA_HOME="$QUILLO_SECRET_DIR/home/.local/share" \
    gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$QUILLO_SECRET_DIR/keyring.log" 2>&1 &
  QUILLO_SECRET_KEYRING_PID=$!

  local waited=0
  while [ "$waited" -lt 50 ] && ! dbus-send --session --print-reply --dest=org.freedesktop.DBus \
        /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q 'boolean true'; do
    sleep 0.1
    waited=$((waited + 1))
  done
  if [ "$waited" -ge 50 ]; then
    QUILLO_SECRET_SERVICE_STATUS="gnome-keyring-daemon did not take the secret service name"
    return 0
  fi
  QUILLO_SECRET_SERVICE_STATUS="running"
}

quillo_secret_teardown() {
  [ -n "${QUILLO_SECRET_KEYRING_PID:-}" ] && kill "$QUILLO_SECRET_KEYRING_PID" 2>/dev/null
  [ -n "${QUILLO_SECRET_DBUS_PID:-}" ] && kill "$QUILLO_SECRET_DBUS_PID" 2>/dev/null
  [ -n "${QUILLO_SECRET_DIR:-}" ] && rm -rf "$QUILLO_SECRET_DIR"
  return 0
}

QUILLO_SECRET_SERVICE_STATUS="not started"
quillo_secret_setup || QUILLO_SECRET_SERVICE_STATUS="set-up failed"
export QUILLO_SECRET_SERVICE_STATUS
echo "test-env: secret service for the key store tests: $QUILLO_SECRET_SERVICE_STATUS"

quillo_secret_previous_trap=$(trap -p EXIT | sed -e "s/^trap -- '//" -e "s/' EXIT\$//")
trap "quillo_secret_teardown; ${quillo_secret_previous_trap}" EXIT
