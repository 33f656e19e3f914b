#!/usr/bin/env bash
# limctl connect says why a device does not connect, for each cause a field
# network has, inside a private pair of network namespaces: an address the
# routing table marks unreachable, a network with no route at all, one behind
# a blackhole route, and an address on the link that nobody answers ARP for.
# Each ends with status 4. (A host with nothing on the port is LimctlTest's,
# on loopback.) Skipped (77) where no namespace
# can be made.
#   connect_reasons_test.sh LIMCTL NETNS_PAIR_SH
set -u
limctl=$1
# shellcheck source=../../tools/netns-pair.sh
source "$2"
netns_pair_up limwhy noroute || {
  echo "SKIP: $NETNS_WHY"
  exit 77
}
work=$(mktemp -d /tmp/limwhy-XXXXXX)
cleanup() {
  netns_pair_down
  rm -rf "$work"
}
trap cleanup EXIT
ip -n "$NETNS_HOST" route add unreachable 198.18.9.0/24
ip -n "$NETNS_HOST" route add blackhole 198.18.10.0/24

cases=(
  "198.18.9.1|no route to host 198.18.9.1"
  "198.19.7.7|unreachable (this machine has no route to the network of 198.19.7.7)"
  "198.18.10.1|unreachable (this machine has no route to the network of 198.18.10.1)"
  "198.18.0.77|no answer within 1.5 s from 198.18.0.77:5999"
)
status=0
pids=()
for i in "${!cases[@]}"; do
  address=${cases[$i]%%|*}
  timeout 30 ip netns exec "$NETNS_HOST" "$limctl" connect 1 "$address" 5999 --seconds 4 \
    </dev/null >"$work/$i.log" 2>&1 &
  pids+=($!)
done
for i in "${!cases[@]}"; do
  rc=0
  wait "${pids[$i]}" || rc=$?
  want=${cases[$i]#*|}
  if [ "$rc" -ne 4 ] || ! grep -qF "device 1 does not connect: $want" "$work/$i.log"; then
    echo "FAIL: ${cases[$i]%%|*}: status $rc, wanted 4 and '$want'"
    cat "$work/$i.log"
    status=1
  fi
done
[ $status -eq 0 ] && echo "no route to host, unreachable and no answer each said"
exit $status
