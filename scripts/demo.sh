#!/usr/bin/env bash
# The whole story on one machine, in well under a minute once built:
#   1. limsim plays a device on 127.0.0.1; limctl opens it through Gearlink:
#      the link comes up, keep-alives are answered, frames go both ways, the
#      simulator drops the link and the library reconnects by itself.
#   2. limsim answers limctl's discovery request made through Gearscout, and
#      logs the configuration record limctl sends. On a machine with nothing
#      but loopback both run right here on 127.0.0.1, without root; elsewhere
#      they run in a private pair of network namespaces (as root; without
#      root this part is skipped), so that no datagram reaches a real network.
# As root it first installs what the build needs; it builds limsim, limctl and
# the two libraries into build/demo (Release). Every step is time-limited and
# every background process is ended on the way out.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
# Each side's lines get a tag, so the two logs can be told apart as they mix.
tag() { sed -u -e 's/\r$//' -e "s/^/  $1 /"; }

packages=(cmake ninja-build g++ iproute2 libncurses-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "demo: missing packages: ${missing[*]} (run as root to have them installed)" >&2
    exit 1
  fi
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  timeout 600 apt-get update -q
  timeout 900 apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

build=build/demo
say "building limsim, limctl, Gearlink and Gearscout into $build"
timeout 300 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLIM_BUILD_TESTS=OFF \
  >/dev/null
timeout 900 cmake --build "$build" --target limsim limctl
limsim=$build/tools/limsim
limctl=$build/tools/limctl/limctl
built_at=$SECONDS

work=$(mktemp -d /tmp/limdemo-XXXXXX)
pids=()
# shellcheck source=../tools/netns-pair.sh
source tools/netns-pair.sh
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  netns_pair_down
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for_ports() {
  for _ in $(seq 100); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  echo "demo: limsim did not start" >&2
  return 1
}

say "1. a device on loopback, opened through Gearlink"
cat <<'TEXT'
  limsim echoes every frame, sends one of its own every 2 s and drops the link
  after 6 s; limctl sends a 48-byte frame a second and ends 5 s after the
  library has reconnected. [limsim] lines are the device, [limctl] the host.
  Lines of [limctl] without a time stamp, such as "connect to server[...]",
  are the library's own trace lines, which it prints on standard output.
  The third word of a hex dump is the route word, which differs between the
  two sides: on the wire it holds what the sender wrote (0 in the frames
  limctl makes), and the library puts the device id there (01000000 for
  device 1) before it hands a frame to the host.
TEXT
timeout 60 "$limsim" --port-file "$work/ports" --echo --send-rate 0.5 --drop-after 6 \
  --drop-limit 1 --duration 50 > >(tag "[limsim]") 2>&1 &
pids+=($!)
wait_for_ports "$work/ports"
port=$(head -1 "$work/ports")
set +e
timeout 60 "$limctl" connect 1 127.0.0.1 "$port" --make 3000:48 --rate 1 --until-connects 2 \
  --linger 5 --seconds 40 --hex-limit 16 2>&1 | tag "[limctl]"
rc=${PIPESTATUS[0]}
set -e
kill "${pids[0]}" 2>/dev/null || true
wait "${pids[0]}" 2>/dev/null || true
if [ "$rc" -ne 0 ]; then
  echo "demo: limctl connect ended with status $rc" >&2
  exit 1
fi

# Discovery sends multicast: on a machine with a real network it runs only
# inside namespaces of its own; with nothing but loopback there is nothing it
# could reach, and it runs here as it is.
loopback_only() {
  ! hostname -I 2>/dev/null | grep -q '[0-9]\.[0-9]'
}

run_discovery() {
  local host_ip=$1 dev_ip=$2
  shift 2
  local -a in_host=() in_dev=()
  if [ -n "${NETNS_HOST:-}" ]; then
    in_host=(ip netns exec "$NETNS_HOST")
    in_dev=(ip netns exec "$NETNS_DEV")
  fi
  timeout 60 "${in_dev[@]}" "$limsim" --address "$dev_ip" --discovery "$dev_ip" --devices 2 \
    --port-file "$work/dev-ports" --quiet --duration 40 > >(tag "[limsim]") 2>&1 &
  pids+=($!)
  wait_for_ports "$work/dev-ports"
  set +e
  timeout 30 "${in_host[@]}" "$limctl" discover --seconds 2 2>&1 | tag "[limctl]"
  rc=${PIPESTATUS[0]}
  # An LDBCONFIG record is opaque to the libraries; any 328 bytes will do.
  head -c 328 /dev/zero | tr '\0' '\125' >"$work/record"
  timeout 30 "${in_host[@]}" "$limctl" config --source "$host_ip" "$work/record" 2>&1 |
    tag "[limctl]"
  rc2=${PIPESTATUS[0]}
  set -e
  sleep 0.3
  if [ "$rc" -ne 0 ] || [ "$rc2" -ne 0 ]; then
    echo "demo: discover ended with $rc, config with $rc2" >&2
    exit 1
  fi
}

if loopback_only; then
  say "2. discovery through Gearscout, on loopback"
  cat <<TEXT
  This machine has no network but loopback, so Gearscout listens on 127.0.0.1
  and limsim plays two devices there; no root and no namespace are needed.
TEXT
  run_discovery 127.0.0.1 127.0.0.1
else
  say "2. discovery through Gearscout, in a private pair of network namespaces"
  if ! netns_pair_up limdemo; then
    echo "  skipped: $NETNS_WHY"
  else
    cat <<TEXT
  limsim plays two devices in namespace $NETNS_DEV ($NETNS_DEV_IP); limctl runs in
  $NETNS_HOST ($NETNS_HOST_IP). Their only link is a veth pair, so no datagram
  reaches a real interface of this machine.
TEXT
    run_discovery "$NETNS_HOST_IP" "$NETNS_DEV_IP"
  fi
fi

say "done: built in $((built_at - started)) s, ran in $((SECONDS - built_at)) s"
