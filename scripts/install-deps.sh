#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test, package
# and run. Needs root (or sudo). Safe to run again.
#
#   install-deps.sh          everything (scripts/test.sh)
#   install-deps.sh --demo   only what the demo builds and runs: the
#                            compilers, the libraries and Qt (scripts/demo.sh)
set -euo pipefail

demo_packages=(
  build-essential cmake ninja-build pkg-config
  libhidapi-dev libpcsclite-dev libssl-dev libcbor-dev
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libzxing-dev libfuse3-dev fuse3
)
packages=(
  "${demo_packages[@]}"
  pcscd pcsc-tools vsmartcard-vpcd
  python3-fido2 python3-pyscard
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  qrencode
  xvfb xauth x11-utils imagemagick fonts-dejavu-core
  clang libclang-rt-14-dev llvm
  # man pages, packages and their checks, the completions' tests
  scdoc groff-base mandoc man-db dpkg-dev lintian appstream desktop-file-utils
  zsh fish
)
if [ "${1:-}" = --demo ]; then packages=("${demo_packages[@]}"); fi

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
