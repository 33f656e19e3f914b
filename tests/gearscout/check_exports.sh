#!/bin/sh
# Fails when the shared library's dynamic symbol table defines anything but
# the six exports of the discovery library plus the documented additions
# (GearscoutGetStats, since version 1003; GearscoutSetLog, since 1004).
set -eu
lib="$1"
expected="BroadcastLim
BroadcastLim_Ext
BroadcastLim_SetLDBCONFIG
CloseGearscout
GearscoutGetStats
GearscoutSetLog
GetGearscoutVersion
OpenGearscout"
actual=$(nm -D --defined-only "$lib" | awk 'NF >= 3 { print $3 }' | sort)
if [ "$actual" != "$expected" ]; then
    echo "unexpected dynamic symbols in $lib:"
    echo "$actual" | grep -vxF "$expected" || true
    echo "missing:"
    echo "$expected" | grep -vxF "$actual" || true
    exit 1
fi
echo "exactly the six exports and GearscoutGetStats"
