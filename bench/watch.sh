#!/usr/bin/env bash
# limctl watch over a fleet: limsim plays N devices (default 10 000) in one
# process and limctl watch opens them all from a file, refreshing every 0.5 s.
# Prints, for the plain output (every row, into /dev/null) and for the live
# view (in tmux, when it is installed), the CPU that watch's own thread takes
# (the table: counters read, rows sorted, laid out and written) beside the
# whole process (the library's threads with it), and how many refreshes came
# against the interval's due count. Called by scripts/bench.sh.
#   bench/watch.sh BUILD [--quick] [--devices N[,...]]
set -euo pipefail
build=$1; shift
devices=10000 seconds=20
while (($#)); do
  case "$1" in
    --quick) seconds=8 ;;
    --devices) devices=${2%%,*}; shift ;;
  esac
  shift
done
limsim=$build/tools/limsim limctl=$build/tools/limctl/limctl
work=$(mktemp -d /tmp/limwatch-bench-XXXXXX)
sim=""
cleanup() {
  tmux -S "$work/tmux.sock" kill-server 2>/dev/null || true
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
need=$((devices + 200))
[ "$(ulimit -Hn)" = unlimited ] || ((need <= $(ulimit -Hn))) || {
  echo "watch: $devices devices need $need open files; the hard limit is $(ulimit -Hn)" >&2
  exit 1
}
(($(ulimit -Sn) >= need)) 2>/dev/null || ulimit -Sn "$need"

"$limsim" --quiet --devices "$devices" --port-file "$work/ports" --duration $((seconds * 3 + 60)) \
  >/dev/null 2>&1 &
sim=$!
for _ in $(seq 600); do [ -s "$work/ports" ] && break; sleep 0.1; done
[ -s "$work/ports" ] || { echo "watch: limsim did not start" >&2; exit 1; }
awk '{ print "127.0.0.1:" $1 }' "$work/ports" >"$work/devices"

ticks=$(getconf CLK_TCK)
# CPU seconds (user + system) of a /proc stat file.
cpu() { awk -v t="$ticks" '{ printf "%.3f", ($14 + $15) / t }' "$1"; }

# Measures process $1 for $seconds after a settling time of 5 s.
measure() {
  local pid=$1 main0 all0 main1 all1
  sleep 5
  main0=$(cpu "/proc/$pid/task/$pid/stat") all0=$(cpu "/proc/$pid/stat")
  sleep "$seconds"
  main1=$(cpu "/proc/$pid/task/$pid/stat") all1=$(cpu "/proc/$pid/stat")
  awk -v a="$main0" -v b="$main1" -v c="$all0" -v d="$all1" -v s="$seconds" \
    'BEGIN { printf "%9.1f %%  %13.1f %%", (b - a) * 100 / s, (d - c) * 100 / s }'
}

printf '%-28s %11s  %15s  %s\n' "$devices devices, 0.5 s" "watch thread" "whole process" "refreshes"
"$limctl" watch --file "$work/devices" --plain --width 132 --interval 0.5 \
  --seconds $((seconds + 6)) >"$work/plain.out" 2>&1 &
pid=$!
row=$(measure "$pid")
wait "$pid"
tables=$(grep -c '^limctl watch' "$work/plain.out")
up=$(grep 'devices:' "$work/plain.out" | tail -1)
printf '%-28s %s  %s of %s due (%s)\n' "plain, every row" "$row" "$tables" \
  "$(((seconds + 6) * 2 + 1))" "$up"

if command -v tmux >/dev/null; then
  tmux -S "$work/tmux.sock" -f /dev/null new-session -d -s w -x 160 -y 50 \
    "TERM=screen '$limctl' watch --file '$work/devices' --interval 0.5 --seconds $((seconds + 6)) >/dev/null 2>&1; sleep 30"
  pid=""
  for _ in $(seq 100); do
    pid=$(pgrep -n -f "watch --file $work/devices --interval" || true)
    [ -n "$pid" ] && break
    sleep 0.1
  done
  printf '%-28s %s\n' "live view, 160x50" "$(measure "$pid")"
else
  echo "live view: tmux is not installed, not measured"
fi
