#!/usr/bin/env bash
# Runs the whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer.
#   scripts/asan.sh [ctest arguments]
# Builds into build-asan/ (QUILLO_SANITIZE=ON, undefined behaviour not recoverable) with
# ASAN_BUILD_JOBS jobs (default 4), starts the test environment as scripts/test.sh does and runs
# ctest with ASAN_TEST_JOBS jobs (default 4). Any report (an error, undefined behaviour, a leak)
# fails its test. Leaks inside system libraries that no code of ours can free are suppressed in
# tests/sanitizers/lsan.supp, undefined behaviour inside them in tests/sanitizers/ubsan.supp, with
# the reason beside each entry.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_JOBS=${ASAN_BUILD_JOBS:-4}
TEST_JOBS=${ASAN_TEST_JOBS:-4}

build_start=$(date +%s)
if [ ! -f build-asan/build.ninja ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLO_SANITIZE=ON \
    -DCMAKE_C_FLAGS=-fno-sanitize-recover=undefined -DCMAKE_CXX_FLAGS=-fno-sanitize-recover=undefined
fi
cmake --build build-asan --parallel "$BUILD_JOBS"
echo "asan: build $(($(date +%s) - build_start)) s"

# Tests that need outside services get them from here (see scripts/test-env.d/).
for hook in scripts/test-env.d/*.sh; do
  [ -f "$hook" ] && source "$hook"
done

export ASAN_OPTIONS="detect_leaks=1 halt_on_error=1 abort_on_error=0 ${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp print_suppressions=0 ${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 suppressions=$PWD/tests/sanitizers/ubsan.supp ${UBSAN_OPTIONS:-}"
# The test programs that open the real sound system ask for the slow unwinder themselves (see
# tests/sanitizers/lsan.supp); every other one keeps the fast one, a fraction of the time an
# allocation.
start=$(date +%s)
status=0
ctest --test-dir build-asan --output-on-failure --parallel "$TEST_JOBS" "$@" || status=$?
echo "asan: tests $(($(date +%s) - start)) s"
exit "$status"
