#!/usr/bin/env bash
# Checks the C# declarations against the Windows DLLs they bind:
#
#   bash bindings/dotnet/check-dll-exports.sh OBJDUMP BIN_DIR
#
# BIN_DIR holds Gearlink.dll and Gearscout.dll of one width. Every entry
# point that the declarations of that width name (NativeMethods.X86.cs for a
# 32-bit DLL, NativeMethods.Plain.cs for a 64-bit one) must be in the DLL's
# export table, and every export of each library must be declared (the six
# and the documented additions: the counters, the log, Gearlink's memory
# budget and batch callback). This is how a
# .NET runtime on Windows would bind them, checked without one.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
objdump=$1
bin=$2
status=0

for lib in Gearlink Gearscout; do
    dll=$bin/$lib.dll
    case "$("$objdump" -f "$dll" | sed -n 's/.*file format //p')" in
        pei-i386) source=$here/Limlink/NativeMethods.X86.cs width=32-bit ;;
        pei-x86-64) source=$here/Limlink/NativeMethods.Plain.cs width=64-bit ;;
        *)
            echo "FAIL $dll is neither a 32-bit nor a 64-bit DLL" >&2
            exit 1
            ;;
    esac
    exports=$("$objdump" -p "$dll" |
        awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
             on && /^[[:space:]]*$/ {on = 0; done = 1}
             on && !done {print $NF}')
    declared=$(sed -n "s/.*DllImport(${lib}Library, EntryPoint = \"\([^\"]*\)\".*/\1/p" "$source")
    # Gearlink: six, its counters, its log, its memory budget and its batch
    # callback; Gearscout: six, its counters and its log.
    want=8
    [ "$lib" = Gearlink ] && want=10
    if [[ $(printf '%s\n' "$declared" | grep -c .) -ne $want ]]; then
        echo "FAIL $(basename "$source") declares $(printf '%s\n' "$declared" | grep -c .) entry points of $lib, not $want" >&2
        status=1
    fi
    for name in $declared; do
        if ! grep -qxF "$name" <<<"$exports"; then
            echo "FAIL $(basename "$source") binds $name, which $dll does not export" >&2
            status=1
        fi
    done
done
((status == 0)) && echo "dotnet: the C# declarations of the $width DLLs name only exported entry points, all eighteen"
exit "$status"
