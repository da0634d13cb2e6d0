#!/usr/bin/env bash
# Fails (exit 1) when a C++ file under src/, tests/, tools/, bench/ or fuzz/ differs from the layout in
# .clang-format, and lists the files. Fix them with: clang-format -i <file>...
set -euo pipefail
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-clang-format}
dirs=()
for d in src tests tools bench fuzz; do [ -d "$d" ] && dirs+=("$d"); done
bad=()
while IFS= read -r -d '' f; do
  if ! "$format" --dry-run --Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
done < <(find "${dirs[@]}" \( -name '*.cpp' -o -name '*.hpp' \) -print0)
if [ ${#bad[@]} -gt 0 ]; then
  echo "check-format: these files are not formatted (clang-format -i <file>):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "check-format: every C++ file is formatted"
