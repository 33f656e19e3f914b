#!/usr/bin/env bash
# The install phase: installs the project into a staging prefix, makes the
# Debian packages and unpacks them into a staging root (the machine itself is
# not changed), and in each of the two trees builds the example host of
# examples/ once through find_package and once through pkg-config, and runs
# every build against the installed limsim.
#
#   bash scripts/test-install.sh [BUILD_DIR]      (default: build/install/)
#
# As root it installs the packages it needs when they are missing; elsewhere,
# without them, it prints one line saying what it skipped and why, and
# exits 0.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$repo/build/install}
mkdir -p "$work"
work=$(cd "$work" && pwd)

say() { echo "install: $*"; }
skip() {
    say "skipped: $*"
    exit 0
}
fail() {
    echo "install: FAIL: $*" >&2
    exit 1
}

packages=(cmake ninja-build g++ gcc pkg-config dpkg-dev file binutils)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    [[ "$(id -u)" -eq 0 ]] || skip "${missing[*]} missing and installing them needs root"
    say "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q </dev/null
    apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi

build=$work/build
stage=$work/stage
debs=$work/debs
debroot=$work/debroot
rm -rf "$stage" "$debs" "$debroot" "$work"/example-* "$work"/*.log

say "build, install into $stage and make the Debian packages"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLIM_BUILD_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
cmake --install "$build" --prefix "$stage" >/dev/null
(cd "$build" && cpack -G DEB -B "$debs" >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log" >&2
    fail "cpack"
}

version=$(sed -n 's/^project(limlink VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
major=${version%%.*}
multiarch=$(gcc -print-multiarch)
runtime=liblimlink$major

# The three packages, each with the dependencies a clean machine needs.
declare -A depends_on=([liblimlink-dev]="$runtime (= $version)" [limlink-tools]="$runtime (= $version)"
    [$runtime]="libstdc++6")
for name in "$runtime" liblimlink-dev limlink-tools; do
    deb=$(ls "$debs/${name}_${version}_"*.deb 2>/dev/null) || fail "no package $name"
    deps=$(dpkg-deb -f "$deb" Depends)
    [[ "$deps" == *"${depends_on[$name]}"* ]] || fail "$name depends on '$deps', not on ${depends_on[$name]}"
    dpkg-deb -x "$deb" "$debroot"
    say "$(basename "$deb"): Depends: $deps"
done
# The Python package python3-limlink: pure Python, on the runtime package.
pydeb=$(ls "$debs/python3-limlink_${version}_all.deb" 2>/dev/null) || fail "no package python3-limlink"
pydeps=$(dpkg-deb -f "$pydeb" Depends)
[[ "$pydeps" == *"python3:any"* && "$pydeps" == *"$runtime (= $version)"* ]] ||
    fail "python3-limlink depends on '$pydeps', not on python3 and $runtime (= $version)"
dpkg-deb -x "$pydeb" "$debroot"
say "$(basename "$pydeb"): Depends: $pydeps"
# apt resolves the packages against this machine's archive without
# installing anything.
if command -v apt-get >/dev/null && [[ "$(id -u)" -eq 0 ]]; then
    apt-get install -s -q "$debs"/*.deb </dev/null >"$work/apt-simulate.log" 2>&1 || {
        cat "$work/apt-simulate.log" >&2
        fail "apt-get cannot install the packages"
    }
    say "apt-get install -s resolves all three packages"
fi

# The shared objects of both trees: SONAME, the version links, six exports.
for root in "$stage" "$debroot/usr"; do
    libdir=$root/lib/$multiarch
    for lib in Gearlink Gearscout; do
        so=$libdir/lib$lib.so.$version
        [[ -f "$so" && -L "$libdir/lib$lib.so.$major" && -L "$libdir/lib$lib.so" ]] ||
            fail "lib$lib.so, .so.$major and .so.$version are not all in $libdir"
        soname=$(readelf -d "$so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
        [[ "$soname" == "lib$lib.so.$major" ]] || fail "$so has SONAME '$soname'"
        sh "$repo/tests/${lib,,}/check_exports.sh" "$so" >/dev/null || fail "$so exports more than six"
    done
    for f in include/gearlink.h include/gearscout.h include/lim_api.h include/lim_frame.h \
        bin/limsim bin/limctl \
        "lib/$multiarch/wireshark/plugins/lim.lua"; do
        [[ -f "$root/$f" ]] || fail "$root/$f is missing"
    done
    cmp -s "$root/lib/$multiarch/wireshark/plugins/lim.lua" "$repo/tools/wireshark/lim.lua" ||
        fail "$root holds another lim.lua than tools/wireshark/"
done
say "both trees hold the headers, the tools, the dissector and libraries with SONAME .so.$major"

# Builds the example host in ROOT (an installed prefix) through ROUTE. With
# SYSROOT the tree was unpacked there from packages whose files name /usr.
build_example() {
    local root=$1 route=$2 out=$3 sysroot=${4:-}
    mkdir -p "$out"
    case $route in
        find_package)
            cmake -S "$repo/examples" -B "$out" -G Ninja -DCMAKE_PREFIX_PATH="$root" \
                -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF >"$out/build.log" 2>&1 &&
                cmake --build "$out" >>"$out/build.log" 2>&1
            ;;
        pkg-config)
            # Only this tree's files, never a copy installed on the machine;
            # under a sysroot /usr/include is no system folder of this build.
            PKG_CONFIG_LIBDIR=$root/lib/$multiarch/pkgconfig PKG_CONFIG_PATH= \
                PKG_CONFIG_SYSROOT_DIR=$sysroot PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=${sysroot:+1} \
                PKG_CONFIG_ALLOW_SYSTEM_LIBS=${sysroot:+1} \
                pkg-config --cflags --libs gearlink gearscout >"$out/flags" 2>"$out/build.log" &&
                # shellcheck disable=SC2046
                gcc -std=c99 -Wall -Wextra -Werror -pedantic "$repo/examples/limhost.c" \
                    $(cat "$out/flags") -o "$out/limhost" >>"$out/build.log" 2>&1
            ;;
    esac || {
        cat "$out/build.log" >&2
        fail "the example host does not build from $root through $route"
    }
}

routes=()
for tree in stage deb; do
    root=$stage sysroot=
    [[ $tree == deb ]] && root=$debroot/usr sysroot=$debroot
    for route in find_package pkg-config; do
        build_example "$root" "$route" "$work/example-$tree-$route" "$sysroot"
        routes+=("$tree:$route")
    done
done
say "the example host builds through find_package and pkg-config in both trees"

# The installed limsim, run from the staging prefix; every build of the
# example talks to it at once, each over a link of its own.
export LD_LIBRARY_PATH=$stage/lib/$multiarch
"$stage/bin/limsim" --echo --quiet --port-file "$work/port" --duration 60 </dev/null \
    >"$work/limsim.log" 2>&1 &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    [[ -s "$work/port" ]] && break
    sleep 0.05
done
[[ -s "$work/port" ]] || fail "limsim wrote no port within 5 s"
port=$(cat "$work/port")
"$stage/bin/limctl" version >"$work/limctl.log" 2>&1 || fail "the installed limctl does not run"

pids=()
for r in "${routes[@]}"; do
    tree=${r%%:*} route=${r#*:}
    lib=$stage/lib/$multiarch
    [[ $tree == deb ]] && lib=$debroot/usr/lib/$multiarch
    LD_LIBRARY_PATH=$lib timeout 30 "$work/example-$tree-$route/limhost" 127.0.0.1 "$port" 3 \
        </dev/null >"$work/example-$tree-$route.log" 2>&1 &
    pids+=($!)
done
for i in "${!routes[@]}"; do
    r=${routes[$i]}
    out=$work/example-${r%%:*}-${r#*:}.log
    wait "${pids[$i]}" || {
        cat "$out" >&2
        fail "the example host built through $r ended with an error"
    }
    grep -q 'notification 2001 (connected)' "$out" && grep -q 'frame type 3000, 48 bytes' "$out" || {
        cat "$out" >&2
        fail "the example host built through $r saw no link or no echo"
    }
done
say "the example host of each build (${routes[*]}) connected to limsim and got its frame back"
# The Python example through the packaged limlink and libraries.
if [[ -x /usr/bin/python3 ]]; then
    PYTHONPATH=$debroot/usr/lib/python3/dist-packages \
        LIMLINK_GEARLINK=$debroot/usr/lib/$multiarch/libGearlink.so.1 \
        timeout 30 /usr/bin/python3 "$repo/bindings/python/examples/watch_device.py" 127.0.0.1 "$port" 3 \
        </dev/null >"$work/example-python.log" 2>&1 &&
        grep -q 'connected (2001)' "$work/example-python.log" &&
        grep -q 'frame type 3000, 53 bytes' "$work/example-python.log" || {
        cat "$work/example-python.log" >&2
        fail "the Python example on the packaged limlink saw no link or no echo"
    }
    say "the Python example on python3-limlink connected to limsim and got its frame back"
else
    say "skipped the Python example: no /usr/bin/python3"
fi
echo "install: passed"
