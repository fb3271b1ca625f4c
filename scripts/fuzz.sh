#!/usr/bin/env bash
# Builds and runs the libFuzzer harnesses of fuzz/ (one binary per file).
#
#   scripts/fuzz.sh --short           every harness FUZZ_SECONDS (default 5) on its
#                                     seed corpus; fails on the first crash (CI)
#   scripts/fuzz.sh --long [RUNS]     every harness RUNS executions (default 10000000)
#                                     on a working corpus grown from the seeds, then
#                                     line coverage per parsing file (a separate
#                                     coverage build, llvm-cov)
#   scripts/fuzz.sh --coverage        only the coverage report of the working corpora
#   scripts/fuzz.sh --record-seeds    records the seed corpora (fuzz/corpus) from the
#                                     virtual key, through the normal build in build/
#
# Environment: FUZZ_JOBS harnesses at once in --long (default 1), FUZZ_ONLY a
# space-separated list of harness names to run (the coverage report always
# counts all of them), FUZZ_NICE (default 10). Build directories:
# build-fuzz (sanitizers), build-fuzz-cov (coverage); working corpora and
# crash files under build-fuzz/work.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

mode="${1:---short}"
runs="${2:-10000000}"
nice_level="${FUZZ_NICE:-10}"
seconds="${FUZZ_SECONDS:-5}"
jobs="${FUZZ_JOBS:-1}"

# Inputs longer than any reply sequence a harness needs are not tried.
max_len() {
  case "$1" in
    ctap_replies) echo 4608 ;;
    operations | ctaphid_exchange | feature_exchange | account_records) echo 16384 ;;
    *) echo 1024 ;;
  esac
}
# No single allocation may exceed this: a reply of a few kilobytes never
# needs a megabyte.
malloc_limit_mb=1
# The files whose lines the coverage goal counts: everything that reads what
# a key, a path or a text sends.
parsers=(
  ctap/CborBounds.cpp ctap/CtapCbor.cpp ctap/AuthenticatorInfo.cpp ctap/ClientPin.cpp
  ctap/AuthenticatorConfig.cpp ctap/PinProtocol.cpp ctap/CredentialManagement.cpp
  mgmt/Identity.cpp mgmt/LegacyFingerprint.cpp mgmt/VendorCommand.cpp mgmt/HotpSlot.cpp
  mgmt/AccountRecord.cpp mgmt/AccountStore.cpp support/OtpAuthUri.cpp
  device/DevInfo.cpp
  transport/CtaphidExchange.cpp transport/FeatureExchange.cpp transport/FreshChannel.cpp
  transport/KeySession.cpp transport/DevicePath.cpp transport/DumpPolicy.cpp
  tinycrypto/Base32.cpp
)

harnesses() {
  if [ -n "${FUZZ_ONLY:-}" ]; then
    echo "$FUZZ_ONLY"
  else
    for f in fuzz/*.cpp; do basename "$f" .cpp; done
  fi
}

configure_and_build() {  # dir, extra cmake options...
  local dir="$1"
  shift
  if [ ! -f "$dir/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DVIREO_FUZZ=ON -DVIREO_BUILD_GUI=OFF \
      -DVIREO_BUILD_TESTS=OFF -DVIREO_BUILD_BENCH=OFF "$@" >/dev/null
  fi
  local targets=()
  for h in $(harnesses); do targets+=("fuzz_$h"); done
  nice -n "$nice_level" cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"
}

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_short() {
  configure_and_build build-fuzz
  local failed=0
  for h in $(harnesses); do
    local scratch
    scratch="$(mktemp -d)"
    echo "fuzz: $h, ${seconds} s"
    # New inputs go to the scratch directory; the seeds stay as they are.
    if ! nice -n "$nice_level" "build-fuzz/fuzz/fuzz_$h" -max_total_time="$seconds" -max_len="$(max_len "$h")" \
      -malloc_limit_mb="$malloc_limit_mb" -rss_limit_mb=1024 -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$scratch/" "$scratch" "fuzz/corpus/$h" >"$scratch/log" 2>&1; then
      echo "fuzz: $h FAILED"
      tail -n 40 "$scratch/log"
      ls "$scratch"/crash-* "$scratch"/leak-* "$scratch"/oom-* "$scratch"/timeout-* 2>/dev/null || true
      failed=1
    else
      grep -E "stat::number_of_executed_units" "$scratch/log" || true
    fi
    rm -rf "$scratch"
  done
  return "$failed"
}

run_long_one() {  # harness
  local h="$1"
  local work="build-fuzz/work/$h"
  mkdir -p "$work/corpus" "$work/crashes"
  local status=0
  nice -n "$nice_level" "build-fuzz/fuzz/fuzz_$h" -runs="$runs" -max_len="$(max_len "$h")" \
    -malloc_limit_mb="$malloc_limit_mb" -rss_limit_mb=1024 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/crashes/" "$work/corpus" "fuzz/corpus/$h" >"$work/log" 2>&1 || status=$?
  local executed crashes
  executed="$(grep -oE "stat::number_of_executed_units: [0-9]+" "$work/log" | awk '{print $2}' | tail -n1)"
  crashes="$(find "$work/crashes" -type f | wc -l)"
  echo "fuzz: $h: ${executed:-?} runs, exit $status, $crashes crash files, corpus $(find "$work/corpus" -type f | wc -l)"
  return "$status"
}

run_long() {
  configure_and_build build-fuzz
  local status=0
  local pids=()
  for h in $(harnesses); do
    run_long_one "$h" &
    pids+=("$!")
    if [ "${#pids[@]}" -ge "$jobs" ]; then
      wait "${pids[0]}" || status=1
      pids=("${pids[@]:1}")
    fi
  done
  for p in "${pids[@]}"; do wait "$p" || status=1; done
  run_coverage
  return "$status"
}

tool() {  # name: the unversioned tool, or clang 14's
  command -v "$1" || command -v "$1-14"
}

run_coverage() {
  # The figures are per file over every harness: a file that several
  # harnesses read would show a part of its lines otherwise.
  local FUZZ_ONLY=""
  configure_and_build build-fuzz-cov -DVIREO_FUZZ_COVERAGE=ON
  local profiles="build-fuzz-cov/profiles"
  rm -rf "$profiles"
  mkdir -p "$profiles"
  local objects=()
  for h in $(harnesses); do
    local corpora=("fuzz/corpus/$h")
    [ -d "build-fuzz/work/$h/corpus" ] && corpora+=("build-fuzz/work/$h/corpus")
    # -runs=0 only runs the corpus once.
    LLVM_PROFILE_FILE="$profiles/$h.profraw" nice -n "$nice_level" "build-fuzz-cov/fuzz/fuzz_$h" -runs=0 \
      -max_len="$(max_len "$h")" "${corpora[@]}" >/dev/null 2>&1 || true
    objects+=(-object "build-fuzz-cov/fuzz/fuzz_$h")
  done
  "$(tool llvm-profdata)" merge -sparse "$profiles"/*.profraw -o "$profiles/all.profdata"
  local files=()
  for f in "${parsers[@]}"; do files+=("$root/$f"); done
  echo "Line coverage of the parsing code (all harnesses; seed and working corpora):"
  # Columns of llvm-cov report: name, regions (3), functions (3), lines (3), branches (3).
  "$(tool llvm-cov)" report -instr-profile="$profiles/all.profdata" "${objects[@]:1}" "${files[@]}" |
    awk -v root="$root/" '
      NR == 1 { printf "%-34s %7s %7s %8s\n", "file", "lines", "missed", "cover"; next }
      /^-+$/ || NF < 13 { next }
      { name = $1; sub(root, "", name)
        cover = $(NF-3); value = cover; sub("%", "", value)
        printf "%-34s %7s %7s %8s%s\n", name, $(NF-5), $(NF-4), cover, (name != "TOTAL" && value + 0 < 95) ? "  below 95 %" : "" }'
}

record_seeds() {
  if [ ! -f build/build.ninja ]; then cmake -S . -B build -G Ninja >/dev/null; fi
  nice -n "$nice_level" cmake --build build -j"$(nproc)" --target test_fuzzing
  local fresh
  fresh="$(mktemp -d)"
  VIREO_FUZZ_SEED_DIR="$fresh" build/tests/test_fuzzing --gtest_filter='FuzzSeeds.*'
  for dir in "$fresh"/*; do
    local h
    h="$(basename "$dir")"
    mkdir -p "fuzz/corpus/$h"
    cp "$dir"/* "fuzz/corpus/$h/"
  done
  rm -rf "$fresh"
  echo "fuzz: seeds recorded into fuzz/corpus"
}

case "$mode" in
  --short) run_short ;;
  --long) run_long ;;
  --coverage) run_coverage ;;
  --record-seeds) record_seeds ;;
  *) sed -n '2,18p' "$0"; exit 2 ;;
esac
