#!/usr/bin/env bash
# Fuzzes the readers of outside input with libFuzzer (address and undefined-behaviour checks).
#   scripts/fuzz.sh [target] [seconds]    every target (default) or one, 60 s each (default)
# Needs clang-19 and libclang-rt-19-dev (scripts/setup.sh --fuzz installs them). Builds into
# build-fuzz/; each target starts from its seed corpus in fuzz/corpus/<target>/ and keeps what
# it finds in build-fuzz/corpus/<target>/. A finding is saved as build-fuzz/findings/<target>-*
# and fails the run; copy it into fuzz/corpus/<target>/ once fixed, so it stays a test.
set -euo pipefail
cd "$(dirname "$0")/.."

TARGET=${1:-all}
SECONDS_PER_TARGET=${2:-60}
JOBS=${FUZZ_BUILD_JOBS:-3}
# Inputs up to 1 MiB, so that the deep seeds (100,000 levels) and mutations of them are tried.
MAX_LEN=${FUZZ_MAX_LEN:-1048576}

for tool in clang-19 clang++-19; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool is missing; run scripts/setup.sh --fuzz" >&2; exit 1; }
done

if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLO_FUZZ=ON
fi

targets=()
if [ "$TARGET" = all ]; then
  for src in fuzz/*_fuzz.cpp; do
    name=$(basename "$src" _fuzz.cpp)
    targets+=("$name")
  done
else
  targets=("$TARGET")
fi

build_targets=()
for name in "${targets[@]}"; do build_targets+=("fuzz_$name"); done
cmake --build build-fuzz --parallel "$JOBS" --target "${build_targets[@]}"

mkdir -p build-fuzz/findings
failed=()
for name in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  echo "fuzz: $name for ${SECONDS_PER_TARGET}s"
  if ! build-fuzz/fuzz/fuzz_"$name" "$corpus" "fuzz/corpus/$name" -max_total_time="$SECONDS_PER_TARGET" -max_len="$MAX_LEN" \
      -artifact_prefix="build-fuzz/findings/$name-" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
      2> "build-fuzz/fuzz_$name.log"; then
    failed+=("$name")
  fi
  grep -E "^stat::number_of_executed_units|^stat::new_units_added" "build-fuzz/fuzz_$name.log" | sed "s/^/fuzz: $name /"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]} (see build-fuzz/findings and build-fuzz/fuzz_<target>.log)" >&2
  exit 1
fi
echo "fuzz: no findings"
