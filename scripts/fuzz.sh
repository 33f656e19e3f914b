#!/usr/bin/env bash
# Builds the fuzzers of the two receive paths with clang and runs each for a
# while (not part of the test suite).
#   bash scripts/fuzz.sh [SECONDS_EACH] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${2:-build/fuzz}
need=()
for p in clang libclang-rt-14-dev cmake ninja-build; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if ((${#need[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "fuzz: missing packages: ${need[*]} (run as root to have them installed)" >&2
    exit 1
  fi
  apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}"
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLIM_BUILD_FUZZ=ON -DLIM_SANITIZE=address -DLIM_BUILD_TESTS=OFF -DLIM_BUILD_TOOLS=OFF \
  >/dev/null
cmake --build "$build" --target StreamFuzz DatagramFuzz
for target in StreamFuzz DatagramFuzz; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  echo "== $target for $seconds s"
  "$build/tests/fuzz/$target" "$corpus" -max_len=16384 -max_total_time="$seconds" \
    -print_final_stats=1 2>&1 | grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss|==|SUMMARY)' || true
done
