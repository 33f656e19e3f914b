#!/usr/bin/env bash
# Builds and runs the benchmarks (not part of the test suite). Each prints a
# table of the library's figures beside plain loopback TCP measured in the
# same run, and the ratio.
#   bash scripts/bench.sh [--quick] [--batch] [--devices N[,N...]] [--build DIR] [NAME...]
# NAME is one or more of: latency throughput fanin flood slowhost idle
# openclose findframe bridge python dotnet wine watch budget slowread memory
# (default: all); python is a Python host through limlink against limsim
# --flood, beside a C host and plain TCP; dotnet is a C# host (Mono) through
# Limlink against 8 limsim --flood devices, beside the same (needs
# mono-devel); wine runs the 32-bit DLL under wine (bench/wine/run.sh;
# the first run makes a wine prefix, which takes a while); watch is limctl
# watch over 10 000 limsim devices (bench/watch.sh; tmux adds the live view's
# row); slowread has one host keep frames waiting for 1000 devices that read
# 1 MB/s each beside 9000 idle ones, on Linux and (where the cross compiler
# and wine are) under wine (bench/slowread/run.sh); memory has one host
# process take a flood from a tenth of 10 000 devices with its default
# budget and with 64 MiB, and 64 MiB frames for 100 devices that read
# nothing, on Linux (the frames under a 2 GiB address limit) and with the
# 32-bit DLL under wine (bench/memory/run.sh). cluster, asked for by name
# only (not in "all"), is limbridge at plant scale: several bridges with their
# own limsim devices into three nats-server nodes, one consumer, beside the
# broker alone, each also with a node killed (bench/cluster/run.py; it takes
# its shape from BENCH_CLUSTER_ARGS, e.g. "--bridges 4 --devices 250").
# --quick shortens every
# phase; --devices sets the device counts of fanin (the first), flood, idle,
# budget (the first) and bridge (wine, watch, slowread, dotnet and memory take
# the first); --batch has the C hosts (not python, dotnet, watch, wine,
# slowread, memory) take their frames through the batch callback.
# Run as root to
# have missing packages installed (pkg-config and libzmq3-dev only add
# flood's ZeroMQ row; bridge needs mosquitto, libmosquitto-dev,
# libtomlplusplus-dev, libssl-dev and, for its Sparkplug B payloads,
# libprotobuf-c-dev and protobuf-c-compiler, and builds the tools for limbridge).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench
options=()
batch=()
names=()
while (($#)); do
  case "$1" in
    --quick) options+=(--quick) ;;
    --batch) batch=(--batch) ;;
    --devices) options+=(--devices "$2"); shift ;;
    --build) build=$2; shift ;;
    -h | --help) sed -n '2,34p' "$0"; exit 0 ;;
    latency | throughput | fanin | flood | slowhost | idle | openclose | findframe | bridge | python | dotnet | wine | watch | budget | slowread | memory | cluster) names+=("$1") ;;
    *) echo "bench: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done
((${#names[@]})) || names=(latency throughput fanin flood slowhost idle openclose findframe bridge python dotnet wine watch budget slowread memory)

wanted=(cmake ninja-build g++ pkg-config libbenchmark-dev libzmq3-dev)
tools=OFF
if [[ " ${names[*]} " == *" bridge "* || " ${names[*]} " == *" cluster "* ]]; then
  wanted+=(mosquitto libmosquitto-dev libtomlplusplus-dev nlohmann-json3-dev libssl-dev libncurses-dev
           libprotobuf-c-dev protobuf-c-compiler)
  tools=ON
fi
# The cluster's nodes, and the test suite's helpers that start them.
if [[ " ${names[*]} " == *" cluster "* ]]; then
  wanted+=(nats-server python3 python3-pytest python3-paho-mqtt)
fi
# The Python and C# rows drive limsim; watch runs limsim and limctl.
if [[ " ${names[*]} " == *" python "* || " ${names[*]} " == *" dotnet "* || " ${names[*]} " == *" watch "* ]]; then
  wanted+=(libncurses-dev)
  tools=ON
fi
[[ " ${names[*]} " == *" dotnet "* ]] && wanted+=(mono-devel)
need=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if ((${#need[@]})); then
  if [ "$(id -u)" -eq 0 ]; then
    apt-get -o DPkg::Lock::Timeout=900 update -q && DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -q "${need[@]}"
  else
    echo "bench: missing packages: ${need[*]} (run as root to have them installed)" >&2
    for p in "${need[@]}"; do
      [[ $p == libbenchmark-dev || $p == libzmq3-dev || $p == pkg-config ||
         $p == libprotobuf-c-dev || $p == protobuf-c-compiler ]] || exit 1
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
  if [ "$n" = python ] || [ "$n" = dotnet ]; then
    # The Python or C# host's load source and its C counterpart; the C#
    # host itself is built with Mono's compiler below.
    [[ " ${targets[*]-} " == *" hostrate_bench "* ]] || targets+=(limsim hostrate_bench)
    [ "$n" = dotnet ] && targets+=(dotnet_host)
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
  if [ "$n" = cluster ]; then
    targets+=(cluster_peer)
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
cmake_targets=()
for t in "${targets[@]}"; do
  [ "$t" = dotnet_host ] || cmake_targets+=("$t")
done
cmake --build "$build" --parallel 4 --target "${cmake_targets[@]}"

for t in "${targets[@]}"; do
  case $t in
    limsim | slowread_host | memory_host) continue ;;
    limctl) t=watch_bench ;;
    hostrate_bench) [[ " ${names[*]} " == *" python "* ]] || continue; t=python_bench ;;
    dotnet_host) t=dotnet_bench ;;
    wine_farm) t=wine_bench ;;
    slowread_farm) t=slowread_bench ;;
    cluster_peer) t=cluster_bench ;;
    memory_farm) t=memory_bench ;;
  esac
  echo
  echo "== ${t%_bench}"
  start=$SECONDS
  if [ "$t" = python_bench ]; then
    python3 bench/python_host.py --build "$build" "${options[@]}"
  elif [ "$t" = dotnet_bench ]; then
    bash bindings/dotnet/build.sh "$build/dotnet" >/dev/null
    mcs -sdk:4.5 -optimize+ -warnaserror+ -r:"$build/dotnet/Limlink.dll" -r:System.Core \
      -out:"$build/dotnet/DotnetHost.exe" bench/dotnet/DotnetHost.cs
    python3 bench/dotnet_host.py --build "$build" --dotnet "$build/dotnet" "${options[@]}"
  elif [ "$t" = watch_bench ]; then
    bash bench/watch.sh "$build" "${options[@]}"
  elif [ "$t" = wine_bench ]; then
    bash bench/wine/run.sh "$build" "${options[@]}"
  elif [ "$t" = cluster_bench ]; then
    # shellcheck disable=SC2086
    /usr/bin/python3 bench/cluster/run.py --build "$build" ${BENCH_CLUSTER_ARGS-} \
      $([[ " ${options[*]-} " == *" --quick "* ]] && echo --quick)
  elif [ "$t" = slowread_bench ]; then
    bash bench/slowread/run.sh "$build" "${options[@]}"
  elif [ "$t" = memory_bench ]; then
    bash bench/memory/run.sh "$build" "${options[@]}"
  elif [ "$t" = findframe_bench ]; then
    min=0.5
    [[ " ${options[*]-} " == *" --quick "* ]] && min=0.1
    "$build/bench/$t" --benchmark_min_time=$min
  else
    "$build/bench/$t" "${options[@]}" "${batch[@]}"
  fi
  echo "(${t%_bench}: $((SECONDS - start)) s)"
done
