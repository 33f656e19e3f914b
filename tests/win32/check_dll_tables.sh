#!/usr/bin/env bash
# check_dll_tables.sh OBJDUMP DLL
#
# Reads the export and import tables of Gearlink.dll or Gearscout.dll and
# fails unless the DLL exports exactly its six names plus the documented
# additions (GearlinkGetStats, GearscoutGetStats, GearlinkSetLog,
# GearscoutSetLog, GearlinkSetBudget, GearlinkSetBatchCallback) and imports from system
# DLLs only (the GCC runtime and winpthread must be linked in, never loaded
# beside it). A 32-bit DLL exports the stdcall-decorated names; a 64-bit one,
# where Windows has a single calling convention, the plain names.
set -euo pipefail

objdump=$1
dll=$2

case "$(basename "$dll")" in
    Gearlink.dll) exports_of='CloseGearlink@4 GearlinkDestory@0 GearlinkInit@12 GetGearlinkVersion@0
OpenGearlink@12 SendLIM@12 GearlinkGetStats@12 GearlinkSetLog@12 GearlinkSetBudget@4
GearlinkSetBatchCallback@8' ;;
    Gearscout.dll) exports_of='BroadcastLim@8 BroadcastLim_Ext@0 BroadcastLim_SetLDBCONFIG@8
CloseGearscout@0 GetGearscoutVersion@0 OpenGearscout@8 GearscoutGetStats@8 GearscoutSetLog@12' ;;
    *)
        echo "check_dll_tables: no expected exports for $dll" >&2
        exit 2
        ;;
esac

format=$("$objdump" -f "$dll" | sed -n 's/.*file format //p')
case "$format" in
    pei-i386) expected=$(printf '_%s\n' $exports_of) ;;
    pei-x86-64) expected=$(printf '%s\n' $exports_of | sed 's/@[0-9]*$//') ;;
    *)
        echo "FAIL $dll has the file format '$format', neither pei-i386 nor pei-x86-64" >&2
        exit 1
        ;;
esac

dump=$("$objdump" -p "$dll")

# The name pointer table lists every exported name once: "[   0] _Name@N".
exports=$(printf '%s\n' "$dump" |
    awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
         on && /^[[:space:]]*$/ {on = 0; done = 1}
         on && !done {print $NF}' | LC_ALL=C sort)
if [[ "$exports" != "$(printf '%s\n' "$expected" | LC_ALL=C sort)" ]]; then
    echo "FAIL $dll exports differ" >&2
    diff <(printf '%s\n' "$expected" | LC_ALL=C sort) <(printf '%s\n' "$exports") >&2 || true
    exit 1
fi

imports=$(printf '%s\n' "$dump" | awk '/DLL Name:/ {print $3}')
if [[ -z "$imports" ]]; then
    echo "FAIL $dll has no import table" >&2
    exit 1
fi
bad=0
while read -r name; do
    case "${name,,}" in
        kernel32.dll | ws2_32.dll | msvcrt.dll | api-ms-win-crt-*.dll) ;;
        *)
            echo "FAIL $dll imports $name, which is not a system DLL" >&2
            bad=1
            ;;
    esac
done <<<"$imports"
[[ $bad -eq 0 ]] || exit 1

echo "OK $(basename "$dll") ($format): exports $(echo "$exports" | wc -l) names; imports $(echo $imports)"
