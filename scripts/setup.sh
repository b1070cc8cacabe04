#!/usr/bin/env bash
# Installs every Debian package that building and testing Zarp needs.
# Idempotent; runs as root (or through sudo when it is available).
set -euo pipefail

packages=(
  build-essential cmake ninja-build git pkg-config
  clang libclang-rt-14-dev lld
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  libidn2-dev libmimalloc-dev
  libzmq3-dev cppzmq-dev
  libcurl4-openssl-dev libsodium-dev libglib2.0-dev
  libsqlite3-dev libstemmer-dev libicu-dev
  python3 python3-zmq
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev
  xvfb xauth
  xdg-utils
  # The R sample analysis of docs/analyses.md, which a test runs.
  r-base-core r-cran-jsonlite
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# The downloaded archives are not needed once installed, and the build
# needs the room on a small disk.
$SUDO apt-get clean
