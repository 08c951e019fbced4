#!/usr/bin/env bash
# Installs the Debian packages Lumora builds, tests and runs with, only those missing.
# Safe to run again; needs root or sudo only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev libsimdjson-dev rapidjson-dev
  libsdl2-dev libcairo2-dev libfreetype-dev libharfbuzz-dev libstb-dev fonts-open-sans fonts-liberation2
  libx11-dev libxtst-dev libxdamage-dev xvfb xauth
  dpkg-dev file desktop-file-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
