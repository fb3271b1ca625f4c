#!/usr/bin/env bash
# Writes PNG pictures of both programs' main states into screenshots/ (or
# $1). The companion: no key, the product page of each virtual-key preset,
# the features page, message boxes, the HOTP and TOTP pages and the
# add-account dialogs, the FIDO2 page and its dialogs, the touch prompt in
# each mode with its outcomes, both views of the fingerprint page, and the
# passkeys view (with credentials python-fido2 makes, when installed). The
# tool (tool-*.png): no key, a key shown, the PIN question, the answers of
# both buttons, a feature-report key's refusal, the access warning, the
# About box. The same pictures at a scale factor of 2 (QT_SCALE_FACTOR=2,
# as on a HiDPI screen) go into 2x/ beside them. Builds into build/ (or
# $BUILD_DIR) first. Runs on Qt's offscreen platform unless QT_QPA_PLATFORM
# says otherwise (e.g. xcb under xvfb-run).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
out="${1:-screenshots}"
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j"${JOBS:-2}" --target lumo_screenshots tool_screenshots
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
"$build/tests/gui/lumo_screenshots" "$out"
"$build/tests/toolgui/tool_screenshots" "$out"
QT_SCALE_FACTOR=2 "$build/tests/gui/lumo_screenshots" "$out/2x"
QT_SCALE_FACTOR=2 "$build/tests/toolgui/tool_screenshots" "$out/2x"
