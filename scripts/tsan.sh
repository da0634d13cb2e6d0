#!/usr/bin/env bash
# Runs the tests that drive the program from several threads at once under ThreadSanitizer.
#   scripts/tsan.sh [gtest filter]    default: every test of the threaded modules
# Builds into build-tsan/ (QUILLO_TSAN=ON) with TSAN_BUILD_JOBS jobs (default 3) and starts the
# test environment as scripts/test.sh does; any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

FILTER=${1:-*}
JOBS=${TSAN_BUILD_JOBS:-3}
# The modules whose tests run operations from several threads at once.
MODULES=(dictation hotkeys hotkey_actions runtime command_mode audio)

build_start=$(date +%s)
if [ ! -f build-tsan/build.ninja ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLO_TSAN=ON
fi
targets=()
for m in "${MODULES[@]}"; do targets+=("test_$m"); done
cmake --build build-tsan --parallel "$JOBS" --target "${targets[@]}"
echo "tsan: build $(($(date +%s) - build_start)) s"

# Tests that need outside services get them from here (see scripts/test-env.d/).
for hook in scripts/test-env.d/*.sh; do
  [ -f "$hook" ] && source "$hook"
done

# What ctest gives every test.
export QUILLO_SOURCE_DIR=$PWD QUILLO_BINARY_DIR=$PWD/build-tsan

# halt_on_error: the first report fails the test binary (exit code 66). The reports go to files of
# their own (the program's log set-up may take over standard error) and are printed here.
mkdir -p build-tsan/reports
rm -f build-tsan/reports/*
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$PWD/tests/sanitizers/tsan.supp log_path=$PWD/build-tsan/reports/report ${TSAN_OPTIONS:-}"
start=$(date +%s)
failed=()
for m in "${MODULES[@]}"; do
  echo "tsan: test_$m"
  if ! "build-tsan/tests/$m/test_$m" --gtest_filter="$FILTER" --gtest_brief=1; then failed+=("$m"); fi
done
echo "tsan: tests $(($(date +%s) - start)) s"
for report in build-tsan/reports/report*; do
  [ -f "$report" ] && cat "$report" >&2
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "tsan: failed or reported: ${failed[*]}" >&2
  exit 1
fi
echo "tsan: no report"
