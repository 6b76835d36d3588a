#!/usr/bin/env bash
# Installs what is needed, builds and runs every test: once in a normal build (build/), a short
# fuzzing run, then once more under AddressSanitizer and UndefinedBehaviorSanitizer (build-san/).
# Safe to run again at any time.
#   FUZZ_SECONDS  seconds per fuzz target (default 10; 0 skips fuzzing)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)

scripts/install-deps.sh

echo "== normal build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

if [ "${FUZZ_SECONDS:-10}" != 0 ]; then
  echo "== fuzzing"
  FUZZ_SECONDS=${FUZZ_SECONDS:-10} scripts/fuzz.sh
fi

echo "== AddressSanitizer and UndefinedBehaviorSanitizer build"
cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAV_SANITIZE=ON -DTAV_BENCH=OFF >/dev/null
cmake --build build-san -j "$jobs"
ASAN_OPTIONS=abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-san --output-on-failure -j "$jobs"
