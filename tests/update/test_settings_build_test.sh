#!/usr/bin/env bash
# The updater's test-only settings (the environment's endpoint, key and in-place install) are
# compiled in for Debug and RelWithDebInfo only, unless asked for, and never for a build meant for
# others: Release, MinSizeRel and None with them on stop the configure. A multi-config generator
# decides per configuration, and ON stops its configure when one of them is a build meant for others.
#   test_settings_build_test.sh <source folder>
# The rule's cases run on a project of the rule alone (tests/update/build_types); the program's
# own configure is run for Release fresh and after RelWithDebInfo in the same folder, compiling
# only the one object that holds the names and reading its strings.
set -euo pipefail
SRC=$(cd "$1" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
NAMES='QUILLOVOICE_UPDATER_(ENDPOINT|PUBKEY|IN_PLACE)'
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# ---- the rule: one configure of the small project per step, in one folder ------------------
RULE=$WORK/rule
# Configures with the given arguments; prints ON, OFF or "error: <message>".
decide() {
  local out
  if out=$(cmake -S "$SRC/tests/update/build_types" -B "$RULE" "$@" 2>&1); then
    sed -n 's/^-- updater test settings: //p' <<<"$out"
  else
    echo "error: $(tr '\n' ' ' <<<"$out" | grep -o 'QUILLO_UPDATER_TEST_SETTINGS[^.:]*' | head -1)"
  fi
}
expect() {
  local want=$1
  shift
  local got
  got=$(decide "$@")
  [[ $got == "$want"* ]] || fail "cmake $* gave \"$got\", expected \"$want\""
}
# A fresh folder per build type: the default follows the type; an empty one is no development build.
for row in Debug:ON RelWithDebInfo:ON Release:OFF MinSizeRel:OFF None:OFF release:OFF :OFF; do
  rm -rf "$RULE"
  expect "${row#*:}" -DCMAKE_BUILD_TYPE="${row%%:*}"
done
# One folder moved from type to type: the default is decided again each time.
rm -rf "$RULE"
expect ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
expect OFF -DCMAKE_BUILD_TYPE=Release
expect ON -DCMAKE_BUILD_TYPE=Debug
expect OFF -DCMAKE_BUILD_TYPE=None
# Asked for: ON where the tests run, a configure error for a build meant for others, and the
# choice is kept from one configure to the next.
expect ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLO_UPDATER_TEST_SETTINGS=ON
expect "error: QUILLO_UPDATER_TEST_SETTINGS=ON lets the environment replace" -DCMAKE_BUILD_TYPE=Release
expect "error: QUILLO_UPDATER_TEST_SETTINGS=ON" -DCMAKE_BUILD_TYPE=MinSizeRel
expect "error: QUILLO_UPDATER_TEST_SETTINGS=ON" -DCMAKE_BUILD_TYPE=None
expect ON -DCMAKE_BUILD_TYPE=
expect OFF -DCMAKE_BUILD_TYPE=Release -DQUILLO_UPDATER_TEST_SETTINGS=AUTO
expect OFF -DCMAKE_BUILD_TYPE=Debug -DQUILLO_UPDATER_TEST_SETTINGS=OFF
expect "error: QUILLO_UPDATER_TEST_SETTINGS is AUTO, ON or OFF" -DQUILLO_UPDATER_TEST_SETTINGS=maybe
# A folder configured with the former option holds its cached default ON: back to AUTO.
rm -rf "$RULE"
expect ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The entry with its help lines goes; the former option's entry takes its place.
awk '/^\/\// { help = help $0 "\n"; next }
     /^QUILLO_UPDATER_TEST_SETTINGS:/ { help = ""; next }
     { printf "%s", help; help = ""; print }' "$RULE/CMakeCache.txt" >"$RULE/cache.new"
printf "//Read the updater's endpoint and key from the environment (tests only)\nQUILLO_UPDATER_TEST_SETTINGS:BOOL=ON\n" >>"$RULE/cache.new"
mv "$RULE/cache.new" "$RULE/CMakeCache.txt"
grep -c '^QUILLO_UPDATER_TEST_SETTINGS:' "$RULE/CMakeCache.txt" | grep -qx 1 || fail "the former option's entry was not written"
expect OFF -DCMAKE_BUILD_TYPE=Release

# ---- a multi-config generator: decided per configuration, in a fresh folder per case --------
MULTI=$WORK/multi
# Configures the small project with Ninja Multi-Config; prints "Debug=1 Release=0 ..." in the
# order of CMAKE_CONFIGURATION_TYPES, or "error: <message>".
decide_per_config() {
  local out config line=""
  rm -rf "$MULTI"
  if ! out=$(cmake -S "$SRC/tests/update/build_types" -B "$MULTI" -G "Ninja Multi-Config" "$@" 2>&1); then
    echo "error: $(tr '\n' ' ' <<<"$out" | grep -o 'QUILLO_UPDATER_TEST_SETTINGS[^.:]*' | head -1)"
    return
  fi
  for config in $(sed -n 's/^CMAKE_CONFIGURATION_TYPES:[A-Z]*=//p' "$MULTI/CMakeCache.txt" | tr ';' ' '); do
    line+="$config=$(cat "$MULTI/settings-$config.txt") "
  done
  echo "${line% }"
}
expect_per_config() {
  local want=$1
  shift
  local got
  got=$(decide_per_config "$@")
  [[ $got == "$want"* ]] || fail "cmake -G \"Ninja Multi-Config\" $* gave \"$got\", expected \"$want\""
}
expect_per_config "Debug=1 Release=0 RelWithDebInfo=1"
expect_per_config "Debug=1 Release=0 MinSizeRel=0 RelWithDebInfo=1" \
  "-DCMAKE_CONFIGURATION_TYPES=Debug;Release;MinSizeRel;RelWithDebInfo"
expect_per_config "Debug=0 Release=0 RelWithDebInfo=0" -DQUILLO_UPDATER_TEST_SETTINGS=OFF
expect_per_config "error: QUILLO_UPDATER_TEST_SETTINGS=ON lets the environment replace" \
  -DQUILLO_UPDATER_TEST_SETTINGS=ON
expect_per_config "error: QUILLO_UPDATER_TEST_SETTINGS=ON" -DQUILLO_UPDATER_TEST_SETTINGS=ON \
  "-DCMAKE_CONFIGURATION_TYPES=Debug;minsizerel"
expect_per_config "Debug=1 RelWithDebInfo=1" -DQUILLO_UPDATER_TEST_SETTINGS=ON \
  "-DCMAKE_CONFIGURATION_TYPES=Debug;RelWithDebInfo"

# ---- the program: Release fresh, then from a RelWithDebInfo cache ---------------------------
# Only updater.cpp reads the names; every other source file leaves them alone.
others=$(grep -rlE "$NAMES" "$SRC/src" --include='*.cpp' | grep -v '/src/update/updater.cpp$' || true)
[[ -z $others ]] || fail "other source files read the names: $others"
BUILD=$WORK/program
# Compiles updater.cpp as the build would, alone; prints how many of the names its object holds.
names_in_object() {
  local command
  command=$(python3 - "$BUILD/compile_commands.json" <<'PY'
import json, sys
for entry in json.load(open(sys.argv[1])):
    if entry["file"].endswith("/src/update/updater.cpp"):
        print(entry["command"])
PY
)
  [[ -n $command ]] || { fail "no compile command for updater.cpp"; echo -1; return; }
  (cd "$BUILD" && eval "$command") >&2 || { fail "updater.cpp does not compile"; echo -1; return; }
  strings "$BUILD/src/update/CMakeFiles/quillo_update.dir/updater.cpp.o" | grep -cE "$NAMES" || true
}
configure_program() {
  cmake -S "$SRC" -B "$BUILD" -G Ninja "$@" >"$WORK/configure.log" 2>&1 || {
    cat "$WORK/configure.log" >&2
    fail "the program does not configure with $*"
  }
}
configure_program -DCMAKE_BUILD_TYPE=Release
n=$(names_in_object)
[[ $n == 0 ]] || fail "a fresh Release build holds $n of the names"
configure_program -DCMAKE_BUILD_TYPE=RelWithDebInfo
grep -q 'QUILLO_UPDATER_TEST_SETTINGS=1' "$BUILD/compile_commands.json" ||
  fail "a RelWithDebInfo build does not compile the test settings in"
configure_program -DCMAKE_BUILD_TYPE=Release
grep -q 'QUILLO_UPDATER_TEST_SETTINGS=1' "$BUILD/compile_commands.json" &&
  fail "a Release build after RelWithDebInfo still compiles the test settings in"
n=$(names_in_object)
[[ $n == 0 ]] || fail "a Release build after RelWithDebInfo holds $n of the names"

# Multi-config: the define in the Debug and RelWithDebInfo build rules, never in Release's.
MULTI_BUILD=$WORK/program-multi
if cmake -S "$SRC" -B "$MULTI_BUILD" -G "Ninja Multi-Config" >"$WORK/configure.log" 2>&1; then
  for config in Debug RelWithDebInfo; do
    grep -q 'QUILLO_UPDATER_TEST_SETTINGS=1' "$MULTI_BUILD/CMakeFiles/impl-$config.ninja" ||
      fail "a multi-config $config build does not compile the test settings in"
  done
  grep -q 'QUILLO_UPDATER_TEST_SETTINGS' "$MULTI_BUILD/CMakeFiles/impl-Release.ninja" &&
    fail "a multi-config Release build compiles the test settings in"
else
  cat "$WORK/configure.log" >&2
  fail "the program does not configure with Ninja Multi-Config"
fi
# Asked for under the default configurations, which hold Release: the configure stops.
if cmake -S "$SRC" -B "$MULTI_BUILD-on" -G "Ninja Multi-Config" -DQUILLO_UPDATER_TEST_SETTINGS=ON \
  >"$WORK/configure.log" 2>&1; then
  fail "the program configures with Ninja Multi-Config and QUILLO_UPDATER_TEST_SETTINGS=ON"
fi
tr -s '\n ' '  ' <"$WORK/configure.log" | grep -q "the Release configuration of CMAKE_CONFIGURATION_TYPES must not" ||
  fail "the multi-config configure with ON stops for another reason: $(tail -5 "$WORK/configure.log")"

[[ $failures == 0 ]] || exit 1
echo "updater test settings: every case as expected"
