#!/usr/bin/env bash
# The fuzz phase of the test run: every fuzz target for a short, fixed time
# from its kept corpus (FUZZ_SECONDS, 20 by default), all at once. It needs
# clang and libFuzzer; as root they are installed, otherwise the phase is
# skipped with the reason.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  for p in clang libclang-rt-14-dev; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      echo "fuzz phase skipped: $p is not installed and only root may install it"
      exit 0
    fi
  done
fi
exec bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}" build/fuzz-check
