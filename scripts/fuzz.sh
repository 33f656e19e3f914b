#!/usr/bin/env bash
# Builds the fuzzers with clang (libFuzzer, ASan+UBSan) and runs every target
# at once for SECONDS, each starting from its corpus in tests/fuzz/corpus/.
# A crash, a failed property or a leak fails the run; its input is left in
# BUILD_DIR/artifacts/. New inputs go to BUILD_DIR/corpus/TARGET, never into
# the repository (see docs/robustness.md for merging them in).
#   bash scripts/fuzz.sh [SECONDS] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${2:-build/fuzz}
targets=(ScanFuzz StreamFuzz DatagramFuzz AddressFuzz FrameTextFuzz)

need=()
for p in clang libclang-rt-14-dev cmake ninja-build; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if ((${#need[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "fuzz: missing packages: ${need[*]} (run as root to have them installed)" >&2
    exit 1
  fi
  apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}"
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLIM_BUILD_FUZZ=ON -DLIM_SANITIZE=address -DLIM_BUILD_TESTS=OFF -DLIM_BUILD_TOOLS=OFF \
  >/dev/null
# The whole configuration, not only the targets: the shared libraries are
# built with the fuzzers' coverage too, and must link so.
cmake --build "$build"

mkdir -p "$build/artifacts" "$build/logs"
pids=()
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target"
  # The streams are cut into pieces of at most a few KB by their receivers;
  # longer inputs only slow the search down.
  "$build/tests/fuzz/$target" "$build/corpus/$target" "tests/fuzz/corpus/$target" \
    -max_len=4096 -timeout=10 -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target-" >"$build/logs/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
total=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$target.log" | tail -1)
  runs=${runs:-0}
  total=$((total + runs))
  if ((status != 0)); then
    echo "fuzz: $target FAILED (exit $status) after $runs inputs; input and report:"
    ls "$build/artifacts/$target-"* 2>/dev/null || true
    grep -E '^(==[0-9]+==|SUMMARY|.*runtime error|    #[0-9]+ )' "$build/logs/$target.log" | head -30
    failed=1
  else
    echo "fuzz: $target $runs inputs in $seconds s, no failure"
  fi
done
echo "fuzz: $total inputs in all"
exit "$failed"
