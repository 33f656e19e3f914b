#!/usr/bin/env bash
# run_host_test.sh WINE PEER HOST_EXE GEARLINK_DLL GEARSCOUT_DLL WORKDIR
#
# Starts limpeer on the loopback address, runs the Windows host test under
# wine against it, and stops the peer again. With LIM_WIN32_MULTICAST_SOURCE
# set (only inside a network namespace the test run made, with that address
# on an interface there) the peer also joins the group and captures it, and
# the host test runs its group scenarios.
set -euo pipefail

wine=$1 peer=$2 host=$3 gearlink=$4 gearscout=$5 work=$6
mkdir -p "$work"
rm -f "$work/port" "$work/capture.txt"

# wine sees the Linux file system as drive Z:.
winpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }

peer_args=(--port-file "$work/port" --seconds 240)
host_args=()
if [[ -n "${LIM_WIN32_MULTICAST_SOURCE:-}" ]]; then
    : >"$work/capture.txt"
    peer_args+=(--group-on "$LIM_WIN32_MULTICAST_SOURCE" --capture "$work/capture.txt")
    host_args+=(--capture "$(winpath "$work/capture.txt")" --source "$LIM_WIN32_MULTICAST_SOURCE")
fi

"$peer" "${peer_args[@]}" </dev/null &
peer_pid=$!
trap 'kill "$peer_pid" 2>/dev/null || true; wait "$peer_pid" 2>/dev/null || true' EXIT

for _ in $(seq 100); do
    [[ -s "$work/port" ]] && break
    kill -0 "$peer_pid" 2>/dev/null || { echo "limpeer did not start" >&2; exit 1; }
    sleep 0.05
done
[[ -s "$work/port" ]] || { echo "limpeer wrote no port within 5 s" >&2; exit 1; }
port=$(cat "$work/port")

# Bounded below ctest's own time-out, so that a hung host still lets the
# peer be stopped here.
timeout 150 "$wine" "$host" --gearlink "$(winpath "$gearlink")" --gearscout "$(winpath "$gearscout")" \
    --port "$port" "${host_args[@]}" </dev/null
