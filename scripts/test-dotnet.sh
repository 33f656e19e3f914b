#!/usr/bin/env bash
# The C# bindings on Linux with Mono: builds them (bindings/dotnet/build.sh)
# and runs their test program and the LimHost example against the release
# build's libGearlink.so.1, libGearscout.so.1 and limsim.
#
#   bash scripts/test-dotnet.sh [RELEASE_BUILD_DIR]     (default: build/release)
#
# The release build is made there when its libraries or limsim are missing.
# The assembly and programs land in build/dotnet/. As root it installs
# mono-devel when missing, and runs the tests in a private network namespace
# with nothing but loopback, where the discovery scenario may use the
# multicast group; otherwise that scenario is skipped. LIMLINK_SOAK_SECONDS
# sets how long frames flow under forced collections (default 60).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
release=${1:-$repo/build/release}
out=$repo/build/dotnet
soak=${LIMLINK_SOAK_SECONDS:-60}

if ! command -v mcs >/dev/null || ! command -v mono >/dev/null; then
    if [[ "$(id -u)" -ne 0 ]]; then
        echo "dotnet: mono-devel is missing (run as root to install it)" >&2
        exit 1
    fi
    echo "dotnet: installing mono-devel"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q </dev/null
    apt-get install -y -q --no-install-recommends mono-devel </dev/null
fi

libs=("$release/gearlink/libGearlink.so.1" "$release/gearscout/libGearscout.so.1")
limsim=$release/tools/limsim
if [[ ! -e ${libs[0]} || ! -e ${libs[1]} || ! -x $limsim ]]; then
    echo "dotnet: building the libraries and limsim in $release"
    cmake -S "$repo" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$release" --target Gearlink Gearscout limsim
fi

echo "dotnet: building the bindings into $out"
bash "$repo/bindings/dotnet/build.sh" "$out"

export LD_LIBRARY_PATH=$release/gearlink:$release/gearscout${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
run=(timeout 600 mono --debug "$out/LimlinkTests.exe" --limsim "$limsim" --soak-seconds "$soak")
if [[ "$(id -u)" -eq 0 ]] && unshare -n true 2>/dev/null; then
    unshare -n sh -c 'ip link set lo up && exec "$@"' sh "${run[@]}" --discovery </dev/null
else
    "${run[@]}" </dev/null
fi

# The example, as a user runs it first: it must connect and get a frame.
work=$out/example
mkdir -p "$work"
rm -f "$work/port"
"$limsim" --echo --port-file "$work/port" --duration 30 --quiet </dev/null >"$work/limsim.log" 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    [[ -s "$work/port" ]] && break
    sleep 0.05
done
if ! timeout 60 mono "$out/LimHost.exe" 127.0.0.1 "$(cat "$work/port")" 2 </dev/null >"$work/limhost.log" 2>&1; then
    cat "$work/limhost.log" >&2
    echo "dotnet: FAIL: LimHost did not connect and get a frame" >&2
    exit 1
fi
echo "dotnet: LimHost connected to limsim and got its frames back"

# The example of many devices, with one that refuses: the summary says why.
printf '127.0.0.1:%s\n127.0.0.1:%s\n' "$(cat "$work/port")" 1 >"$work/devices"
if ! timeout 60 mono "$out/ManyDevices.exe" "$work/devices" 3 </dev/null >"$work/many.log" 2>&1 ||
    ! grep -q "^2 devices: 1 up, 1 refused" "$work/many.log"; then
    cat "$work/many.log" >&2
    echo "dotnet: FAIL: ManyDevices did not sum the fleet up" >&2
    exit 1
fi
echo "dotnet: ManyDevices sums up a fleet with the cause of the one that refuses"

# The assembly carries the package's version.
version=$(sed -n 's/^project(limlink VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
grep -q "AssemblyInformationalVersion(\"$version\")" "$repo/bindings/dotnet/Limlink/AssemblyInfo.cs" || {
    echo "dotnet: FAIL: Limlink's AssemblyInfo.cs does not carry the package's version $version" >&2
    exit 1
}
# A host started where the loader cannot find the library is told which
# file was looked for, where, and how to point at it.
if ldconfig -p 2>/dev/null | grep -q 'libGearlink\.so\.1 '; then
    echo "dotnet: the missing-library message is not tried: libGearlink.so.1 is installed on this machine"
else
    rc=0
    (cd "$work" && env -u LD_LIBRARY_PATH timeout 60 mono "$out/LimHost.exe" 127.0.0.1 1 1) \
        </dev/null >"$work/missing.log" 2>&1 || rc=$?
    if [[ $rc -eq 0 ]] || ! grep -q 'libGearlink.so.1 was not found: looked for by the system' "$work/missing.log" ||
        ! grep -q 'set LD_LIBRARY_PATH to the folder that holds it' "$work/missing.log"; then
        cat "$work/missing.log" >&2
        echo "dotnet: FAIL: a missing libGearlink.so.1 does not say where it was looked for" >&2
        exit 1
    fi
    echo "dotnet: a missing libGearlink.so.1 says where it was looked for and how to point at it"
fi
