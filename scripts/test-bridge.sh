#!/usr/bin/env bash
# The bridge phase: limbridge against Debian's mosquitto on loopback (a plain
# broker, and one with TLS and a password file made by the test), and against
# a cluster of three nats-server nodes (routes, JetStream, MQTT) of which one
# is killed under the bridge, with limsim devices, checked by paho-mqtt
# subscribers and mosquitto_sub (pytest, tests/bridge/); the Sparkplug B
# payloads are read with code that protoc makes from the bridge's .proto.
#
#   bash scripts/test-bridge.sh [BUILD_DIR]       (default: build/release)
#
# BUILD_DIR gets limbridge and limsim built when they are not there; the test
# command runs this against its Release, ASan+UBSan and ThreadSanitizer
# builds, and a sanitizer's report in a bridge's log fails the scenario. As root
# it installs the Debian packages it needs when they are missing. Every
# broker, device and bridge it starts listens on 127.0.0.1 and is ended when
# its scenario ends.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build/release}
[[ $build == /* ]] || build=$repo/$build

say() { echo "bridge: $*"; }
fail() {
    echo "bridge: FAIL: $*" >&2
    exit 1
}

packages=(mosquitto mosquitto-clients libmosquitto-dev libtomlplusplus-dev nlohmann-json3-dev libssl-dev pkg-config openssl
          python3 python3-pytest python3-paho-mqtt python3-cryptography
          libprotobuf-c-dev protobuf-c-compiler protobuf-compiler python3-protobuf)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    [[ "$(id -u)" -eq 0 ]] || fail "missing packages: ${missing[*]} (run as root to install them)"
    say "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q </dev/null
    apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi
# The cluster's broker: without it (not root, or no such package) the
# cluster scenarios are skipped and say why; the rest still runs.
if ! command -v nats-server >/dev/null && [[ ! -x /usr/sbin/nats-server ]]; then
    if [[ "$(id -u)" -eq 0 ]]; then
        say "installing nats-server"
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends nats-server \
            </dev/null || say "nats-server cannot be installed: the cluster scenarios are skipped"
    else
        say "nats-server is missing (run as root to install it): the cluster scenarios are skipped"
    fi
fi

limbridge=$build/tools/limbridge/limbridge
limsim=$build/tools/limsim
if [[ ! -x $limbridge || ! -x $limsim ]]; then
    say "building limbridge and limsim into $build"
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLIM_BUILD_BRIDGE=ON >/dev/null
    cmake --build "$build" -j "$(nproc)" --target limbridge limsim
fi

# Debian's python3, where python3-paho-mqtt and python3-pytest are.
export LIMBRIDGE=$limbridge LIMSIM=$limsim PYTHONDONTWRITEBYTECODE=1
cd "$repo"
# The discovery scenario sends multicast: as root every scenario runs in a
# network namespace with nothing but loopback, where none can leave.
in_ns=()
# shellcheck source=../tools/netns-pair.sh
source "$repo/tools/netns-pair.sh"
trap netns_pair_down EXIT
if netns_loopback_up limbr; then
    in_ns=(ip netns exec "$NETNS_HOST" env LIMBRIDGE_LOOPBACK_ONLY=1)
    say "scenarios run in network namespace $NETNS_HOST (loopback only)"
else
    say "no network namespace ($NETNS_WHY): discovery runs only if this machine has nothing but loopback"
fi
timeout 600 "${in_ns[@]}" /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider \
    -W ignore::DeprecationWarning tests/bridge </dev/null
