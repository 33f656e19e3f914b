#!/usr/bin/env bash
# The 32-bit Windows phase: cross-builds Gearlink.dll and Gearscout.dll with
# mingw-w64, checks their export and import tables, and runs the core unit
# tests and the host scenarios under wine.
#
#   bash scripts/test-windows.sh [BUILD_DIR]      (default: build-win32/)
#
# As root it installs the cross compiler and wine when they are missing, and
# runs the wine tests inside a private network namespace of its own, where
# the discovery library may use the multicast group; elsewhere it prints one
# line saying what it skipped and why, and exits 0. It never reads standard
# input and needs no display.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
if [[ "${1:-}" == "--inside-namespace" ]]; then
    build=$2
else
    build=${1:-$repo/build-win32}
    mkdir -p "$build"
    build=$(cd "$build" && pwd)
fi
cross=$build/cross

# The address the namespace gives its one private interface (a benchmarking
# range, never routed).
ns_address=198.18.0.1
ns_hostname=limwin

skip() {
    echo "windows: skipped: $*"
    exit 0
}

wine_env() {
    export WINEPREFIX=$build/wineprefix
    export WINEARCH=win32
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml="
    unset DISPLAY WAYLAND_DISPLAY
}

# Waits (bounded) for the prefix's wine server to end, ending what is left of
# this prefix's wine processes if it does not.
stop_wine() {
    timeout 60 wineserver -w 2>/dev/null || wineserver -k 2>/dev/null || true
}

# The wine server and wine's own service processes are started here, on no
# pipe of any test: started by the first wine test they would hold its output
# open, and ctest would wait for them until the last wine test ended.
run_ctest() {
    local jobs status=0
    jobs=$(nproc)
    wineserver -p </dev/null >/dev/null 2>&1
    timeout 120 wine cmd /c exit </dev/null >/dev/null 2>&1 || true
    (cd "$cross" && ctest --output-on-failure -j "$jobs" </dev/null) || status=$?
    wineserver -k 2>/dev/null || true
    return "$status"
}

# Runs inside the namespace: loopback, one private interface with a route for
# the multicast range, and a host name that resolves to that interface only,
# so the discovery worker finds exactly one local address.
if [[ "${1:-}" == "--inside-namespace" ]]; then
    ip link set lo up
    ip link add limw0 type veth peer name limw1
    ip addr add "$ns_address/24" dev limw0
    ip link set limw0 up
    ip link set limw1 up
    ip route add 224.0.0.0/4 dev limw0
    hostname "$ns_hostname"
    printf '127.0.0.1 localhost\n%s %s\n' "$ns_address" "$ns_hostname" >"$build/hosts"
    mount --bind "$build/hosts" /etc/hosts
    wine_env
    export LIM_WIN32_MULTICAST_SOURCE=$ns_address
    status=0
    run_ctest || status=$?
    stop_wine
    exit "$status"
fi

is_root() { [[ "$(id -u)" -eq 0 ]]; }

tools_present() {
    command -v i686-w64-mingw32-g++-posix >/dev/null &&
        command -v i686-w64-mingw32-objdump >/dev/null &&
        command -v wine >/dev/null &&
        [[ "$(dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null)" == "install ok installed" ]] &&
        [[ -f /usr/src/googletest/CMakeLists.txt ]] &&
        command -v cmake >/dev/null && command -v ninja >/dev/null && command -v g++ >/dev/null
}

if ! tools_present; then
    if ! is_root; then
        skip "mingw-w64 i686, wine32 or the GoogleTest sources are missing and installing them needs root"
    fi
    echo "windows: installing the mingw-w64 i686 cross compiler and wine32"
    export DEBIAN_FRONTEND=noninteractive
    dpkg --add-architecture i386
    apt-get update -q </dev/null
    # With their recommended packages: wine32 without them is not known to
    # run here.
    apt-get install -y -q g++-mingw-w64-i686-posix mingw-w64-i686-dev binutils-mingw-w64-i686 \
        wine wine32:i386 googletest cmake ninja-build g++ iproute2 </dev/null
    tools_present || skip "the cross compiler or wine32 could not be installed"
fi

echo "windows: configure and build in $cross"
cmake -S "$repo" -B "$cross" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-mingw-i686.cmake" -DLIM_BUILD_TOOLS=OFF \
    >/dev/null
cmake --build "$cross"

for dll in gearlink/Gearlink.dll gearscout/Gearscout.dll; do
    if [[ -f "$repo/$(dirname "$dll")/CMakeLists.txt" && ! -f "$cross/$dll" ]]; then
        echo "windows: $dll was not built" >&2
        exit 1
    fi
done

wine_env
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    echo "windows: creating the wine prefix"
    timeout 300 wineboot -i </dev/null >/dev/null 2>&1
fi
# A wine server of this prefix outside the namespace would create the test's
# sockets outside it: let it end first.
stop_wine

can_unshare() {
    is_root && command -v unshare >/dev/null && command -v ip >/dev/null &&
        unshare --net --uts --mount --fork sh -c \
            'ip link add t0 type veth peer name t1 && hostname t && mount --bind /etc/hosts /etc/hosts' \
            >/dev/null 2>&1
}

if can_unshare; then
    echo "windows: running the wine tests in a private network namespace ($ns_address)"
    unshare --net --uts --mount --fork bash "$0" --inside-namespace "$build"
else
    echo "windows: no private network namespace (needs root, veth and a private mount): the multicast scenarios skip"
    status=0
    run_ctest || status=$?
    stop_wine
    exit "$status"
fi
