#!/usr/bin/env bash
# Runs every test of the project from a fresh clone.
#
# As root it first installs whatever Debian packages are missing. Then it
# checks the formatting of the sources, builds and runs the suite three times
# (Release with -Werror, ASan+UBSan, ThreadSanitizer; each in its own build
# folder under build/), with the C# and Python bindings' tests against the
# Release build and the MQTT bridge's against all three, runs every fuzz
# target briefly from its corpus, then the install phase (staging prefix and Debian packages), the Wireshark
# dissector, and finally the Windows phase under wine.
set -euo pipefail
cd "$(dirname "$0")/.."

log() { printf '\n== %s\n' "$*"; }

packages=(cmake ninja-build g++ make git binutils libgtest-dev libgmock-dev googletest
          libbenchmark-dev clang-format iproute2 procps libncurses-dev tmux
          libmosquitto-dev libtomlplusplus-dev nlohmann-json3-dev libssl-dev pkg-config mosquitto mosquitto-clients
          libprotobuf-c-dev protobuf-c-compiler)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -eq 0 ]; then
    log "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  else
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
fi

log "formatting"
mapfile -t sources < <(git ls-files -- '*.c' '*.h' '*.cpp' 2>/dev/null || find . -name '*.[ch]' -o -name '*.cpp')
clang-format --dry-run --Werror "${sources[@]}"
echo "${#sources[@]} files formatted"

cores=$(nproc)
build_jobs=$cores
# The tests mostly wait on timers and sockets, so many run at once.
test_jobs=$((cores * 4))
((test_jobs < 12)) && test_jobs=12
((test_jobs > 48)) && test_jobs=48

run_suite() {
  local name=$1; shift
  log "build $name"
  cmake -S . -B "build/$name" -G Ninja "$@" >/dev/null
  cmake --build "build/$name" -j "$build_jobs"
  log "test $name"
  (cd "build/$name" && ctest --output-on-failure -j "$test_jobs")
}

run_suite release -DCMAKE_BUILD_TYPE=Release -DLIM_WERROR=ON -DLIM_BUILD_BRIDGE=ON
log "dotnet" && bash scripts/test-dotnet.sh build/release
log "python" && bash scripts/test-python.sh build/release
log "bridge" && bash scripts/test-bridge.sh build/release
run_suite asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLIM_SANITIZE=address -DLIM_BUILD_BRIDGE=ON
log "bridge asan" && bash scripts/test-bridge.sh build/asan
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  run_suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLIM_SANITIZE=thread -DLIM_BUILD_BRIDGE=ON
log "bridge tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  bash scripts/test-bridge.sh build/tsan

log "fuzz"
bash scripts/test-fuzz.sh
log "install"
bash scripts/test-install.sh
log "dissector"
bash scripts/test-dissector.sh

if [ -f scripts/test-windows.sh ]; then
  log "windows"
  bash scripts/test-windows.sh
fi
log "all test phases passed"
