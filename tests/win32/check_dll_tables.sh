#!/usr/bin/env bash
# check_dll_tables.sh OBJDUMP DLL
#
# Reads the export and import tables of Gearlink.dll or Gearscout.dll and
# fails unless the DLL exports exactly its six stdcall-decorated names and
# imports from system DLLs only (the GCC runtime and winpthread must be
# linked in, never loaded beside it).
set -euo pipefail

objdump=$1
dll=$2

case "$(basename "$dll")" in
    Gearlink.dll)
        expected='_CloseGearlink@4
_GearlinkDestory@0
_GearlinkInit@12
_GetGearlinkVersion@0
_OpenGearlink@12
_SendLIM@12'
        ;;
    Gearscout.dll)
        expected='_BroadcastLim@8
_BroadcastLim_Ext@0
_BroadcastLim_SetLDBCONFIG@8
_CloseGearscout@0
_GetGearscoutVersion@0
_OpenGearscout@8'
        ;;
    *)
        echo "check_dll_tables: no expected exports for $dll" >&2
        exit 2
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

echo "OK $(basename "$dll"): exports $(echo "$exports" | wc -l) names; imports $(echo $imports)"
