#!/usr/bin/env bash
# The install phase: follows the README's two install recipes, each in a
# build folder of its own, without changing the machine. The package recipe
# makes the Debian packages, checks each with lintian (any error fails) and
# with apt-get install -s, and unpacks them into a staging root. The source
# recipe installs into a prefix as "$HOME/limlink" (HOME is a folder of the
# phase) and, with DESTDIR, as into /usr/local. In the trees it checks the
# libraries, that the installed tools run without LD_LIBRARY_PATH, the
# dissector where tshark finds it, and it builds the example host of
# examples/ through find_package and pkg-config (PKG_CONFIG_PATH as the
# README sets it) and runs every build against the installed limsim.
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

packages=(cmake ninja-build g++ gcc pkg-config dpkg-dev file binutils libncurses-dev help2man groff-base lintian
    tshark)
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

version=$(sed -n 's/^project(limlink VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
major=${version%%.*}
multiarch=$(gcc -print-multiarch)
runtime=liblimlink$major
debs=$work/debs
debroot=$work/debroot
home=$work/home
prefix=$home/limlink
destdir=$work/destdir
rm -rf "$debs" "$debroot" "$home" "$destdir" "$work"/example-* "$work"/*.log

# --- The package recipe ("Debian packages" in the README) ------------------
say "package recipe: build in build-deb, cpack, lintian, unpack into $debroot"
cmake -S "$repo" -B "$work/build-deb" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLIM_BUILD_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$work/build-deb" -j "$(nproc)" >/dev/null
(cd "$work/build-deb" && cpack -G DEB -B "$debs" >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log" >&2
    fail "cpack"
}

# limbridge is built only where libmosquitto-dev, libtomlplusplus-dev, nlohmann-json3-dev and
# libssl-dev are installed (the test command installs them); where it is, every check of the
# other tools holds for it too, and its package must be there.
bridge=()
if [[ -x $work/build-deb/tools/limbridge/limbridge ]]; then
    bridge=(limbridge)
else
    say "limbridge is not built here (no libmosquitto-dev, libtomlplusplus-dev, nlohmann-json3-dev or libssl-dev): its checks are left out"
fi

# The packages of the libraries and tools, each with the dependencies a
# clean machine needs.
declare -A depends_on=([liblimlink-dev]="$runtime (= $version)" [limlink-tools]="$runtime (= $version)"
    [$runtime]="libstdc++6" [limbridge]="$runtime (= $version)")
for name in "$runtime" liblimlink-dev limlink-tools "${bridge[@]}"; do
    deb=$(ls "$debs/${name}_${version}_"*.deb 2>/dev/null) || fail "no package $name"
    deps=$(dpkg-deb -f "$deb" Depends)
    [[ "$deps" == *"${depends_on[$name]}"* ]] || fail "$name depends on '$deps', not on ${depends_on[$name]}"
    say "$(basename "$deb"): Depends: $deps"
done
# A bridge with Sparkplug B payloads needs protobuf-c's library on the machine.
if ((${#bridge[@]})) && "$work/build-deb/tools/limbridge/limbridge" --version | grep -q "Sparkplug B"; then
    deps=$(dpkg-deb -f "$(ls "$debs/limbridge_${version}_"*.deb)" Depends)
    [[ "$deps" == *libprotobuf-c1* ]] || fail "limbridge has Sparkplug B but depends on '$deps', not on libprotobuf-c1"
fi
# The Python package python3-limlink: pure Python, on the runtime package.
pydeb=$(ls "$debs/python3-limlink_${version}_all.deb" 2>/dev/null) || fail "no package python3-limlink"
pydeps=$(dpkg-deb -f "$pydeb" Depends)
[[ "$pydeps" == *"python3:any"* && "$pydeps" == *"$runtime (= $version)"* ]] ||
    fail "python3-limlink depends on '$pydeps', not on python3 and $runtime (= $version)"
say "$(basename "$pydeb"): Depends: $pydeps"
# Every package made here, whichever component it comes from: lintian's
# errors fail the phase, its warnings are shown.
for deb in "$debs"/*.deb; do
    name=$(dpkg-deb -f "$deb" Package)
    lintian --fail-on error "$deb" \
        >"$work/lintian-$name.log" 2>&1 || {
        cat "$work/lintian-$name.log" >&2
        fail "lintian finds errors in $(basename "$deb")"
    }
    grep -v '^running with root privileges' "$work/lintian-$name.log" | sed "s/^/install: lintian: /" || true
    dpkg-deb -x "$deb" "$debroot"
    for f in copyright changelog.gz; do
        [[ -f "$debroot/usr/share/doc/$name/$f" ]] || fail "$name has no /usr/share/doc/$name/$f"
    done
done
say "lintian: no errors in $(ls "$debs"/*.deb | wc -l) package(s)"
# apt resolves the packages against this machine's archive without
# installing anything.
if command -v apt-get >/dev/null && [[ "$(id -u)" -eq 0 ]]; then
    apt-get install -s -q "$debs"/*.deb </dev/null >"$work/apt-simulate.log" 2>&1 || {
        cat "$work/apt-simulate.log" >&2
        fail "apt-get cannot install the packages"
    }
    say "apt-get install -s resolves every package"
fi
for tool in limsim limctl "${bridge[@]}"; do
    page=$debroot/usr/share/man/man1/$tool.1.gz
    zcat "$page" 2>/dev/null | grep -q '^\.SH NAME' || fail "no manual page $page"
    # As man shows it on a terminal of 80 columns (backspaced bold undone).
    wide=$(zcat "$page" | groff -man -Tascii -rLL=80n 2>/dev/null | sed 's/\x08.//g' |
        awk 'length > 80' | wc -l)
    [[ $wide -eq 0 ]] || fail "$tool's manual page has $wide lines wider than 80 columns"
done
for tool in limsim "${bridge[@]}"; do
    zcat "$debroot/usr/share/man/man1/$tool.1.gz" | grep -q '^\.SH SYNOPSIS' ||
        fail "$tool's manual page runs its usage into the description"
done
say "the manual pages fit 80 columns; limsim${bridge:+ and limbridge} with a synopsis of their own"
if ((${#bridge[@]})); then
    for f in usr/share/doc/limbridge/examples/limbridge.toml lib/systemd/system/limbridge.service; do
        [[ -f "$debroot/$f" ]] || fail "the package limbridge has no /$f"
    done
    say "the package limbridge holds its example configuration and systemd unit"
fi
# Where this tshark loads global Lua plugins from, as it says itself.
if global=$(tshark -G folders 2>/dev/null | sed -n 's/^Global Lua Plugins:[[:space:]]*//p') &&
    [[ -n "$global" ]]; then
    [[ -f "$debroot$global/lim.lua" ]] || fail "the package puts lim.lua elsewhere than $global"
    say "the package's dissector lies in tshark's global Lua plugin folder $global"
fi

# --- The source recipe ("From source" in the README) -----------------------
say "source recipe: build in build-source, install into $prefix and (DESTDIR) /usr/local"
cmake -S "$repo" -B "$work/build-source" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLIM_BUILD_TESTS=OFF \
    >/dev/null
cmake --build "$work/build-source" -j "$(nproc)" >/dev/null
DESTDIR=$destdir cmake --install "$work/build-source" >/dev/null
HOME=$home cmake --install "$work/build-source" --prefix "$home/limlink" >/dev/null

# The libraries of every tree: SONAME, the version links, six exports; the
# headers, tools and dissector beside them.
declare -A libdir_of=(["$prefix"]=lib ["$destdir/usr/local"]=lib ["$debroot/usr"]=lib/$multiarch)
for root in "${!libdir_of[@]}"; do
    libdir=$root/${libdir_of[$root]}
    for lib in Gearlink Gearscout; do
        so=$libdir/lib$lib.so.$version
        [[ -f "$so" && -L "$libdir/lib$lib.so.$major" && -L "$libdir/lib$lib.so" ]] ||
            fail "lib$lib.so, .so.$major and .so.$version are not all in $libdir"
        soname=$(readelf -d "$so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
        [[ "$soname" == "lib$lib.so.$major" ]] || fail "$so has SONAME '$soname'"
        sh "$repo/tests/${lib,,}/check_exports.sh" "$so" >/dev/null || fail "$so exports more than six"
    done
    for f in include/gearlink.h include/gearscout.h include/lim_api.h include/lim_frame.h bin/limsim bin/limctl \
        "${bridge[@]/#/bin/}" "${libdir_of[$root]}/wireshark/plugins/lim.lua"; do
        [[ -f "$root/$f" ]] || fail "$root/$f is missing"
    done
    cmp -s "$libdir/wireshark/plugins/lim.lua" "$repo/tools/wireshark/lim.lua" ||
        fail "$root holds another lim.lua than tools/wireshark/"
done
say "every tree holds the headers, the tools, the dissector and libraries with SONAME .so.$major"

# The installed tools find their libraries by themselves, wherever the tree
# lies; the packages' binaries carry no search path.
for root in "$prefix" "$destdir/usr/local"; do
    for tool in limsim limctl "${bridge[@]}"; do
        runpath=$(readelf -d "$root/bin/$tool" | sed -n 's/.*Library runpath: \[\(.*\)\]/\1/p')
        [[ "$runpath" == "\$ORIGIN/../lib" ]] || fail "$root/bin/$tool has RUNPATH '$runpath'"
    done
    env -u LD_LIBRARY_PATH "$root/bin/limctl" version >"$work/limctl-version.log" 2>&1 ||
        fail "$root/bin/limctl does not run: $(cat "$work/limctl-version.log")"
    if ((${#bridge[@]})); then
        env -u LD_LIBRARY_PATH "$root/bin/limbridge" --version >"$work/limbridge-version.log" 2>&1 ||
            fail "$root/bin/limbridge does not run: $(cat "$work/limbridge-version.log")"
    fi
done
for tool in limsim limctl "${bridge[@]}"; do
    ! readelf -d "$debroot/usr/bin/$tool" | grep -q -i 'rpath\|runpath' || fail "the packaged $tool has a search path"
done
say "the installed limctl${bridge:+ and limbridge} run from both source trees without LD_LIBRARY_PATH (RUNPATH \$ORIGIN/../lib)"

# The README's line for the dissector of a source install: tshark then has it
# in its personal plugin folder.
HOME=$home bash -c 'mkdir -p ~/.local/lib/wireshark/plugins &&
    cp "$HOME/limlink/lib/wireshark/plugins/lim.lua" ~/.local/lib/wireshark/plugins/'
HOME=$home tshark -G protocols 2>/dev/null | grep -q $'\tlim$' ||
    fail "tshark does not load the dissector copied as the README says"
say "tshark loads the dissector of the source install from its personal plugin folder"

# Builds the example host in ROOT (an installed prefix) through ROUTE. With
# SYSROOT the tree was unpacked there from packages whose files name /usr.
build_example() {
    local root=$1 route=$2 out=$3 sysroot=${4:-} pc_dir=$1/${libdir_of[$1]}/pkgconfig
    mkdir -p "$out"
    case $route in
        find_package)
            cmake -S "$repo/examples" -B "$out" -G Ninja -DCMAKE_PREFIX_PATH="$root" \
                -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF >"$out/build.log" 2>&1 &&
                cmake --build "$out" >>"$out/build.log" 2>&1
            ;;
        pkg-config)
            # A prefix tree as the README says (PKG_CONFIG_PATH); the
            # packages' tree only by its own files, never a copy installed
            # on the machine: under a sysroot /usr/include is no system
            # folder of this build.
            if [[ -n "$sysroot" ]]; then
                PKG_CONFIG_LIBDIR=$pc_dir PKG_CONFIG_PATH= PKG_CONFIG_SYSROOT_DIR=$sysroot \
                    PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 \
                    pkg-config --cflags --libs gearlink gearscout
            else
                PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs gearlink gearscout
            fi >"$out/flags" 2>"$out/build.log" &&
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
for tree in prefix deb; do
    root=$prefix sysroot=
    [[ $tree == deb ]] && root=$debroot/usr sysroot=$debroot
    for route in find_package pkg-config; do
        build_example "$root" "$route" "$work/example-$tree-$route" "$sysroot"
        routes+=("$tree:$route")
    done
done
say "the example host builds through find_package and pkg-config in both trees"

# The installed limsim, run from the prefix; every build of the example
# talks to it at once, each over a link of its own. The port file of an
# earlier run must go first: read before this limsim has written its own, it
# names a port where nothing listens any more, and every host is refused.
rm -f "$work/port"
"$prefix/bin/limsim" --echo --quiet --port-file "$work/port" --duration 60 </dev/null \
    >"$work/limsim.log" 2>&1 &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    [[ -s "$work/port" ]] && break
    sleep 0.05
done
[[ -s "$work/port" ]] || fail "limsim wrote no port within 5 s"
port=$(cat "$work/port")

# Each host runs for 8 s: time for five attempts 1.5 s apart, should a
# loaded machine fail the first.
pids=()
for r in "${routes[@]}"; do
    tree=${r%%:*} route=${r#*:}
    lib=$prefix/lib
    [[ $tree == deb ]] && lib=$debroot/usr/lib/$multiarch
    LD_LIBRARY_PATH=$lib timeout 30 "$work/example-$tree-$route/limhost" 127.0.0.1 "$port" 8 \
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
        timeout 30 /usr/bin/python3 "$repo/bindings/python/examples/watch_device.py" 127.0.0.1 "$port" 8 \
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
