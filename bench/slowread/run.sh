#!/usr/bin/env bash
# The slow-reader benchmark: one host process opens SLOW devices that read
# slowly (RATE bytes/s each, in gulps of GULP ms) and IDLE devices that only
# answer keep-alives, all served by Linux processes on 127.0.0.1, and keeps a
# few frames waiting for every slow device. Four hosts, one after the other
# against the same devices: the Linux build of the library, plain sockets on
# Linux, the 32-bit DLL under wine, plain sockets in a wine process. For
# each: the frames the slow devices took per second in the window, how long
# a device that wanted bytes found its socket empty (the host's time to
# write into room it had), and the time GearlinkDestory took.
#
#   bash bench/slowread/run.sh BUILD_DIR [--quick] [--devices N] [--slow N]
#        [--gulp MS[,MS...]] [--runs N] [--only linux|wine] [--dll Gearlink.dll]
#
# BUILD_DIR is the native bench build (it holds slowread_farm and
# slowread_host); the cross build and the wine prefix go below it, as
# bench/wine/run.sh makes them. --devices is the whole count (default
# 10 000), --slow how many of them read slowly (default 1000); --gulp the
# gulp lengths to run (default 64, one 64 KiB frame's time at 1 MiB/s: a
# steady reader; and 3000, which empties the buffers); --runs repeats each;
# --only runs the rows of one platform; --dll has the wine rows load that
# Gearlink.dll (another build, to compare with) instead of this one's.
# Without the i686 cross compiler or wine the wine rows are left out.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
shift
devices=10000
slow=1000
gulps=64,3000
runs=1
only=""
dll=""
warm=4
window=12
rate=1048576
size=65536
keep=4
while (($#)); do
  case "$1" in
    --quick) warm=3; window=6 ;;
    --devices) devices=${2%%,*}; shift ;;
    --slow) slow=$2; shift ;;
    --gulp) gulps=$2; shift ;;
    --runs) runs=$2; shift ;;
    --only) only=$2; shift ;;
    --dll) dll=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift ;;
  esac
  shift
done
((slow <= devices)) || slow=$devices
idle=$((devices - slow))
seconds=$((warm + window + 4))

wine_ok=yes
if ! command -v i686-w64-mingw32-g++-posix >/dev/null || ! command -v wine >/dev/null; then
  echo "slowread: the wine rows are left out: the i686 cross compiler or wine is missing (bash scripts/test-windows.sh installs them)"
  wine_ok=no
fi
if [[ $wine_ok == yes ]]; then
  cross=$build/wine-i686
  cmake -S "$repo" -B "$cross" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-mingw-i686.cmake" \
    -DLIM_BUILD_BENCH=ON -DLIM_BUILD_TESTS=OFF -DLIM_BUILD_TOOLS=OFF >/dev/null
  cmake --build "$cross" --target SlowReadHost >/dev/null
  cp "${dll:-$cross/gearlink/Gearlink.dll}" "$cross/bench/wine/Gearlink.dll"
  export WINEPREFIX=$build/wineprefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  mkdir -p "$WINEPREFIX"
  wineserver -p </dev/null >/dev/null 2>&1 || true
  timeout 300 wine cmd /c exit </dev/null >/dev/null 2>&1 || true
  trap 'wineserver -k 2>/dev/null || true' EXIT
fi
winpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }

# run GULP WHERE [--floor]: the farm's line, then the host's (WHERE: linux
# or wine), on one line.
run() {
  local gulp=$1 where=$2 ports=$build/slowread-ports.txt fifo=$build/slowread.fifo
  shift 2
  rm -f "$ports" "$fifo"
  mkfifo "$fifo"
  "$build/bench/slowread_farm" "$slow" "$idle" "$ports" "$rate" "$gulp" "$warm" "$window" \
    <"$fifo" >"$build/slowread-farm.txt" &
  local farm=$!
  exec 3>"$fifo"
  for _ in $(seq 600); do
    [[ -s $ports && $(wc -l <"$ports") -ge $devices ]] && break
    sleep 0.1
  done
  local host
  if [[ $where == wine ]]; then
    host=$(timeout $((seconds + 240)) wine "$cross/bench/wine/SlowReadHost.exe" \
      --ports "$(winpath "$ports")" --slow "$slow" --seconds "$seconds" --keep "$keep" \
      --size "$size" "$@" </dev/null 2>/dev/null | tr -d '\r' | grep -E '^[0-9]' | tail -n 1) || true
  else
    host=$(timeout $((seconds + 240)) "$build/bench/slowread_host" --ports "$ports" \
      --slow "$slow" --seconds "$seconds" --keep "$keep" --size "$size" "$@" </dev/null \
      2>/dev/null | grep -E '^[0-9]' | tail -n 1) || true
  fi
  exec 3>&-
  wait "$farm" 2>/dev/null || true
  rm -f "$fifo"
  echo "$(tail -n 1 "$build/slowread-farm.txt") ${host:-- - - - - - -}"
}

ideal=$(awk -v s="$slow" -v r="$rate" -v z="$size" 'BEGIN { printf "%.0f", s * r / z }')
echo
echo "Slow readers: $slow devices taking $size-byte frames at $rate bytes/s each, beside $idle idle, one host process; $keep frames kept waiting per slow device; ${window} s window after ${warm} s (the readers' pace allows $ideal frames/s in all)"
echo
echo "| gulp ms | host | frames/s | MiB/s | stalls | stall p50 ms | stall p99 ms | stall max ms | buffered KiB | reconnections seen by the slow devices | resets for silence / failed writes / reconnections of all devices | opened | connected s | destroy s |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
for gulp in ${gulps//,/ }; do
  for ((k = 0; k < runs; k++)); do
    hosts=()
    [[ $only == wine ]] || hosts+=("linux Gearlink (Linux)" "linux --floor plain sockets (Linux)")
    [[ $wine_ok == yes && $only != linux ]] && hosts+=("wine Gearlink (wine)" "wine --floor plain sockets (wine)")
    for h in "${hosts[@]}"; do
      read -r where flag label <<<"$h"
      [[ $flag == --floor ]] || { label="$flag $label"; flag=""; }
      read -r frames bytes ws stalls p50 p99 max buffered gulpsN connectedN reconn \
        opened connS destroyS written silence hostReconn writeFailed <<<"$(run "$gulp" "$where" $flag)"
      fps=$(awk -v f="$frames" -v w="$ws" 'BEGIN { if (w > 0) printf "%.0f", f / w; else print "-" }')
      mibs=$(awk -v b="$bytes" -v w="$ws" 'BEGIN { if (w > 0) printf "%.0f", b / w / 1048576; else print "-" }')
      [[ $flag == --floor ]] && silence="-" writeFailed="-" hostReconn="-" && destroyS="$destroyS (close all)"
      echo "| $gulp | $label | $fps | $mibs | $stalls | $p50 | $p99 | $max | $buffered | $reconn | $silence / $writeFailed / $hostReconn | $opened | $connS | $destroyS |"
    done
  done
done
