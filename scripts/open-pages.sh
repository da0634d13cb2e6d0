#!/usr/bin/env bash
# Opens the pages of a running build/quillovoice (started without a display) in Chromium. The
# program writes their address, with its bridge token, to "pages-address" in its private temporary
# folder; the token never reaches the log, the terminal or a command line: the browser is given a
# small page in that folder that forwards to the address (the program removes both at exit).
#   scripts/open-pages.sh                 the main window's page
#   scripts/open-pages.sh quillo-bar.html another page of the program, with the same token
# QUILLO_BROWSER names another browser than chromium. The browser keeps its profile in
# "quillo-pages-browser" of the user's cache folder.
set -euo pipefail

browser=${QUILLO_BROWSER:-chromium}
cache=${XDG_CACHE_HOME:-$HOME/.cache}
if [ ! -d "$cache" ]; then
  echo "open-pages: no folder $cache yet: start build/quillovoice (without a display) first" >&2
  exit 1
fi
file=$(find "$cache" -maxdepth 3 -path '*/tmp/pages-address' -type f 2>/dev/null | head -n 1 || true)
if [ -z "$file" ]; then
  echo "open-pages: no pages-address under $cache: is build/quillovoice running (without a display)?" >&2
  exit 1
fi
address=$(head -n 1 "$file")
if [ $# -gt 0 ]; then
  if ! [[ "$1" =~ ^[A-Za-z0-9._-]+\.html$ ]]; then
    echo "open-pages: not a page name: $1" >&2
    exit 2
  fi
  # Same origin and token, another page: http://127.0.0.1:<port>/<page>#quillo-token=...
  page_url=${address%%#*}
  address="${page_url%/*}/$1#${address#*#}"
fi
launcher="$(dirname "$file")/pages-open.html"
(
  umask 077
  printf '<!DOCTYPE html><meta charset="utf-8"><title>Quillo Voice</title><script>location.replace("%s")</script>\n' \
    "$address" > "$launcher"
)
# A browser profile of its own, in this user's cache folder where no other user can reach it.
profile="$cache/quillo-pages-browser"
mkdir -p -m 700 "$profile"
flags=(--user-data-dir="$profile" --no-first-run
  --disable-background-networking --disable-component-update --disable-sync)
# Chromium refuses to run as root with its sandbox on.
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
exec "$browser" "${flags[@]}" "file://$launcher"
