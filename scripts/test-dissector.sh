#!/usr/bin/env bash
# The dissector phase: checks tools/wireshark/lim.lua with tshark.
#
#   bash scripts/test-dissector.sh [WORK_DIR]      (default: build/dissector/)
#
# 1. A recorded session: tcpdump on loopback records limctl talking through
#    Gearlink to limsim, which writes in 7-byte pieces and spoils the check
#    word of every third frame it writes. Every frame either side logged must
#    be dissected with its type, length and route; the spoiled ones, and only
#    they, flagged; the device's frames reassembled from several segments.
# 2. A recorded discovery, where a private pair of network namespaces can be
#    made: limctl discover and config against limsim --discovery on UDP 2111.
# 3. Made captures (text2pcap): several frames, garbage and a broken header in
#    one TCP segment, a frame and a magic split over segments, and datagrams
#    to port 2111 with several frames, a configuration record and a cut frame.
#
# As root it installs tshark and tcpdump when they are missing; elsewhere,
# without them or without the right to capture, it prints one line saying
# what it skipped and why, and exits 0.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$repo/build/dissector}
mkdir -p "$work"
work=$(cd "$work" && pwd)
tools_build=${LIM_TOOLS_BUILD:-$repo/build/install/build}
lua=$repo/tools/wireshark/lim.lua

say() { echo "dissector: $*"; }
skip() {
    say "skipped: $*"
    exit 0
}
fail() {
    echo "dissector: FAIL: $*" >&2
    exit 1
}
is_root() { [[ "$(id -u)" -eq 0 ]]; }

if ! command -v tshark >/dev/null || ! command -v text2pcap >/dev/null ||
    ! command -v tcpdump >/dev/null; then
    is_root || skip "tshark or tcpdump missing and installing them needs root"
    say "installing tshark and tcpdump"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q </dev/null
    apt-get install -y -q --no-install-recommends tshark tcpdump </dev/null
fi
is_root || skip "recording on loopback with tcpdump needs root"

rm -rf "$work"/*
cmake -S "$repo" -B "$tools_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLIM_BUILD_TESTS=OFF \
    >/dev/null
cmake --build "$tools_build" -j "$(nproc)" --target limsim limctl >/dev/null
limsim=$tools_build/tools/limsim
limctl=$tools_build/tools/limctl/limctl

pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    if [[ -n "${NETNS_HOST:-}" ]]; then netns_pair_down; fi
}
trap cleanup EXIT

# tshark with the dissector; TCP links are found by their content.
dissect() {
    tshark -r "$1" -X "lua_script:$lua" -o tcp.try_heuristic_first:TRUE "${@:2}" 2>"$work/tshark.err" ||
        {
            cat "$work/tshark.err" >&2
            fail "tshark could not read $1"
        }
}

# One line per LIM frame: "SRCPORT TYPE LENGTH ROUTE STATUS SEGMENTS", where a
# packet with several frames gives several lines.
frames_of() {
    dissect "$1" -Y lim -T fields -E separator=/t -E aggregator=';' -e tcp.srcport -e udp.srcport \
        -e lim.type -e lim.length -e lim.route -e lim.check_word.status -e tcp.segment.count |
        awk -F'\t' '{ port = ($1 != "" ? $1 : $2); seg = ($7 == "" ? 1 : $7)
                      n = split($3, t, ";"); split($4, l, ";"); split($5, r, ";"); split($6, s, ";")
                      for (i = 1; i <= n; i++) print port, t[i], l[i], r[i], s[i], seg }'
}

# start_capture OUT FILTER COMMAND...: runs COMMAND (tcpdump, perhaps behind
# ip netns exec) writing to OUT and waits (bounded) until it listens.
start_capture() {
    local out=$1 filter=$2
    shift 2
    # Immediate mode: a packet reaches the file at once, not when the
    # capture buffer fills or times out, so that stopping loses none.
    "$@" --immediate-mode -U -w "$out" "$filter" >/dev/null 2>"$out.log" &
    pids+=($!)
    for _ in $(seq 100); do
        grep -q 'listening on' "$out.log" && return 0
        sleep 0.05
    done
    cat "$out.log" >&2
    fail "tcpdump did not start within 5 s"
}

stop_capture() {
    local p=${pids[-1]}
    sleep 0.3
    kill -INT "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
    unset 'pids[-1]'
}

wait_file() {
    for _ in $(seq 100); do
        [[ -s "$1" ]] && return 0
        sleep 0.05
    done
    fail "$1 did not appear within 5 s"
}

# --- 1. The recorded TCP session --------------------------------------------
"$limsim" --split 7 --bad-check-every 3 --echo --port-file "$work/port" --duration 40 \
    </dev/null >"$work/limsim.log" 2>&1 &
pids+=($!)
wait_file "$work/port"
port=$(cat "$work/port")
start_capture "$work/session.pcap" "tcp port $port" tcpdump -i lo
# Long enough for the first keep-alive (5 s) and its reply.
LD_LIBRARY_PATH=$tools_build/gearlink:$tools_build/gearscout timeout 30 "$limctl" connect 1 \
    127.0.0.1 "$port" --make 3000:64 --make 116:368 --make 4000:1500 --seconds 7 </dev/null \
    >"$work/limctl.log" 2>&1 || fail "limctl connect ended with $?"
stop_capture

# limsim logs each frame it reads (rx) and writes (tx, "(fault)" when spoiled).
expected=$(sed -nE 's/.* (rx|tx)( \(fault\))? type ([0-9]+)( \([^)]*\))? len ([0-9]+) route ([0-9]+) .*/\1 \3 \5 \6 \2/p' \
    "$work/limsim.log" | awk -v p="$port" '{print ($1 == "tx" ? p : "host"), $2, $3, $4, ($5 == "" ? 1 : 0)}' |
    sort)
seen=$(frames_of "$work/session.pcap" | awk -v p="$port" '{print ($1 == p ? p : "host"), $2, $3, $4, $5}' | sort)
[[ -n "$expected" ]] || fail "limsim logged no frame"
if [[ "$expected" != "$seen" ]]; then
    diff <(echo "$expected") <(echo "$seen") >&2 || true
    fail "the dissected frames of the session differ from the frames limsim logged (< logged, > dissected)"
fi
for t in 10 11 3000 116 4000; do
    grep -q " $t " <<<"$seen" || fail "the session holds no frame of type $t"
done
bad=$(grep -c ' 0$' <<<"$seen" || true)
((bad > 0)) || fail "limsim spoiled no frame"
flagged=$(dissect "$work/session.pcap" -Y lim.check_word.bad -T fields -e frame.number | wc -l)
((flagged == bad)) || fail "$bad frames have a wrong check word, $flagged are flagged"
split=$(frames_of "$work/session.pcap" | awk -v p="$port" '$1 == p && $6 > 1' | wc -l)
((split > 0)) || fail "no frame of the device was reassembled from several segments"
say "session: $(wc -l <<<"$seen") frames dissected as logged, $bad wrong check words flagged, $split reassembled"

# --- 2. The recorded discovery ---------------------------------------------
# shellcheck source=../tools/netns-pair.sh
source "$repo/tools/netns-pair.sh"
if netns_pair_up limws; then
    ip netns exec "$NETNS_DEV" "$limsim" --address "$NETNS_DEV_IP" --discovery "$NETNS_DEV_IP" \
        --devices 3 --port-file "$work/disc-ports" --duration 30 </dev/null >"$work/disc-sim.log" 2>&1 &
    pids+=($!)
    wait_file "$work/disc-ports"
    start_capture "$work/discovery.pcap" "udp port 2111" ip netns exec "$NETNS_HOST" tcpdump -i any
    printf "$(for i in $(seq 0 327); do printf '\\%03o' $((i % 256)); done)" >"$work/record"
    LD_LIBRARY_PATH=$tools_build/gearlink:$tools_build/gearscout timeout 30 ip netns exec "$NETNS_HOST" \
        "$limctl" discover --seconds 2 </dev/null >"$work/discover.log" 2>&1 || fail "limctl discover: $?"
    LD_LIBRARY_PATH=$tools_build/gearlink:$tools_build/gearscout timeout 30 ip netns exec "$NETNS_HOST" \
        "$limctl" config --source "$NETNS_HOST_IP" "$work/record" </dev/null >"$work/config.log" 2>&1 ||
        fail "limctl config: $?"
    stop_capture
    got=$(frames_of "$work/discovery.pcap")
    grep -q '^[0-9]* 100 40 0 1 1$' <<<"$got" || fail "no discovery request dissected: $got"
    grep -q '^[0-9]* 101 40 0 1 1$' <<<"$got" || fail "no announcement dissected: $got"
    grep -q '^[0-9]* 116 368 0 1 1$' <<<"$got" || fail "no configuration frame dissected: $got"
    # limsim answers with one datagram holding an announcement per device.
    dissect "$work/discovery.pcap" -Y 'lim.type == 101' -T fields -e lim.param2 | grep -q '^0,1,2$' ||
        fail "the three announcements of one datagram are not all dissected"
    dissect "$work/discovery.pcap" -Y "lim.announced_address == $NETNS_DEV_IP" -T fields \
        -e lim.announced_address | grep -q "^$NETNS_DEV_IP" || fail "the announced address is not dotted"
    dissect "$work/discovery.pcap" -Y 'lim.type == 116' -T fields -e lim.ldbconfig | head -1 |
        grep -q '^000102030405' || fail "the LDBCONFIG record is not shown as its bytes"
    say "discovery: request, three announcements in one datagram and a configuration frame dissected"
    netns_pair_down
    unset NETNS_HOST
else
    say "discovery recording skipped: $NETNS_WHY"
    unset NETNS_HOST
fi

# --- 3. Made captures -------------------------------------------------------
# The hex of a LIM frame: TYPE ROUTE TOTAL [P0 P1 P2 P3]; BAD=1 spoils the
# check word. The body is TOTAL - 40 bytes counting up from 0.
le32() { printf '%02x%02x%02x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }
frame() {
    local type=$1 route=$2 total=$3 p0=${4:-0} p1=${5:-0} p2=${6:-0} p3=${7:-0} i
    local check=$((0xF5EC96A5 ^ 0x01000000 ^ type ^ p0 ^ p1 ^ p2 ^ p3 ^ total))
    ((${BAD:-0})) && check=$((check ^ 0x10))
    printf '%s' "$(le32 0xF5EC96A5)$(le32 0x01000000)$(le32 "$route")$(le32 "$type")$(le32 "$p0")"
    printf '%s' "$(le32 "$p1")$(le32 "$p2")$(le32 "$p3")$(le32 "$total")$(le32 "$check")"
    for ((i = 0; i < total - 40; i++)); do printf '%02x' $((i % 256)); done
}
made() {
    local kind=$1 out=$2
    shift 2
    printf '%s\n' "$@" >"$out.txt"
    text2pcap -q -r '^(?<data>[0-9a-f]+)$' $kind -4 198.18.0.2,198.18.0.1 "$out.txt" "$out" >/dev/null 2>&1 ||
        fail "text2pcap could not make $out"
}

keepalive=$(frame 10 1 40)
data=$(frame 3000 0 64 7)
config=$(frame 116 0 368)
spoiled=$(BAD=1 frame 3001 0 48)
last=$(frame 3002 0 44)
garbage=a596ec00ff
# Segment 1: two whole frames and the first 60 bytes of a third.
# Segment 2: the rest of it, garbage, a spoiled frame, and 2 bytes of a magic.
# Segment 3: the rest of the last frame.
made "-T 40001,50000" "$work/made-tcp.pcap" \
    "$keepalive$data${config:0:120}" "${config:120}$garbage$spoiled${last:0:4}" "${last:4}"
got=$(dissect "$work/made-tcp.pcap" -Y lim -T fields -E separator=' ' -E aggregator=';' \
    -e frame.number -e lim.type -e lim.check_word.status -e lim.skipped -e tcp.segment.count)
expect_line() {
    grep -qx "$1" <<<"$got" || {
        echo "$got" >&2
        fail "made TCP capture: no line '$1'"
    }
}
expect_line '1 10;3000 1;1  '
# The configuration frame is reassembled over two segments; the garbage and
# the body of the spoiled frame are skipped bytes; the split magic waits.
expect_line "2 116;3001 1;0 $garbage;$(tr -d '\n' <<<"${spoiled:80}") 2"
expect_line '3 3002 1  2'
[[ "$(dissect "$work/made-tcp.pcap" -Y 'lim.type == 116' -T fields -e lim.ldbconfig |
    tr -d ':\n' | wc -c)" -eq $((328 * 2)) ]] || fail "the LDBCONFIG record is not 328 bytes"

request=$(frame 100 0 40 2111)
announce=$(frame 101 0 40 $((0x020012c6)) 40001 0 2)$(frame 101 0 40 $((0x020012c6)) 40002 1 2)
cut=$(frame 3000 0 64)
made "-u 2111,2111" "$work/made-udp.pcap" "$request" "$announce" "$config" "${cut:0:100}"
got=$(dissect "$work/made-udp.pcap" -Y lim -T fields -E separator=' ' -E aggregator=';' \
    -e frame.number -e lim.type -e lim.param1 -e lim.check_word.status -e lim.check_word)
# The check words are the golden ones of the wire format.
expect_line '1 100 0 1 0xf4ec9ed6'
expect_line '2 101;101 40001;40002 1;1 0xf6ec186d;'"$(printf '0x%08x' $((0xF5EC96A5 ^ 0x01000000 ^ 101 ^ 0x020012c6 ^ 40002 ^ 1 ^ 2 ^ 40)))"
expect_line '3 116 0 1 0xf4ec97a1'
got=$(dissect "$work/made-udp.pcap" -Y 'lim.type == 101' -T fields -E aggregator=';' -e lim.announced_address)
expect_line '198.18.0.2;198.18.0.2'
dissect "$work/made-udp.pcap" -Y 'lim.truncated' -T fields -e frame.number | grep -qx 4 ||
    fail "the cut frame of datagram 4 is not flagged"
say "made captures: several frames a segment, split frames and magic, skipped bytes, cut datagram"
echo "dissector: passed"
