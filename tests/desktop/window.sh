#!/usr/bin/env bash
# build/quillovoice on a display opens its main window, which shows the login view with the
# version: screenshots of the screen are read with tesseract until "v1.0.31" shows. Fails when no
# window appears in 10 s, when the window is blank, or when the version text stays "v--". The last
# screenshot stays in this test's build folder as desktop-window.png.
set -euo pipefail

binary_dir=${QUILLO_BINARY_DIR:?}
out_dir="$binary_dir/tests/desktop"
home=$(mktemp -d)
program=""
cleanup() {
  if [ -n "$program" ]; then
    kill -TERM "$program" 2>/dev/null || true
    wait "$program" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT
mkdir -p "$home"/{data,config,cache,run} && chmod 700 "$home/run"

# A home of its own (single instance), no outside services, the display from with-xvfb.sh.
HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  XDG_RUNTIME_DIR="$home/run" QUILLOVOICE_API_URL=http://127.0.0.1:9 \
  "$binary_dir/quillovoice" >"$out_dir/desktop-window.log" 2>&1 &
program=$!

seen=""
deadline=$((SECONDS + 60))
while [ $SECONDS -lt $deadline ]; do
  set +e
  "$out_dir/screen_grab" "Quillo Voice" 10 "$out_dir/desktop-window.png" "$home/ocr.png"
  grabbed=$?
  set -e
  case $grabbed in
    0) ;;
    2) echo "FAIL: no window \"Quillo Voice\" within 10 s"; exit 1 ;;
    3) seen="a blank window" ;;
    *) echo "FAIL: the screenshot failed"; exit 1 ;;
  esac
  if [ $grabbed -eq 0 ]; then
    # Only the characters a version text can hold: the page's font draws its final "1" close to
    # a "]" otherwise. Sparse text: the window holds a few words far apart. On one thread: its
    # threads spin for a minute and more against a busy machine's other work.
    text=$(OMP_THREAD_LIMIT=1 tesseract "$home/ocr.png" - --psm 11 -c tessedit_char_whitelist=v0123456789.- 2>/dev/null |
      tr -s ' \n' ' ')
    if grep -q 'v1\.0\.31' <<<"$text"; then
      echo "PASS: the window shows v1.0.31 (screenshot $out_dir/desktop-window.png)"
      exit 0
    fi
    if grep -qi 'v--' <<<"$text"; then seen="\"v--\""; else seen="no version text (read: $text)"; fi
  fi
  kill -0 "$program" 2>/dev/null || { echo "FAIL: quillovoice ended early"; cat "$out_dir/desktop-window.log"; exit 1; }
  sleep 1
done
echo "FAIL: the window never showed v1.0.31; last seen: $seen (screenshot $out_dir/desktop-window.png)"
exit 1
