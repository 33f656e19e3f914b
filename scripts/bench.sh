#!/usr/bin/env bash
# Builds and runs the benchmarks (not part of the test suite). Each prints a
# table of the library's figures beside plain loopback TCP measured in the
# same run, and the ratio.
#   bash scripts/bench.sh [--quick] [--devices N[,N...]] [--build DIR] [NAME...]
# NAME is one or more of: latency throughput fanin flood slowhost idle
# openclose findframe bridge python wine watch budget slowread memory
# (default: all);
# python is a Python host through limlink against limsim --flood, beside a C
# host and plain TCP; wine runs the 32-bit DLL under wine (bench/wine/run.sh;
# the first run makes a wine prefix, which takes a while); watch is limctl
# watch over 10 000 limsim devices (bench/watch.sh; tmux adds the live view's
# row); slowread has one host keep frames waiting for 1000 devices that read
# 1 MB/s each beside 9000 idle ones, on Linux and (where the cross compiler
# and wine are) under wine (bench/slowread/run.sh); memory has one host
# process take a flood from a tenth of 10 000 devices with its default
# budget and with 64 MiB, and 64 MiB frames for 100 devices that read
# nothing, on Linux (the frames under a 2 GiB address limit) and with the
# 32-bit DLL under wine (bench/memory/run.sh). --quick shortens every
# phase; --devices sets the device counts of fanin (the first), flood, idle,
# budget (the first) and bridge (wine, watch, slowread and memory take the
# first).
# Run as root to
# have missing packages installed (pkg-config and libzmq3-dev only add
# flood's ZeroMQ row; bridge needs mosquitto, libmosquitto-dev,
# libtomlplusplus-dev and libssl-dev, and builds the tools for limbridge).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench
options=()
names=()
while (($#)); do
  case "$1" in
    --quick) options+=(--quick) ;;
    --devices) options+=(--devices "$2"); shift ;;
    --build) build=$2; shift ;;
    -h | --help) sed -n '2,26p' "$0"; exit 0 ;;
    latency | throughput | fanin | flood | slowhost | idle | openclose | findframe | bridge | python | wine | watch | budget | slowread | memory) names+=("$1") ;;
    *) echo "bench: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done
((${#names[@]})) || names=(latency throughput fanin flood slowhost idle openclose findframe bridge python wine watch budget slowread memory)

wanted=(cmake ninja-build g++ pkg-config libbenchmark-dev libzmq3-dev)
tools=OFF
if [[ " ${names[*]} " == *" bridge "* ]]; then
  wanted+=(mosquitto libmosquitto-dev libtomlplusplus-dev libssl-dev libncurses-dev)
  tools=ON
fi
# The Python row drives limsim; watch runs limsim and limctl.
if [[ " ${names[*]} " == *" python "* || " ${names[*]} " == *" watch "* ]]; then
  wanted+=(libncurses-dev)
  tools=ON
fi
need=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if ((${#need[@]})); then
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}"
  else
    echo "bench: missing packages: ${need[*]} (run as root to have them installed)" >&2
    for p in "${need[@]}"; do
      [[ $p == libbenchmark-dev || $p == libzmq3-dev || $p == pkg-config ]] || exit 1
    done
  fi
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLIM_BUILD_BENCH=ON \
  -DLIM_BUILD_TESTS=OFF -DLIM_BUILD_TOOLS=$tools >/dev/null
targets=()
for n in "${names[@]}"; do
  if [ "$n" = findframe ] && ! grep -q '^benchmark_DIR:PATH=/' "$build/CMakeCache.txt"; then
    echo "bench: Google Benchmark is missing, findframe is skipped" >&2
    continue
  fi
  if [ "$n" = python ]; then
    # The Python host's load source and its C counterpart.
    targets+=(limsim hostrate_bench)
    continue
  fi
  if [ "$n" = watch ]; then
    targets+=(limsim limctl)
    continue
  fi
  if [ "$n" = wine ]; then
    # The Linux devices; the Windows host is cross-built by bench/wine/run.sh.
    targets+=(wine_farm)
    continue
  fi
  if [ "$n" = slowread ]; then
    # The devices and the Linux host; bench/slowread/run.sh cross-builds the
    # Windows one.
    targets+=(slowread_farm slowread_host)
    continue
  fi
  if [ "$n" = memory ]; then
    # The devices and the Linux host; bench/memory/run.sh cross-builds the
    # Windows one.
    targets+=(memory_farm memory_host)
    continue
  fi
  targets+=("${n}_bench")
done
((${#targets[@]})) || exit 1
cmake --build "$build" --parallel 4 --target "${targets[@]}"

for t in "${targets[@]}"; do
  case $t in
    limsim | slowread_host | memory_host) continue ;;
    limctl) t=watch_bench ;;
    hostrate_bench) t=python_bench ;;
    wine_farm) t=wine_bench ;;
    slowread_farm) t=slowread_bench ;;
    memory_farm) t=memory_bench ;;
  esac
  echo
  echo "== ${t%_bench}"
  start=$SECONDS
  if [ "$t" = python_bench ]; then
    python3 bench/python_host.py --build "$build" "${options[@]}"
  elif [ "$t" = watch_bench ]; then
    bash bench/watch.sh "$build" "${options[@]}"
  elif [ "$t" = wine_bench ]; then
    bash bench/wine/run.sh "$build" "${options[@]}"
  elif [ "$t" = slowread_bench ]; then
    bash bench/slowread/run.sh "$build" "${options[@]}"
  elif [ "$t" = memory_bench ]; then
    bash bench/memory/run.sh "$build" "${options[@]}"
  elif [ "$t" = findframe_bench ]; then
    min=0.5
    [[ " ${options[*]-} " == *" --quick "* ]] && min=0.1
    "$build/bench/$t" --benchmark_min_time=$min
  else
    "$build/bench/$t" "${options[@]}"
  fi
  echo "(${t%_bench}: $((SECONDS - start)) s)"
done
