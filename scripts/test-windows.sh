#!/usr/bin/env bash
# The Windows phase: cross-builds Gearlink.dll and Gearscout.dll with
# mingw-w64 for 32-bit hosts (i686) and for 64-bit hosts (x86_64), checks
# their export and import tables (and that every entry point the C# bindings
# declare for each width is exported), runs the core unit tests and the host
# scenarios under wine (wine64 for the 64-bit build), makes the SDK zip for
# Windows hosts (scripts/windows-sdk.sh), links a host MSVC-style against its
# .lib files (clang and lld-link), and runs that host and the zip's example
# host of each width under wine, and the zip's limctl.exe and limsim.exe
# (32-bit) against the Linux tools and each other.
#
#   bash scripts/test-windows.sh [BUILD_DIR]      (default: build-windows/)
#
# Each width has its own cross build (BUILD_DIR/i686/cross,
# BUILD_DIR/x86_64/cross) and wine prefix; the zip lands in BUILD_DIR/sdk/.
# As root it installs the cross compilers and wine when they are missing, and
# runs the wine tests inside a private network namespace of its own, where
# the discovery library may use the multicast group; elsewhere it prints one
# line saying what it skipped and why, and exits 0. It never reads standard
# input and needs no display.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
if [[ "${1:-}" == "--inside-namespace" ]]; then
    build=$2
else
    build=${1:-$repo/build-windows}
    mkdir -p "$build"
    build=$(cd "$build" && pwd)
fi
arches=(i686 x86_64)
declare -A wine_arch=([i686]=win32 [x86_64]=win64)
declare -A sdk_arch=([i686]=x86 [x86_64]=x64)
# limctl and limsim for the service engineer's laptop: 32-bit, as the
# libraries' first target; they run on 64-bit Windows too.
declare -A build_tools=([i686]=ON [x86_64]=OFF)
wine64_loader=/usr/lib/wine/wine64
sdk_out=$build/sdk

# The address the namespace gives its one private interface (a benchmarking
# range, never routed).
ns_address=198.18.0.1
ns_hostname=limwin

skip() {
    echo "windows: skipped: $*"
    exit 0
}

# wine_env ARCH: the prefix and loader of that width, in WINE.
wine_env() {
    export WINEPREFIX=$build/$1/wineprefix
    export WINEARCH=${wine_arch[$1]}
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml="
    unset DISPLAY WAYLAND_DISPLAY
    WINE=wine
    [[ $1 == x86_64 ]] && WINE=$wine64_loader
    return 0
}

# Waits (bounded) for the prefix's wine server to end, ending what is left of
# this prefix's wine processes if it does not.
stop_wine() {
    timeout 60 wineserver -w 2>/dev/null || wineserver -k 2>/dev/null || true
}

# with_wine ARCH COMMAND...: runs COMMAND with the wine server of ARCH's
# prefix up. The server and wine's own service processes are started here,
# on no pipe of any test: started by the first wine test they would hold its
# output open, and ctest would wait for them until the last wine test ended.
with_wine() {
    local status=0
    wine_env "$1"
    shift
    wineserver -p </dev/null >/dev/null 2>&1
    timeout 120 "$WINE" cmd /c exit </dev/null >/dev/null 2>&1 || true
    "$@" || status=$?
    wineserver -k 2>/dev/null || true
    stop_wine
    return "$status"
}

# Waits up to 5 s for a program to write FILE (its ports).
wait_for_file() {
    for _ in $(seq 100); do
        [[ -s "$1" ]] && return 0
        sleep 0.05
    done
    return 1
}

run_ctest() {
    echo "windows: $1: ctest under ${WINE##*/}"
    (cd "$build/$1/cross" && ctest --output-on-failure -j "$(nproc)" </dev/null)
}

# The example host of the zip, unpacked, against the Linux peer of the host
# test: it must connect and get a frame, from the DLLs beside it.
run_sdk_host() {
    local arch=$1 bin peer work port status=0 peer_pid
    bin=$(ls -d "$sdk_out"/unpacked/*/"${sdk_arch[$arch]}"/bin)
    peer=$build/i686/cross/tests/win32/limpeer
    work=$sdk_out/run-$arch
    mkdir -p "$work"
    rm -f "$work/port"
    "$peer" --port-file "$work/port" --seconds 60 </dev/null >"$work/peer.log" 2>&1 &
    peer_pid=$!
    wait_for_file "$work/port"
    port=$(cat "$work/port" 2>/dev/null || true)
    if [[ -z "$port" ]]; then
        echo "windows: limpeer wrote no port" >&2
        status=1
    else
        timeout 60 "$WINE" "$bin/limhost.exe" 127.0.0.1 "$port" 3 </dev/null >"$work/limhost.log" 2>&1 ||
            status=$?
        grep -q 'notification 2001 (connected)' "$work/limhost.log" || status=1
    fi
    kill "$peer_pid" 2>/dev/null || true
    wait "$peer_pid" 2>/dev/null || true
    if ((status != 0)); then
        cat "$work/limhost.log" >&2 || true
        echo "windows: FAIL: the ${sdk_arch[$arch]} example host of the zip" >&2
        return 1
    fi
    echo "windows: $arch: the zip's limhost.exe connected and got a frame under ${WINE##*/}"
}

# The probe of tests/win32/msvc_probe.c, built as Microsoft's toolchain
# builds a host (MSVC target, an MSVC-style linker, the zip's .lib files and
# DLLs only), must run and find every result as the headers promise.
run_msvc_probe() {
    local arch=$1 status=0 probe=$sdk_out/msvc-${sdk_arch[$1]}/msvc_probe.exe
    [[ -f "$probe" ]] || return 0
    timeout 60 "$WINE" "$probe" </dev/null >/dev/null 2>&1 || status=$?
    if ((status != 0)); then
        echo "windows: FAIL: the ${sdk_arch[$arch]} MSVC-linked probe ended with $status (the number of its first failed check)" >&2
        return 1
    fi
    echo "windows: $arch: a host linked MSVC-style against the zip's .lib files runs under ${WINE##*/}"
}

# The zip's tools under wine: limctl.exe against the Linux limsim (connect,
# watch with its output in a file, so plain lines, a refused port said as
# such) and against limsim.exe; inside the namespace limctl.exe discovers and
# configures a Linux limsim in a namespace of its own beyond the veth link,
# and the Linux limctl discovers limsim.exe.
run_sdk_tools() {
    local bin work limsim=$build/native/tools/limsim status=0 port sim_pid dev_pid="" wine_sim_pid
    bin=$(ls -d "$sdk_out"/unpacked/*/x86/bin)
    work=$sdk_out/run-tools
    rm -rf "$work"
    mkdir -p "$work"
    "$limsim" --echo --port-file "$work/port" --duration 90 </dev/null >"$work/sim.log" 2>&1 &
    sim_pid=$!
    wait_for_file "$work/port"
    port=$(cat "$work/port" 2>/dev/null || true)
    # tool_check NAME EXPECTED_STATUS PATTERN COMMAND...: one run, its status
    # and a line it must print.
    tool_check() {
        local name=$1 want=$2 pattern=$3 rc=0
        shift 3
        timeout 60 "$WINE" "$bin/limctl.exe" "$@" </dev/null >"$work/$name.log" 2>&1 || rc=$?
        if [[ $rc -ne $want ]] || ! grep -q -- "$pattern" "$work/$name.log"; then
            cat "$work/$name.log" >&2
            echo "windows: FAIL: limctl.exe $name: status $rc (wanted $want), or no '$pattern'" >&2
            status=1
        fi
    }
    tool_check version 0 '^Gearlink 1007, Gearscout 1004' version
    tool_check dash-version 0 '^limctl (limlink) [0-9]' --version
    tool_check connect 0 'device 1 rx type 3000 len 48' connect 1 127.0.0.1 "$port" --make 3000:48 \
        --rate 5 --seconds 3
    tool_check refused 4 'device 1 does not connect: refused' connect 1 127.0.0.1 1 --seconds 3
    tool_check watch 0 " 1  127.0.0.1:$port  up " watch "127.0.0.1:$port" 127.0.0.1:1 --make 3000:64 \
        --seconds 3 --interval 1
    grep -q ' 2  127.0.0.1:1 .* refused, ' "$work/watch.log" || {
        echo "windows: FAIL: limctl.exe watch does not say why port 1 is down" >&2
        status=1
    }
    # Both tools of the zip, each the other's peer.
    timeout 60 "$WINE" "$bin/limsim.exe" --echo --port-file "$work/wine-port" --duration 30 \
        </dev/null >"$work/wine-sim.log" 2>&1 &
    wine_sim_pid=$!
    if wait_for_file "$work/wine-port"; then
        tool_check wine-sim 0 'device 1 rx type 3000 len 48' connect 1 127.0.0.1 \
            "$(head -1 "$work/wine-port" | tr -d '\r')" --make 3000:48 --rate 5 --seconds 3
    else
        echo "windows: FAIL: limsim.exe wrote no port" >&2
        status=1
    fi
    kill "$wine_sim_pid" 2>/dev/null || true
    wait "$wine_sim_pid" 2>/dev/null || true
    if [[ -n "${inside_namespace:-}" ]]; then
        ip netns add limdev
        ip link set limw1 netns limdev
        ip -n limdev addr add 198.18.0.2/24 dev limw1
        ip -n limdev link set limw1 up
        ip -n limdev link set lo up
        ip -n limdev route add 224.0.0.0/4 dev limw1
        ip netns exec limdev "$limsim" --address 198.18.0.2 --discovery 198.18.0.2 --devices 2 \
            --port-file "$work/dev-ports" --duration 60 </dev/null >"$work/dev-sim.log" 2>&1 &
        dev_pid=$!
        wait_for_file "$work/dev-ports"
        head -c 328 /dev/zero >"$work/record"
        tool_check discover 0 'device at 198.18.0.2:.* (2 of 2)' discover --seconds 2
        tool_check config 0 'sent: heard back on the group' config --source "$ns_address" \
            "$work/record"
        kill "$dev_pid" 2>/dev/null || true
        wait "$dev_pid" 2>/dev/null || true
        # And the other way round: limsim.exe answers the Linux limctl.
        timeout 60 "$WINE" "$bin/limsim.exe" --address "$ns_address" --discovery "$ns_address" \
            --devices 2 --port-file "$work/wine-dev-ports" --duration 30 </dev/null \
            >"$work/wine-dev-sim.log" 2>&1 &
        dev_pid=$!
        wait_for_file "$work/wine-dev-ports"
        timeout 30 ip netns exec limdev "$build/native/tools/limctl/limctl" discover --seconds 2 \
            </dev/null >"$work/linux-discover.log" 2>&1 || true
        grep -q "device at $ns_address:.* (2 of 2)" "$work/linux-discover.log" || {
            cat "$work/linux-discover.log" "$work/wine-dev-sim.log" >&2
            echo "windows: FAIL: limsim.exe does not answer discovery" >&2
            status=1
        }
        kill "$dev_pid" 2>/dev/null || true
        wait "$dev_pid" 2>/dev/null || true
        ip netns del limdev
    fi
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    ((status == 0)) || return 1
    echo "windows: i686: the zip's limctl.exe connects (to limsim and to limsim.exe), watches, says why a port refuses${inside_namespace:+, discovers and configures; limsim.exe answers discovery} under wine"
}

# Everything that runs under wine: both test suites, then the zip's hosts and
# tools.
run_wine_tests() {
    local status=0 arch
    for arch in "${arches[@]}"; do
        with_wine "$arch" run_ctest "$arch" || status=1
    done
    for arch in "${arches[@]}"; do
        with_wine "$arch" run_sdk_host "$arch" || status=1
        with_wine "$arch" run_msvc_probe "$arch" || status=1
    done
    with_wine i686 run_sdk_tools || status=1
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
    export LIM_WIN32_MULTICAST_SOURCE=$ns_address
    inside_namespace=1
    status=0
    run_wine_tests || status=$?
    exit "$status"
fi

is_root() { [[ "$(id -u)" -eq 0 ]]; }

tools_present() {
    local t
    for t in i686-w64-mingw32 x86_64-w64-mingw32; do
        command -v "$t-g++-posix" >/dev/null && command -v "$t-gcc-posix" >/dev/null &&
            command -v "$t-objdump" >/dev/null && command -v "$t-dlltool" >/dev/null || return 1
    done
    command -v wine >/dev/null && [[ -x "$wine64_loader" ]] &&
        [[ "$(dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null)" == "install ok installed" ]] &&
        [[ -f /usr/src/googletest/CMakeLists.txt ]] &&
        command -v cmake >/dev/null && command -v ninja >/dev/null && command -v g++ >/dev/null &&
        command -v mcs >/dev/null
}

if ! tools_present; then
    if ! is_root; then
        skip "mingw-w64, wine32, wine64, Mono or the GoogleTest sources are missing and installing them needs root"
    fi
    echo "windows: installing the mingw-w64 cross compilers, wine32, wine64 and Mono"
    export DEBIAN_FRONTEND=noninteractive
    dpkg --add-architecture i386
    apt-get update -q </dev/null
    # With their recommended packages: wine32 without them is not known to
    # run here.
    apt-get install -y -q g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix mingw-w64-i686-dev \
        binutils-mingw-w64-i686 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix \
        mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 wine wine32:i386 wine64 googletest cmake \
        ninja-build g++ iproute2 mono-devel libncurses-dev </dev/null
    tools_present || skip "the cross compilers, wine32 or wine64 could not be installed"
fi

for arch in "${arches[@]}"; do
    cross=$build/$arch/cross
    echo "windows: $arch: configure and build in $cross"
    cmake -S "$repo" -B "$cross" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-mingw-$arch.cmake" \
        -DLIM_BUILD_TOOLS="${build_tools[$arch]}" >/dev/null
    cmake --build "$cross"
    for dll in gearlink/Gearlink.dll gearscout/Gearscout.dll; do
        if [[ -f "$repo/$(dirname "$dll")/CMakeLists.txt" && ! -f "$cross/$dll" ]]; then
            echo "windows: $arch: $dll was not built" >&2
            exit 1
        fi
    done
done

# limsim and limctl for Linux, the peers the zip's tools are tried against.
echo "windows: the Linux limsim in $build/native"
cmake -S "$repo" -B "$build/native" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLIM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build/native" --target limsim limctl >/dev/null

echo "windows: the SDK for Windows hosts"
zip=$(bash "$repo/scripts/windows-sdk.sh" "$sdk_out" "$build/i686/cross" "$build/x86_64/cross")
rm -rf "$sdk_out/unpacked"
mkdir -p "$sdk_out/unpacked"
(cd "$sdk_out/unpacked" && cmake -E tar xf "$zip")
for arch in "${arches[@]}"; do
    top=$(ls -d "$sdk_out"/unpacked/*/"${sdk_arch[$arch]}")
    for f in bin/Gearlink.dll bin/Gearscout.dll bin/limhost.exe lib/Gearlink.lib lib/Gearscout.lib \
        lib/Gearlink.dll.a lib/Gearscout.dll.a lib/Gearlink.def lib/Gearscout.def include/gearlink.h \
        include/gearscout.h include/lim_api.h include/lim_frame.h \
        lib/cmake/Gearlink/GearlinkConfig.cmake ../dotnet/Limlink.dll ../dotnet/src/Limlink.csproj \
        ../dotnet/examples/LimHost.cs \
        $([[ ${build_tools[$arch]} == ON ]] && echo bin/limctl.exe bin/limsim.exe) ../wireshark/lim.lua; do
        [[ -f "$top/$f" ]] || {
            echo "windows: FAIL: the zip has no ${sdk_arch[$arch]}/$f" >&2
            exit 1
        }
    done
    for dll in Gearlink Gearscout; do
        bash "$repo/tests/win32/check_dll_tables.sh" "$arch-w64-mingw32-objdump" "$top/bin/$dll.dll"
    done
    bash "$repo/bindings/dotnet/check-dll-exports.sh" "$arch-w64-mingw32-objdump" "$top/bin"
done
echo "windows: $(basename "$zip"): both widths, import libraries for MinGW and Microsoft's linker"

# The .lib files as Microsoft's toolchain uses them: clang for the MSVC
# target and lld-link, which links as link.exe does (/SAFESEH for 32-bit).
if ! command -v clang >/dev/null || ! command -v lld-link >/dev/null; then
    if is_root; then
        echo "windows: installing clang and lld for the MSVC-style link of the .lib files"
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends clang lld \
            </dev/null >/dev/null || true
    fi
fi
rm -rf "$sdk_out"/msvc-*
if command -v clang >/dev/null && command -v lld-link >/dev/null; then
    for arch in "${arches[@]}"; do
        top=$(ls -d "$sdk_out"/unpacked/*/"${sdk_arch[$arch]}")
        out=$sdk_out/msvc-${sdk_arch[$arch]}
        mkdir -p "$out"
        # ExitProcess from an import library made here the same way (-k: the
        # system DLL exports the name undecorated).
        printf 'LIBRARY kernel32.dll\nEXPORTS\n    ExitProcess%s\n' "$([[ $arch == i686 ]] && echo @4)" \
            >"$out/kernel32.def"
        (cd "$out" && "$arch-w64-mingw32-dlltool" -k -d kernel32.def -l kernel32.lib -D kernel32.dll &&
            "$arch-w64-mingw32-objcopy" --add-symbol '@feat.00=1,local' kernel32.lib)
        clang --target="$arch-pc-windows-msvc" -ffreestanding -fno-builtin -O2 -Wall -Wextra -Werror \
            -I"$top/include" -c "$repo/tests/win32/msvc_probe.c" -o "$out/msvc_probe.obj"
        lld-link /nologo /entry:probe /subsystem:console /nodefaultlib /out:"$out/msvc_probe.exe" \
            "$out/msvc_probe.obj" "$top/lib/Gearlink.lib" "$top/lib/Gearscout.lib" "$out/kernel32.lib"
        cp "$top/bin/Gearlink.dll" "$top/bin/Gearscout.dll" "$out/"
    done
    echo "windows: the .lib files of both widths link MSVC-style"
else
    echo "windows: the MSVC-style link of the .lib files skipped: clang or lld-link is missing and installing them needs root"
fi

for arch in "${arches[@]}"; do
    wine_env "$arch"
    if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
        echo "windows: $arch: creating the ${wine_arch[$arch]} wine prefix"
        timeout 300 "$WINE" wineboot -i </dev/null >/dev/null 2>&1
    fi
    # A wine server of this prefix outside the namespace would create the
    # test's sockets outside it: let it end first.
    stop_wine
done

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
    run_wine_tests
fi
