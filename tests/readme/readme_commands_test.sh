#!/usr/bin/env bash
# Runs what README.md tells a user to run, so that a moved program, a renamed script or a changed
# flag fails here rather than in a user's hands. Every build/, scripts/ and tools/ path that the
# README names (on its indented command lines or in backticks) must exist; each program is run
# the way the README runs it, briefly: servers until they announce themselves, then SIGTERM.
# Scripts without a short mode are only parsed.
#   readme_commands_test.sh <source folder> <build folder>
set -euo pipefail

src=$(cd "$1" && pwd)
bin=$(cd "$2" && pwd)
readme="$src/README.md"
work=$(mktemp -d)
pids=()

cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "readme: $*" >&2
  exit 1
}

# Waits up to 30 s for a line of `file` that matches the extended regular expression `pattern`.
wait_for_line() {
  local file=$1 pattern=$2 waited=0
  while ! grep -qE -- "$pattern" "$file" 2>/dev/null; do
    [ "$waited" -lt 300 ] || return 1
    sleep 0.1
    waited=$((waited + 1))
  done
}

# Sends SIGTERM to `pid` and expects a clean exit within 30 s.
stop_cleanly() {
  local pid=$1 name=$2 status=0
  kill -TERM "$pid"
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "$name ended with status $status after SIGTERM"
}

# --- The paths the README names ------------------------------------------------------------
mapfile -t named < <(
  {
    grep -E '^    ' "$readme" | grep -oE '(^|[[:space:]=(])(build|scripts|tools)/[A-Za-z0-9_.-]+' | sed -E 's/^[[:space:]=(]//'
    grep -oE '`(build|scripts|tools)/[A-Za-z0-9_.-]+' "$readme" | tr -d '`'
  } | sort -u
)
[ "${#named[@]}" -gt 0 ] || fail "no build/, scripts/ or tools/ path found in $readme"

programs=()
for path in "${named[@]}"; do
  case "$path" in
    build/*)
      [ -x "$bin/${path#build/}" ] || fail "$path is not in the build folder"
      programs+=("${path#build/}")
      ;;
    scripts/*.sh | tools/*.sh)
      [ -f "$src/$path" ] || fail "$path does not exist"
      bash -n "$src/$path" || fail "$path does not parse"
      ;;
    *)
      [ -e "$src/$path" ] || fail "$path does not exist"
      ;;
  esac
done

# The program runs as a user's first start would, in a home of its own (single instance).
home="$work/home"
mkdir -p "$home"
as_user=(env -u DISPLAY -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_CONFIG_HOME -u XDG_RUNTIME_DIR HOME="$home")
log_file="$home/.local/share/com.quillo.voice/logs/Quillo Voice.log"

checked=()

# --- dev-services and the program against it, its pages and the commands handed to it -------
"$bin/dev-services" >"$work/services.out" 2>&1 &
services=$!
pids+=("$services")
wait_for_line "$work/services.out" '^web service: +http://127\.0\.0\.1:[0-9]+' || fail "dev-services printed no web service"
api_url=$(sed -nE 's/^web service: +(http[^ ]+).*/\1/p' "$work/services.out" | head -n 1)
checked+=(dev-services)

"${as_user[@]}" QUILLOVOICE_API_URL="$api_url" "$bin/quillovoice" >"$work/program.out" 2>&1 &
program=$!
pids+=("$program")
wait_for_line "$log_file" 'Quillo v[0-9.]+ starting' || fail "quillovoice logged no start"
wait_for_line "$work/program.out" 'Pages served on' || fail "quillovoice served no pages"
checked+=(quillovoice)

# The README's page openers, with a browser that only starts and ends.
while read -r line; do
  args=${line#scripts/open-pages.sh}
  args=${args%%#*}
  # shellcheck disable=SC2086 # the README's words, split as the shell splits them
  "${as_user[@]}" QUILLO_BROWSER=true bash "$src/scripts/open-pages.sh" $args || fail "'$line' failed"
done < <(grep -E '^    scripts/open-pages\.sh' "$readme" | sed -E 's/^ +//')

# The README's --invoke lines, run as written against the running program; each prints "done"
# (status 0) or the error (status 1), and is answered in its log the same way (without a
# microphone here, the dictation's start fails).
invokes=0
while read -r line; do
  command=$(sed -nE 's/.*--invoke ([a-z_]+).*/\1/p' <<<"$line")
  status=0
  printed=$("${as_user[@]}" bash -c "${line/build\//$bin/}" 2>&1) || status=$?
  case "$status:$printed" in
    0:done | 1:"--invoke $command failed: "*) ;;
    *) fail "'$line' ended with status $status, printing: $printed" ;;
  esac
  wait_for_line "$log_file" "--invoke $command(: done| failed: )" || fail "'$line' got no answer in the log"
  ! grep -qF -- "--invoke $command failed: Command $command not found" "$log_file" || fail "'$line': no such command"
  invokes=$((invokes + 1))
done < <(grep -E '^    build/quillovoice --invoke ' "$readme" | sed -E 's/^ +//; s/ +#.*$//')
[ "$invokes" -gt 0 ] || fail "no --invoke line found in the README"

stop_cleanly "$program" quillovoice
stop_cleanly "$services" dev-services

# --- The benchmark against dev-services in benchmark mode -----------------------------------
JWT_SECRET=dev "$bin/dev-services" --benchmark >"$work/benchmark-services.out" 2>&1 &
services=$!
pids+=("$services")
wait_for_line "$work/benchmark-services.out" '^BENCHMARK_API_URL=http://' || fail "dev-services --benchmark printed no URL"
benchmark_url=$(sed -n 's/^BENCHMARK_API_URL=//p' "$work/benchmark-services.out" | head -n 1)
# One case, and no --json: the README's run writes its results into the source tree.
first_case=$(sed -nE 's/^ *"id": *"([^"]+)".*/\1/p' "$src/test-formatting/corpus.json" | head -n 1)
if [ -f "$src/test-formatting/recordings/$first_case.wav" ]; then
  BENCHMARK_API_URL="$benchmark_url" JWT_SECRET=dev BENCHMARK_USER_ID=dev BENCHMARK_USER_EMAIL=dev@example.com \
    "$bin/benchmark" --ids "$first_case" >"$work/benchmark.out" 2>&1 || {
    cat "$work/benchmark.out" >&2
    fail "benchmark failed on case $first_case"
  }
else
  echo "readme: no recording of $first_case (scripts/setup.sh runs build/corpus-wavs): benchmark not run"
fi
stop_cleanly "$services" "dev-services --benchmark"
checked+=(benchmark)

# --- corpus-wavs on a one-case copy of the corpus --------------------------------------------
mkdir -p "$work/corpus/test-formatting"
python3 - "$src/test-formatting/corpus.json" "$work/corpus/test-formatting/corpus.json" <<'PY'
import json, sys
with open(sys.argv[1]) as f:
    cases = json.load(f)
with open(sys.argv[2], "w") as f:
    json.dump(cases[:1], f)
PY
"$bin/corpus-wavs" "$work/corpus" >"$work/corpus-wavs.out" 2>&1 || {
  cat "$work/corpus-wavs.out" >&2
  fail "corpus-wavs failed"
}
[ -s "$work/corpus/test-formatting/recordings/$first_case.wav" ] || fail "corpus-wavs wrote no $first_case.wav"
checked+=(corpus-wavs)

# --- The micro benchmarks: each lists its benchmarks -------------------------------------------
for program in "${programs[@]}"; do
  case "$program" in
    bench_*)
      "$bin/$program" --benchmark_list_tests >/dev/null || fail "build/$program does not run"
      checked+=("$program")
      ;;
  esac
done

# A program the README names and this test does not run is a command that can drift.
for program in "${programs[@]}"; do
  [[ " ${checked[*]} " == *" $program "* ]] || fail "build/$program is named in the README but not run here"
done
echo "readme: ${#named[@]} paths exist; ran ${checked[*]}"
