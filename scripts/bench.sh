#!/usr/bin/env bash
# Builds and runs the benchmarks (not part of the test suite).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLIM_BUILD_BENCH=ON \
  -DLIM_BUILD_TESTS=OFF -DLIM_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" --target findframe_bench
"$build/bench/findframe_bench" --benchmark_min_time=0.5
