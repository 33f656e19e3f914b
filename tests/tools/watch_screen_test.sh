#!/usr/bin/env bash
# limctl watch on a real terminal: run inside tmux at WIDTH columns against
# limsim (one device up, one port that refuses), the screen is read back while
# the table is live, after the window grows to 132 columns, and once limctl
# has ended. Checks that no row wraps or is drawn twice, that the wider
# window brings the byte counters in, that the refused port says why, and
# that exactly one clean table is left. limctl runs until the checks of the
# live screen are done, then is stopped with Ctrl-C as a user would (its
# --seconds only bounds a run whose test went astray), so that however slow
# the machine, the live table is still there to be read. Skipped (77)
# without tmux.
#   watch_screen_test.sh LIMSIM LIMCTL WIDTH
set -u
limsim=$1 limctl=$2 width=$3
command -v tmux >/dev/null || {
  echo "SKIP: tmux is not installed"
  exit 77
}
work=$(mktemp -d /tmp/limwatch-XXXXXX)
sock=$work/tmux.sock
sim_pid=""
holder_pid=""
cleanup() {
  tmux -S "$sock" kill-server 2>/dev/null
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null && wait "$holder_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$work"/*.screen "$work"/*.log; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}

"$limsim" --echo --port-file "$work/port" --duration 90 >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || fail "limsim did not start"
port=$(cat "$work/port")
# A port held bound but not listening, so that its connects are refused: a
# port merely free a moment ago may be taken meanwhile by another test's
# listener (or by the connect itself, as its own source port).
python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1], flush=True)
time.sleep(120)' >"$work/refused" &
holder_pid=$!
for _ in $(seq 100); do [ -s "$work/refused" ] && break; sleep 0.1; done
[ -s "$work/refused" ] || fail "no port to refuse"
refused=$(cat "$work/refused")

# The visible screen; with "all", the scrollback above it too.
screen() { tmux -S "$sock" capture-pane -p ${2:+-S -} -t watch >"$work/$1.screen"; }
# Waits (bounded) until the screen shows TEXT.
wait_for() {
  for _ in $(seq 100); do
    screen "$1"
    grep -q -- "$2" "$work/$1.screen" && return 0
    sleep 0.1
  done
  fail "the screen never showed '$2'"
}
check_live() {
  local name=$1 cols=$2
  awk -v w="$cols" 'length($0) > w { bad = 1 } END { exit bad }' "$work/$name.screen" ||
    fail "$name: a line is wider than $cols"
  [ "$(grep -c 'limctl watch' "$work/$name.screen")" -eq 1 ] || fail "$name: not one title"
  [ "$(grep -c "127.0.0.1:$port " "$work/$name.screen")" -eq 1 ] || fail "$name: device 1 not once"
  [ "$(grep -c "127.0.0.1:$refused " "$work/$name.screen")" -eq 1 ] || fail "$name: device 2 not once"
  [ "$(grep -c 'library trace:' "$work/$name.screen")" -le 1 ] || fail "$name: two trace headers"
  # A wrapped row would leave its tail at the start of the next screen line.
  grep -q '^[^ l0-9]' <(grep -v -e '^library trace:' -e '^  *[0-9]' -e '^id ' -e '^limctl watch' \
    -e '^[0-9][0-9]:' -e '^$' "$work/$name.screen") && fail "$name: a line that belongs to no row"
  return 0
}

tmux -S "$sock" -f /dev/null new-session -d -s watch -x "$width" -y 30 \
  "TERM=screen '$limctl' watch 1=127.0.0.1:$port 2=127.0.0.1:$refused --make 3000:64 --rate 5 --seconds 60 --interval 0.2 2>'$work/err.log'"
tmux -S "$sock" set-option -t watch remain-on-exit on >/dev/null
wait_for live "refused, "
wait_for live " up "
check_live live "$width"
if [ "$width" -lt 132 ]; then
  grep -q 'rx bytes' "$work/live.screen" && fail "the byte counters at $width columns"
else
  grep -q 'rx bytes' "$work/live.screen" || fail "no byte counters at $width columns"
fi

tmux -S "$sock" resize-window -t watch -x 132 -y 30
wait_for wide "rx bytes"
check_live wide 132

tmux -S "$sock" send-keys -t watch C-c
for _ in $(seq 100); do
  tmux -S "$sock" list-panes -t watch -F '#{pane_dead}' | grep -q 1 && break
  sleep 0.1
done
tmux -S "$sock" list-panes -t watch -F '#{pane_dead}' | grep -q 1 || fail "limctl did not end on Ctrl-C"
screen final all
[ "$(grep -c 'limctl watch' "$work/final.screen")" -eq 1 ] || fail "not exactly one table left on exit"
[ "$(grep -c "127.0.0.1:$port " "$work/final.screen")" -eq 1 ] || fail "device 1 not once in the final table"
grep -q 'library trace:' "$work/final.screen" && fail "the live trace section was left on exit"
grep -q 'closing 2 device(s)' "$work/final.screen" || fail "no closing line"
echo "watch at $width and 132 columns: rows fit, redrawn in place, one table left"
