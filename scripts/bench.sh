#!/usr/bin/env bash
# Installs what is needed, builds a release build (build-bench/, or $TAV_BENCH_BUILD) and runs the
# benchmarks: compile_bench, driver_bench, zwait_bench, interp_bench, panel_bench, render_bench,
# frame_burst_bench, song_bench, song_compile_bench, then synth_bench.
# Safe to run again at any time.
# Arguments:
#   --quick         fewer runs, in all of them
#   --no-program    skip compile_bench's timed runs of tav98
# Each runs even when one before it fails; the exit code is 1 when any fails.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${TAV_BENCH_BUILD:-build-bench}

driver_args=()
for a in "$@"; do
  [ "$a" = --quick ] && driver_args+=(--quick)
done

scripts/install-deps.sh
# All but driver_bench and render_bench use the tests' support code, so the tests are configured
# too; only the benchmarks and the programs they run are built.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTAV_TESTS=ON -DTAV_BENCH=ON -DTAV_SANITIZE=OFF -DTAV_FUZZ=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" \
  --target compile_bench driver_bench zwait_bench interp_bench panel_bench render_bench frame_burst_bench \
  song_bench song_compile_bench synth_bench
status=0
"$build"/compile_bench "$@" || status=1
echo
"$build"/driver_bench "${driver_args[@]}" || status=1
echo
"$build"/zwait_bench "${driver_args[@]}" || status=1
echo
"$build"/interp_bench "${driver_args[@]}" || status=1
echo
"$build"/panel_bench "${driver_args[@]}" || status=1
echo
"$build"/render_bench "${driver_args[@]}" || status=1
echo
"$build"/frame_burst_bench "${driver_args[@]}" || status=1
echo
"$build"/song_bench "${driver_args[@]}" || status=1
echo
"$build"/song_compile_bench "${driver_args[@]}" || status=1
echo
"$build"/synth_bench "${driver_args[@]}" || status=1
exit $status
