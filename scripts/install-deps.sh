#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Needs root (or sudo). Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libhidapi-dev libpcsclite-dev pcscd pcsc-tools vsmartcard-vpcd
  libssl-dev libcbor-dev libfuse3-dev fuse3
  python3-fido2 python3-pyscard
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev
  libzxing-dev qrencode
  xvfb xauth x11-utils imagemagick fonts-dejavu-core
  clang libclang-rt-14-dev llvm
  python3-fido2
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
