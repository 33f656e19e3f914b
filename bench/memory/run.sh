#!/usr/bin/env bash
# The memory benchmark: one host process against devices that Linux
# processes serve on 127.0.0.1, on Linux and with the 32-bit DLL under wine.
#
# Flood: N devices (default 10 000), a tenth of them sending 64 KiB frames 10
# times a second for the window (default 60 s) to a data callback that takes
# 1 ms, the rest quiet but for their keep-alives; the library with its
# default budget and with 64 MiB, beside plain sockets read by one thread
# that spends the same 1 ms on each frame.
# Big: 64 MiB frames to 100 devices that read nothing, then a 64 KiB and a
# 64 MiB frame to each of 4 devices that read, 3 rounds; on Linux under a
# 2 GiB address limit (RLIMIT_AS), as a 32-bit host has; beside plain
# sockets (a non-blocking write to the silent ones, a whole one to the
# readers).
#
#   bash bench/memory/run.sh BUILD_DIR [--quick] [--devices N] [--only linux|wine]
#
# BUILD_DIR is the native bench build (it holds memory_farm and
# memory_host); the cross build and the wine prefix go below it, as
# bench/wine/run.sh makes them. Without the i686 cross compiler or wine the
# wine rows are left out.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
shift
devices=10000
window=60
settle=8
only=""
silent=100
reading=4
rounds=3
options=()
row=()
while (($#)); do
  case "$1" in
    --quick) window=15; options+=(--quick) ;;
    --devices) devices=${2%%,*}; options+=(--devices "$2"); shift ;;
    --only) only=$2; shift ;;
    # One row, in the network of its own that this script made for it.
    --row) shift; row=("$@"); break ;;
  esac
  shift
done
flooding=$((devices / 10))
((flooding > 0)) || flooding=1
# A listener and a connection each: no farm process holds more than the
# machine's 20 000 open files.
slice=4000

wine_ok=yes
if ! command -v i686-w64-mingw32-g++-posix >/dev/null || ! command -v wine >/dev/null; then
  ((${#row[@]})) || echo "memory: the wine rows are left out: the i686 cross compiler or wine is missing (bash scripts/test-windows.sh installs them)"
  wine_ok=no
fi
[[ $only == linux ]] && wine_ok=no
cross=$build/wine-i686
wine_env() {
  export WINEPREFIX=$build/wineprefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
}
if [[ $wine_ok == yes && ${#row[@]} -eq 0 ]]; then
  cmake -S "$repo" -B "$cross" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-mingw-i686.cmake" \
    -DLIM_BUILD_BENCH=ON -DLIM_BUILD_TESTS=OFF -DLIM_BUILD_TOOLS=OFF >/dev/null
  cmake --build "$cross" --target MemoryHost >/dev/null
  cp "$cross/gearlink/Gearlink.dll" "$cross/bench/wine/Gearlink.dll"
  wine_env
  mkdir -p "$WINEPREFIX"
  timeout 300 wine cmd /c exit </dev/null >/dev/null 2>&1 || true
  wineserver -k 2>/dev/null || true
fi
winpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }

work=$build/memory-run
mkdir -p "$work"

# host FIELDS WHERE ARGS...: the host's line of figures (WHERE: linux,
# linux2g or wine), or FIELDS dashes when it printed none; then its exit
# status.
host() {
  local fields=$1 where=$2 line status=0
  shift 2
  case $where in
    wine)
      # Without the farms' pipe: the wine services that this starts outlive
      # the host and would hold it open.
      line=$(timeout $((window + 400)) wine "$cross/bench/wine/MemoryHost.exe" "$@" </dev/null 3>&- \
        2>/dev/null | tr -d '\r' | grep -E '^[0-9]' | tail -n 1) || status=$?
      ;;
    linux2g)
      line=$( (ulimit -v $((2 << 20)) && exec timeout $((window + 400)) "$build/bench/memory_host" "$@") \
        </dev/null 2>/dev/null | grep -E '^[0-9]' | tail -n 1) || status=$?
      ;;
    *)
      line=$(timeout $((window + 400)) "$build/bench/memory_host" "$@" </dev/null 2>/dev/null |
        grep -E '^[0-9]' | tail -n 1) || status=$?
      ;;
  esac
  [[ -n $line ]] || line=$(printf -- '- %.0s' $(seq "$fields"))
  echo "$line $status"
}

# flood WHERE HOST_ARGS...: the farms' summed line, then the host's.
flood() {
  local where=$1 ports=$work/ports.txt fifo=$work/farm.fifo
  shift
  rm -f "$fifo" "$ports" "$work"/farm-*.txt "$work"/ports-*.txt "$work/go"
  mkfifo "$fifo"
  local first=0 k=0 pids=()
  while ((first < devices)); do
    local n=$((devices - first < slice ? devices - first : slice))
    local f=$((flooding - first))
    ((f < 0)) && f=0
    ((f > n)) && f=$n
    "$build/bench/memory_farm" flood "$n" "$f" "$work/ports-$k.txt" "$settle" "$window" \
      "$work/go" <"$fifo" >"$work/farm-$k.txt" &
    pids+=($!)
    first=$((first + n))
    k=$((k + 1))
  done
  exec 3>"$fifo"
  for ((j = 0; j < k; j++)); do
    for _ in $(seq 600); do
      [[ -s $work/ports-$j.txt ]] && (($(wc -l <"$work/ports-$j.txt") >= (j + 1 < k ? slice : devices - j * slice))) && break
      sleep 0.1
    done
    cat "$work/ports-$j.txt" >>"$ports"
  done
  local p=$ports go=$work/go
  [[ $where == wine ]] && p=$(winpath "$ports") go=$(winpath "$work/go")
  local h
  h=$(host 15 "$where" --mode flood --ports "$p" --flooding "$flooding" --settle "$settle" \
    --window "$window" --go "$go" "$@")
  exec 3>&-
  wait "${pids[@]}" 2>/dev/null || true
  rm -f "$fifo"
  # started sent flood_reconnected quiet min max off quiet_reconnected
  local farm
  farm=$(cat "$work"/farm-*.txt | awk '
    { s = s && $1; sent += $2; fr += $3; q += $4; off += $7; qr += $8
      if ($4 > 0) { if (min == "" || $5 < min) min = $5; if ($6 > max) max = $6 } }
    BEGIN { s = 1; max = 0 }
    END { if (NR == 0) s = 0; printf "%d %d %d %d %s %s %d %d", s, sent, fr, q, (min == "" ? 0 : min), max, off, qr }')
  echo "$farm $h"
}

# big WHERE HOST_ARGS...: the farm's line, then the host's.
big() {
  local where=$1 ports=$work/ports.txt fifo=$work/farm.fifo
  shift
  rm -f "$fifo" "$ports"
  mkfifo "$fifo"
  "$build/bench/memory_farm" big "$silent" "$reading" "$ports" <"$fifo" >"$work/farm-big.txt" &
  local farm=$!
  exec 3>"$fifo"
  for _ in $(seq 600); do
    [[ -s $ports && $(wc -l <"$ports") -ge $((silent + reading)) ]] && break
    sleep 0.1
  done
  local p=$ports
  [[ $where == wine ]] && p=$(winpath "$ports")
  local h
  h=$(host 14 "$where" --mode big --ports "$p" --silent "$silent" --reading "$reading" \
    --rounds "$rounds" "$@")
  exec 3>&-
  wait "$farm" 2>/dev/null || true
  rm -f "$fifo"
  echo "$(cat "$work/farm-big.txt" 2>/dev/null || echo "- -") $h"
}

# The overhead beyond the budget that private memory may show: the
# dispatcher's batch in hand (256 KiB), the frames the I/O threads are
# cutting (a 64 KiB frame each), the receive buffers' first 8 KiB (the
# budget leaves them out) and the allocator's slack.
overhead=32

if ((${#row[@]})); then
  # Tens of thousands of connections a row, and as many ports in TIME_WAIT
  # after it: in a network of its own the machine's ports stay free for
  # everything else, and the next row starts from none.
  if [[ -n ${LIM_MEMORY_NETNS-} ]]; then
    ip link set lo up
    echo "1024 65535" >/proc/sys/net/ipv4/ip_local_port_range
  fi
  kind=${row[0]} where=${row[1]}
  if [[ $where == wine ]]; then
    # The wine server makes the sockets: it starts in this network.
    wine_env
    wineserver -p </dev/null >/dev/null 2>&1 || true
    trap 'wineserver -k 2>/dev/null || true' EXIT
  fi
  "$kind" "${row[@]:1}"
  exit 0
fi

# run KIND WHERE ARGS...: one row's figures, from a network of its own where
# this runs as root (otherwise on the machine's loopback). The library under
# wine finds no link in such a network: its rows run on the machine's
# loopback (see portsFree).
run() {
  if [[ $2 == wine ]]; then
    bash "$0" "$build" "${options[@]}" --row "$@"
  elif [[ $(id -u) -eq 0 ]] && command -v unshare >/dev/null && command -v ip >/dev/null; then
    LIM_MEMORY_NETNS=1 unshare -n -- bash "$0" "$build" "${options[@]}" --row "$@"
  else
    bash "$0" "$build" "${options[@]}" --row "$@"
  fi
}

# A flood on the machine's loopback waits until the ports that the last one
# left in TIME_WAIT are free again (60 s).
lastFlood=0
portsFree() {
  local wait=$((lastFlood + 65 - SECONDS))
  [[ $1 != wine ]] || ((lastFlood == 0 || wait <= 0)) || sleep "$wait"
}

floodRows=()
bigRows=()
platforms=()
[[ $only == wine ]] || platforms+=(linux)
[[ $wine_ok == yes ]] && platforms+=(wine)
for where in "${platforms[@]}"; do
  label="Linux"
  [[ $where == wine ]] && label="wine, 32-bit"
  portsFree "$where"
  floodRows+=("$label|plain sockets|$(run flood "$where" --floor)")
  lastFlood=$SECONDS
  portsFree "$where"
  floodRows+=("$label|Gearlink, default budget|$(run flood "$where")")
  lastFlood=$SECONDS
  portsFree "$where"
  floodRows+=("$label|Gearlink, 64 MiB|$(run flood "$where" --budget 64)")
  lastFlood=$SECONDS
  bw=$where
  [[ $where == linux ]] && bw=linux2g label="Linux, 2 GiB address limit"
  bigRows+=("$label|plain sockets|$(run big "$bw" --floor)")
  bigRows+=("$label|Gearlink, default budget|$(run big "$bw")")
done

echo
echo "Memory under a flood: $devices devices in one host process, $flooding of them sending 65536-byte frames 10 times a second for ${window} s to a data callback of 1 ms, the rest quiet (floor: plain sockets, one thread reading the flooding ones and spending 1 ms on each frame). Private memory: RssAnon on Linux, the commit charge under wine; growth from all connected to the peak."
echo
echo "| platform | host | budget MiB | private base MiB | growth MiB | held max MiB | flood sent | received | delivered | dropped memory | dropped behind | devices unbalanced | waiting at the end | quiet lost / reset | quiet keep-alive gaps s | quiet off 5 ± 1 s | reconnected flood / quiet | exit | goal | met |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
for r in "${floodRows[@]}"; do
  IFS='|' read -r label name figures <<<"$r"
  read -r started sent fr quiet gmin gmax off qr \
    opened conn budget base peak held received delivered dmem dbeh unbal waiting qlost qreset destroy status <<<"$figures"
  growth=$(awk -v b="$base" -v p="$peak" 'BEGIN { if (b == "-" || p == "-") print "-"; else printf "%.1f", p - b }')
  goal="-"
  met=""
  if [[ $name == plain* ]]; then
    # Plain sockets send no keep-alives.
    gmin="-" gmax="" off="-"
  else
    goal="lives, growth ≤ budget + $overhead MiB, 0 unbalanced, received = sent, quiet 0 lost / reset / off"
    met=$(awk -v s="$status" -v g="$growth" -v b="$budget" -v o="$overhead" -v u="$unbal" -v rc="$received" \
      -v sn="$sent" -v ql="$qlost" -v qr="$qreset" -v off="$off" -v st="$started" -v op="$opened" -v n="$devices" \
      'BEGIN { ok = s == 0 && st == 1 && op == n && g != "-" && g <= b + o && u == 0 && rc == sn && ql == 0 && qr == 0 && off == 0
               print ok ? "yes" : "no" }')
  fi
  echo "| $label | $name | $budget | $base | $growth | $held | $sent | $received | $delivered | $dmem | $dbeh | $unbal | $waiting | $qlost / $qreset | $gmin${gmax:+-$gmax} | $off | $fr / $qr | $status | $goal | $met |"
done

echo
echo "64 MiB frames to $silent devices that read nothing, then a 64 KiB and a 64 MiB frame to each of $reading devices that read, $rounds rounds, one host process (floor: plain sockets, a non-blocking write to the silent ones and a whole one to the readers)"
echo
echo "| platform | host | budget MiB | private base MiB | growth MiB | held max MiB | silent true / false | readers 64 KiB true / false | readers 64 MiB true / false | frames the readers got (least of one) | exit | goal | met |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
for r in "${bigRows[@]}"; do
  IFS='|' read -r label name figures <<<"$r"
  read -r got least opened conn budget base peak held st sf smt smf bt bf resets destroy status <<<"$figures"
  growth=$(awk -v b="$base" -v p="$peak" 'BEGIN { if (b == "-" || p == "-") print "-"; else printf "%.1f", p - b }')
  goal="-"
  met=""
  if [[ $name != plain* ]]; then
    goal="lives, false once spent, growth ≤ budget + 64 MiB (the host's own frame), readers get every 64 KiB frame"
    met=$(awk -v s="$status" -v g="$growth" -v b="$budget" -v sf="$sf" -v smt="$smt" -v smf="$smf" -v bt="$bt" -v got="$got" \
      'BEGIN { ok = s == 0 && g != "-" && g <= b + 64 + 16 && sf > 0 && smf == 0 && got == smt + bt
               print ok ? "yes" : "no" }')
  fi
  echo "| $label | $name | $budget | $base | $growth | $held | $st / $sf | $smt / $smf | $bt / $bf | $got ($least) | $status | $goal | $met |"
done
