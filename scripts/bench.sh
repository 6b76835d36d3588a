#!/usr/bin/env bash
# Installs what is needed, builds a release build (build-bench/) and runs the benchmarks. Safe to
# run again at any time. Arguments go to compile_bench:
#   --quick         fewer runs
#   --no-program    skip the timed runs of tav98 under hold-segment
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/install-deps.sh
# The benchmark uses the tests' fakes and hold-segment, so the tests are configured too; only
# the benchmark and the programs it runs are built.
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTAV_TESTS=ON -DTAV_BENCH=ON -DTAV_SANITIZE=OFF -DTAV_FUZZ=OFF >/dev/null
cmake --build build-bench -j "$(nproc 2>/dev/null || echo 2)" --target compile_bench
build-bench/compile_bench "$@"
