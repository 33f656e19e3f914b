#!/usr/bin/env bash
# limctl discover and config through Gearscout against limsim: with "pair",
# each in its own network namespace of a private pair ("unrouted": without a
# multicast route, as on an isolated field network); with "loopback", both in
# one namespace that has nothing but loopback, as on a host with no network.
# Skipped (77) where no namespace can be made.
#   discovery_netns_test.sh LIMSIM LIMCTL NETNS_PAIR_SH pair|unrouted|loopback
set -u
limsim=$1 limctl=$2 mode=${4:-pair}
# shellcheck source=../../tools/netns-pair.sh
source "$3"

case $mode in
  loopback) netns_loopback_up limtest ;;
  unrouted) netns_pair_up limtest noroute ;;
  *) netns_pair_up limtest ;;
esac || {
  echo "SKIP: $NETNS_WHY"
  exit 77
}
work=$(mktemp -d /tmp/limdisc-XXXXXX)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  netns_pair_down
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$work"/*.log; do echo "--- $f"; cat "$f"; done; exit 1; }

ip netns exec "$NETNS_DEV" "$limsim" --address "$NETNS_DEV_IP" --discovery "$NETNS_DEV_IP" \
  --devices 2 --port-file "$work/ports" --duration 40 >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/ports" ] && break; sleep 0.1; done
[ -s "$work/ports" ] || fail "limsim did not start"
mapfile -t ports <"$work/ports"

timeout 30 ip netns exec "$NETNS_HOST" "$limctl" discover --seconds 2 >"$work/discover.log" 2>&1
rc=$?
[ $rc -eq 0 ] || fail "discover ended with $rc"
for i in 0 1; do
  grep -q "device at $NETNS_DEV_IP:${ports[$i]} ($((i + 1)) of 2)" "$work/discover.log" ||
    fail "no announcement of device $i"
done
grep -q "frame from $NETNS_HOST_IP:[0-9]*: type 100 len 40 param0 2111" "$work/sim.log" ||
  fail "the simulator saw no discovery request from the host namespace"

# A record whose bytes show where they land: 0, 1, 2, ... modulo 256.
printf "$(for i in $(seq 0 327); do printf '\\%03o' $((i % 256)); done)" >"$work/record"
timeout 30 ip netns exec "$NETNS_HOST" "$limctl" config --source "$NETNS_HOST_IP" "$work/record" \
  >"$work/config.log" 2>&1
rc=$?
[ $rc -eq 0 ] || fail "config ended with $rc"
for _ in $(seq 50); do grep -q "configuration frame" "$work/sim.log" && break; sleep 0.1; done
grep -q "configuration frame from $NETNS_HOST_IP:[0-9]*: type 116 len 368, record of 328 bytes  00010203 04050607" \
  "$work/sim.log" || fail "the simulator logged no configuration frame from $NETNS_HOST_IP"

# Nobody left to answer: a script must be able to tell.
kill "$sim_pid"; wait "$sim_pid" 2>/dev/null; sim_pid=""
timeout 30 ip netns exec "$NETNS_HOST" "$limctl" discover --seconds 1 >"$work/none.log" 2>&1
rc=$?
[ $rc -eq 4 ] || fail "discover without a device ended with $rc, not 4"
echo "PASS"
