#!/usr/bin/env bash
# The wine benchmark: the 32-bit DLL in one Windows host process under wine
# opens N devices (default 10 000) that Linux processes serve on 127.0.0.1,
# and holds them for a window of keep-alives (default 60 s); the floor holds
# as many plain sockets from one thread of a wine process.
#
#   bash bench/wine/run.sh BUILD_DIR [--quick] [--devices N]
#
# BUILD_DIR is the native bench build (it holds wine_farm); the cross build
# and the wine prefix go below it. Needs the i686 cross compiler and wine32
# (scripts/test-windows.sh installs them); says so and exits 0 without them.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
shift
devices=10000
window=60
while (($#)); do
  case "$1" in
    --quick) window=10 ;;
    --devices) devices=${2%%,*}; shift ;;
  esac
  shift
done
if ! command -v i686-w64-mingw32-g++-posix >/dev/null || ! command -v wine >/dev/null; then
  echo "wine: skipped: the i686 cross compiler or wine is missing (bash scripts/test-windows.sh installs them)"
  exit 0
fi
cross=$build/wine-i686
cmake -S "$repo" -B "$cross" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-mingw-i686.cmake" \
  -DLIM_BUILD_BENCH=ON -DLIM_BUILD_TESTS=OFF -DLIM_BUILD_TOOLS=OFF >/dev/null
cmake --build "$cross" --target WineHost >/dev/null
cp "$cross/gearlink/Gearlink.dll" "$cross/bench/wine/"

export WINEPREFIX=$build/wineprefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wineserver -p </dev/null >/dev/null 2>&1
timeout 300 wine cmd /c exit </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k 2>/dev/null || true' EXIT
winpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }

# run MODE: one line of figures from WineHost (MODE: --floor or nothing).
run() {
  local ports=$build/wine-ports.txt fifo=$build/wine-farm.fifo
  rm -f "$ports" "$fifo"
  mkfifo "$fifo"
  "$build/bench/wine_farm" "$devices" "$ports" <"$fifo" &
  local farm=$!
  exec 3>"$fifo"
  for _ in $(seq 600); do
    [[ -s $ports && $(wc -l <"$ports") -ge $devices ]] && break
    sleep 0.1
  done
  timeout $((window + 240)) wine "$cross/bench/wine/WineHost.exe" --ports "$(winpath "$ports")" \
    --seconds "$window" "$@" </dev/null 2>/dev/null | tr -d '\r' | grep -E '^[0-9]' | tail -n 1 || echo "- - - - - - - -"
  exec 3>&-
  wait "$farm" 2>/dev/null || true
  rm -f "$fifo"
}

floor=$(run --floor)
lib=$(run)
echo
echo "The 32-bit DLL under wine: $devices devices in one host process, links lost over ${window} s (floor: as many plain sockets from one thread)"
echo
echo "| host | opened | all connected s | links lost (in the first 10 s) | threads | private MiB | virtual MiB | destroy s | goals | met |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
read -r o c l t p v d e <<<"$floor"
echo "| plain sockets | $o | $c | | $t | $p | $v | $d (close all) | | |"
read -r o c l t p v d e <<<"$lib"
met=no
if [[ $o == "$devices" && $c != -1* && $c != - ]] &&
  awk -v c="$c" -v l="$l" -v d="$d" 'BEGIN { exit !(c < 30 && l == 0 && d < 2) }'; then
  met=yes
fi
echo "| Gearlink | $o | $c | $l ($e) | $t | $p | $v | $d | all open, connected < 30 s, none lost, destroy < 2 s | $met |"
