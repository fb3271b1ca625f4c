#!/usr/bin/env bash
# Writes PNG pictures of the companion's main states into screenshots/ (or
# $1): no key, the product page of each virtual-key preset, the features
# page, message boxes, the FIDO2 page and its dialogs, the touch prompt in
# each mode with its outcomes, and both views of the fingerprint page.
# Builds into build/ (or $BUILD_DIR) first.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
out="${1:-screenshots}"
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j"${JOBS:-2}" --target lumo_screenshots
export QT_QPA_PLATFORM=offscreen
"$build/tests/gui/lumo_screenshots" "$out"
