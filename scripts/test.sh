#!/usr/bin/env bash
# Builds what is out of date and runs every test (ctest, in parallel). Non-zero exit on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

# The C++ layout is checked first: an unformatted file fails the run.
bash scripts/check-format.sh

if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
fi
cmake --build build --parallel "$(nproc)"

# Tests that need outside services get them from here (see scripts/test-env.d/).
for hook in scripts/test-env.d/*.sh; do
  [ -f "$hook" ] && source "$hook"
done

ctest --test-dir build --output-on-failure --parallel "$(nproc)" "$@"
