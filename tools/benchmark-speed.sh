#!/usr/bin/env bash
# Runs the benchmark on the shipped corpus against the loopback doubles with 8 and with 50 cases
# in parallel, and prints the corpus's audio seconds, each run's wall time and its ratio to the
# audio (times real time). Needs a built tree (scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

audio=$(python3 - <<'PY'
import glob, struct
total = 0.0
for path in glob.glob("test-formatting/recordings/*.wav"):
    with open(path, "rb") as f:
        head = f.read(44)
    rate = struct.unpack("<I", head[24:28])[0]
    block = struct.unpack("<H", head[32:34])[0]
    size = struct.unpack("<I", head[40:44])[0]
    total += size / (rate * block)
print(f"{total:.1f}")
PY
)

export JWT_SECRET=speed-check BENCHMARK_USER_ID=speed BENCHMARK_USER_EMAIL=speed@example.com
build/dev-services --benchmark > /tmp/benchmark-speed-services.$$ &
services=$!
trap 'kill "$services"' EXIT
for _ in $(seq 50); do
  grep -q BENCHMARK_API_URL /tmp/benchmark-speed-services.$$ 2>/dev/null && break
  sleep 0.1
done
export BENCHMARK_API_URL=$(sed -n 's/^BENCHMARK_API_URL=//p' /tmp/benchmark-speed-services.$$)
rm -f /tmp/benchmark-speed-services.$$

echo "audio: ${audio} s"
for parallel in 8 50; do
  start=$(date +%s.%N)
  build/benchmark --parallel "$parallel" 2>/dev/null
  end=$(date +%s.%N)
  python3 -c "w = $end - $start; print(f'--parallel $parallel: {w:.2f} s wall, {$audio / w:.1f}x real time')"
done
