#!/usr/bin/env bash
# Installs what is needed, builds the programs and runs the demo scenario. Safe to run again.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)"

# The player needs a resident driver. Until the real one is built, hold-segment stands in for it
# in a private directory of its own.
driver_dir=$(mktemp -d)
trap 'rm -rf "$driver_dir"' EXIT
export PAVO2_DIR=$driver_dir/pavo2
build/hold-segment -- build/tav98 examples/demo || true
