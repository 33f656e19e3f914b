#!/usr/bin/env bash
# The Python phase: builds the limlink package (sdist and wheel, offline),
# installs it into a fresh virtual environment the way the docs say (pip, no
# package index), and runs its pytest suite against the release build's
# libraries and limsim, the example script included. The minute-long soak
# under forced garbage collection runs beside the other tests.
#
#   bash scripts/test-python.sh [BUILD_DIR]       (default: build/release)
#
# BUILD_DIR is built (libraries and limsim only) when they are not there. As
# root it installs the Debian packages it needs when they are missing, and runs
# the tests in a network namespace with nothing but loopback, so that the
# discovery tests' multicast cannot reach a real network; without root those
# are skipped, with the reason, where the machine has other interfaces.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build/release}
[[ $build == /* ]] || build=$repo/$build
work=$repo/build/python
python=/usr/bin/python3

say() { echo "python: $*"; }
fail() {
    echo "python: FAIL: $*" >&2
    exit 1
}

packages=(python3 python3-pytest python3-setuptools python3-wheel python3-build python3-venv
          python3-pip-whl python3-setuptools-whl iproute2)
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

gearlink=$build/gearlink/libGearlink.so.1
gearscout=$build/gearscout/libGearscout.so.1
limsim=$build/tools/limsim
if [[ ! -f $gearlink || ! -f $gearscout || ! -x $limsim ]]; then
    say "building the libraries and limsim into $build"
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLIM_WERROR=ON >/dev/null
    cmake --build "$build" -j "$(nproc)" --target Gearlink Gearscout limsim
fi

# Built from a copy: packaging writes its build folders beside the sources.
rm -rf "$work"
mkdir -p "$work"
cp -r "$repo/bindings/python" "$work/source"
rm -rf "$work/source/build" "$work/source/dist" "$work/source"/src/*.egg-info
export PYTHONDONTWRITEBYTECODE=1 PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1

"$python" -m build --no-isolation --sdist --wheel --outdir "$work/dist" "$work/source" \
    >"$work/build.log" 2>&1 || {
    cat "$work/build.log" >&2
    fail "python3 -m build"
}
version=$(sed -n 's/^project(limlink VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
wheel=$work/dist/limlink-$version-py3-none-any.whl
[[ -f $wheel ]] || fail "no $(basename "$wheel"): the package's version is not the project's $version"
"$python" - "$wheel" <<'EOF' || fail "the wheel lacks files"
import sys, zipfile
names = set(zipfile.ZipFile(sys.argv[1]).namelist())
want = {f"limlink/{n}" for n in ("__init__.py", "_native.py", "frame.py", "gearlink.py", "gearscout.py", "py.typed")}
sys.exit(f"missing {sorted(want - names)}" if want - names else 0)
EOF
say "built $(cd "$work/dist" && echo *)"

# The docs' route: a virtual environment that sees Debian's setuptools and
# wheel, and pip building from the sources with them, no index.
"$python" -m venv --system-site-packages "$work/venv" >/dev/null
venv_python=$work/venv/bin/python
"$venv_python" -m pip install -q --no-build-isolation "$work/source" \
    >"$work/pip.log" 2>&1 || {
    cat "$work/pip.log" >&2
    fail "pip install bindings/python"
}
installed=$("$venv_python" -c 'import limlink; print(limlink.__file__)')
[[ $installed == "$work/venv/"* ]] || fail "the tests would import $installed, not the installed copy"
say "pip installed limlink into $work/venv"

export LIMLINK_GEARLINK=$gearlink LIMLINK_GEARSCOUT=$gearscout LIMSIM=$limsim LIMLINK_REQUIRE_BUILD=1

in_ns=()
# shellcheck source=../tools/netns-pair.sh
source "$repo/tools/netns-pair.sh"
pids=()
cleanup() {
    # Each job is a subshell; its timeout passes the signal on to pytest.
    for pid in "${pids[@]}"; do
        pkill -TERM -P "$pid" 2>/dev/null || true
        kill "$pid" 2>/dev/null || true
    done
    netns_pair_down
}
trap cleanup EXIT
trap 'exit 130' INT TERM
if netns_loopback_up limpy; then
    in_ns=(ip netns exec "$NETNS_HOST")
    say "tests run in network namespace $NETNS_HOST (loopback only)"
else
    say "no network namespace ($NETNS_WHY): discovery tests run only if this machine has nothing but loopback"
fi
pytest_run() {
    local name=$1
    shift
    timeout 900 "${in_ns[@]}" "$venv_python" -m pytest -p no:cacheprovider -rs -q \
        --junitxml "$work/$name.xml" "$@" "$repo/bindings/python/tests" >"$work/$name.log" 2>&1
}

pytest_run soak -m soak &
pids+=($!)
pytest_run tests -m "not soak" &
pids+=($!)
(
    "${in_ns[@]}" "$limsim" --address 127.0.0.1 --echo --quiet --port-file "$work/example.port" \
        --duration 30 >"$work/example-limsim.log" 2>&1 &
    sim=$!
    for _ in $(seq 100); do
        [[ -s $work/example.port ]] && break
        sleep 0.05
    done
    rc=0
    timeout 60 "${in_ns[@]}" "$venv_python" "$repo/bindings/python/examples/watch_device.py" \
        127.0.0.1 "$(cat "$work/example.port")" 6 >"$work/example.log" 2>&1 || rc=$?
    kill "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
    exit $rc
) &
pids+=($!)

status=0
names=(soak tests example)
for i in "${!names[@]}"; do
    rc=0
    wait "${pids[$i]}" || rc=$?
    log=$work/${names[$i]}.log
    # pytest: 0 all passed, 1 some failed, 2 interrupted, 3 internal error,
    # 4 usage error, 5 no tests collected; anything but 0 fails the phase.
    if ((rc != 0)); then
        cat "$log" >&2
        echo "python: FAIL: ${names[$i]} ended with status $rc" >&2
        status=1
    elif [[ ${names[$i]} == example ]]; then
        if grep -q 'connected (2001)' "$log" && grep -q 'frame type 3000, 53 bytes' "$log"; then
            say "example: connected to limsim and got its frame back"
        else
            cat "$log" >&2
            echo "python: FAIL: the example saw no link or no echo" >&2
            status=1
        fi
    else
        say "${names[$i]}: $(tail -n 1 "$log")"
        grep '^SKIPPED' "$log" | sed 's/^/python:   /' || true
    fi
done
pids=()
((status == 0)) || exit 1
say "passed"
