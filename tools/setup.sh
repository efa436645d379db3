#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Orvell need.
# Safe to run again: it only calls apt-get when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache git pkg-config
  clang libclang-rt-14-dev
  nlohmann-json3-dev libssl-dev libsqlite3-dev libicu-dev libfmt-dev
  libboost1.81-dev libboost-url1.81-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsystemd-dev libseccomp-dev
  libvips-dev libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  libpoppler-cpp-dev libzip-dev libxml2-dev
  libexif-dev
  fonts-liberation2
  libical-dev
  libtesseract-dev tesseract-ocr-eng
  dbus-daemon
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
