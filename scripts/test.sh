#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: once as built (then
# makes and checks the Debian packages of that build), once
# more under AddressSanitizer and UndefinedBehaviorSanitizer; the
# fingerprint tests, whose operations other threads watch and cancel while
# they run, under ThreadSanitizer; then every fuzzing harness for a few
# seconds on its seeds (scripts/fuzz.sh --short).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

export QT_QPA_PLATFORM=offscreen
jobs="$(nproc)"

# The demo builds in the same tree with the tests off: on again here.
bash scripts/build.sh build -DVIREO_BUILD_TESTS=ON -DVIREO_BUILD_BENCH=ON
(cd build && ctest --output-on-failure -j"$jobs")

# The Debian packages of that build, checked (lintian, the metadata, a test
# install into a scratch root).
bash scripts/package.sh --check build

if [ "${VIREO_SKIP_SANITIZERS:-0}" != "1" ]; then
  bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DVIREO_SANITIZE=ON -DVIREO_BUILD_BENCH=OFF
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  (cd build-asan && ctest --output-on-failure -j"$jobs")
fi

if [ "${VIREO_SKIP_SANITIZERS:-0}" != "1" ] && [ "${VIREO_SKIP_TSAN:-0}" != "1" ]; then
  cmake -S . -B build-tsan -G Ninja -DVIREO_BUILD_GUI=OFF -DVIREO_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
  cmake --build build-tsan -j"$jobs" --target test_fingerprint
  TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/scripts/tsan.supp" ./build-tsan/tests/test_fingerprint
fi

if [ "${VIREO_SKIP_FUZZ:-0}" != "1" ]; then
  bash scripts/fuzz.sh --short
fi
