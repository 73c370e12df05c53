#!/usr/bin/env bash
# Installs every Debian package the build and the tests need (and the ones named as
# arguments: bench/setup.sh adds the benchmarks' own), then the page libraries.
# Safe to run again: apt skips what is there, vendor.sh skips a fresh vendor folder.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev
  nlohmann-json3-dev libbrotli-dev libre2-dev libcurl4-openssl-dev libsodium-dev
  libsecret-1-dev libarchive-dev libssl-dev libicu-dev libfontconfig-dev
  # a font the font-family tests copy into a configuration of their own
  fonts-dejavu-core
  libgtest-dev libgmock-dev
  # the install test validates the desktop entry
  desktop-file-utils
  xvfb xauth webkit2gtk-driver dbus-daemon dbus-x11 gnome-keyring libsecret-tools
  minisign imagemagick openbox python3 brotli openssl
  x11-utils xdotool python3-gi gir1.2-gtk-3.0 libglib2.0-bin
  # real language servers for the tests
  clangd python3-pylsp
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The machine's Node.js may come with its own npm; Debian's npm only where none is there.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ -x scripts/vendor.sh ]; then
  scripts/vendor.sh
fi
if [ -f package.json ] && [ ! -d node_modules ] ; then
  npm ci --silent --no-audit --no-fund 2>/dev/null || npm install --silent --no-audit --no-fund
fi
