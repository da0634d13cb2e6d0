#!/usr/bin/env bash
# Prints what a build cost, from its ninja log:
#   scripts/build-cost.sh [build folder] [count]     defaults: build, 10
# the total seconds of compiling (every .o and precompiled header), of linking and the rest, and
# the <count> heaviest compiled units. Each output counts once, with the duration of its last
# build. A duration is a job's wall time: with no more jobs than free cores that is its compiler
# CPU time; on a loaded machine it is more. Units that came from ccache cost next to nothing, so
# for the full cost build from an empty folder with CCACHE_DISABLE=1.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build}
count=${2:-10}
log=$dir/.ninja_log
if [ ! -f "$log" ]; then
  echo "build-cost: no ninja log at $log (build with the Ninja generator first)" >&2
  exit 1
fi

# Fields of a v5 log line: start ms, end ms, mtime, output, command hash.
awk -F'\t' -v count="$count" '
  /^#/ { next }
  NF >= 5 { ms[$4] = $2 - $1 }
  END {
    n = 0
    for (out in ms) {
      if (out ~ /\.(o|gch)$/) {
        compile += ms[out]
        units[++n] = out
      } else {
        other += ms[out]
      }
    }
    # Sort the compiled units by duration, heaviest first (insertion sort: a few hundred units).
    for (i = 2; i <= n; i++) {
      u = units[i]
      for (j = i - 1; j >= 1 && ms[units[j]] < ms[u]; j--) units[j + 1] = units[j]
      units[j + 1] = u
    }
    printf "compiling:  %8.1f s over %d units\n", compile / 1000, n
    printf "linking and other steps: %8.1f s\n", other / 1000
    printf "heaviest units:\n"
    for (i = 1; i <= n && i <= count; i++) printf "  %7.1f s  %s\n", ms[units[i]] / 1000, units[i]
  }
' "$log"
