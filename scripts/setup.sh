#!/usr/bin/env bash
# Installs every package the build and the tests need, then configures and builds into build/.
# Safe to run again: apt is skipped when everything is present, the build is incremental.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates openssl clang-format
  libboost1.81-dev libboost-url1.81-dev libssl-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libicu-dev portaudio19-dev libsecret-1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  pulseaudio pulseaudio-utils libasound2-plugins espeak-ng sox pocketsphinx pocketsphinx-en-us
  dbus gnome-keyring
  chromium
  libwebkit2gtk-4.1-dev xvfb tesseract-ocr tesseract-ocr-eng
  libx11-dev libxrandr-dev gsettings-desktop-schemas openbox xcompmgr xdotool desktop-file-utils
  minisign
  libxi-dev libxtst-dev libxfixes-dev xclip xterm mousepad xfce4-terminal
  at-spi2-core libatspi2.0-dev libgtk-3-dev
)

# --fuzz also installs what scripts/fuzz.sh needs: clang-19 and its libFuzzer and sanitizers.
if [ "${1:-}" = "--fuzz" ]; then
  PACKAGES+=(clang-19 libclang-rt-19-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The page tests' browser driver and the pages' font, both pinned in tests/pages/package-lock.json;
# the font is copied into desktop-ui/fonts/ (not kept in the repository).
npm ci --prefix tests/pages --no-audit --no-fund
mkdir -p desktop-ui/fonts
cp tests/pages/node_modules/@fontsource-variable/outfit/files/outfit-latin-wght-normal.woff2 \
  desktop-ui/fonts/Outfit-Variable.woff2

BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE"
fi
cmake --build build --parallel "$(nproc)"

# The benchmark's recordings are spoken from the corpus here (they are not in the repository).
build/corpus-wavs

echo "setup: built build/quillovoice and build/benchmark"
