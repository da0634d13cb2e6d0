#!/usr/bin/env bash
# Runs bench_atspi_context with what it needs: the private session bus, the accessibility bus and
# a display with a window manager, as the desktop tests get them.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/test-env.d/secret-service.sh
source scripts/test-env.d/session-a11y-bus.sh
bash tests/desktop/with-xvfb.sh --wm build/bench_atspi_context "$@"
