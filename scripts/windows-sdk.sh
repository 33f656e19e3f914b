#!/usr/bin/env bash
# Makes the SDK for Windows hosts, one zip with both widths:
#
#   bash scripts/windows-sdk.sh OUT_DIR CROSS_I686 CROSS_X86_64
#   bash scripts/windows-sdk.sh --build [OUT_DIR]
#
# CROSS_* are the two finished cross builds. With --build the script makes
# them first (mingw-w64, in build-windows/sdk-i686 and build-windows/sdk-x86_64,
# OUT_DIR build-windows/sdk by default): the one command a user needs. The
# zip, OUT_DIR/NAME.zip with NAME = limlink-VERSION-windows, holds
#   NAME/x86/include/     gearlink.h, gearscout.h, lim_api.h, lim_frame.h
#   NAME/x86/bin/         Gearlink.dll, Gearscout.dll (stdcall, decorated
#                         names), limhost.exe, the example host, and
#                         limctl.exe and limsim.exe, the host tool and the
#                         device simulator (when the build has them)
#   NAME/x86/lib/         Gearlink.lib, Gearscout.lib (Microsoft's linker),
#                         Gearlink.dll.a, Gearscout.dll.a (MinGW), the .def
#                         files, and the CMake and pkg-config files for MinGW
#   NAME/x64/...          the same for 64-bit hosts (plain names)
#   NAME/examples/        limhost.c, many_devices.c and their CMakeLists.txt
#   NAME/dotnet/          Limlink.dll and Limlink.xml (the C# bindings, any
#                         CPU), src/ (their source and Limlink.csproj) and
#                         examples/LimHost.cs and ManyDevices.cs; built with Mono's mcs
#   NAME/python/          the Python package limlink (pure Python) with its
#                         pyproject.toml and example
#   NAME/wireshark/       lim.lua, the dissector
#   NAME/README.txt
# The example host in bin/ is linked against the .lib files of its width, so
# building it checks that they resolve every name. Prints the zip's path.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
if [[ "${1:-}" == "--build" ]]; then
    out=${2:-$repo/build-windows/sdk}
    for arch in i686 x86_64; do
        # The tools in the 32-bit build: they run on either Windows.
        tools=OFF
        [[ $arch == i686 ]] && tools=ON
        cmake -S "$repo" -B "$repo/build-windows/sdk-$arch" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-mingw-$arch.cmake" -DLIM_BUILD_TESTS=OFF \
            -DLIM_BUILD_TOOLS=$tools >/dev/null
        cmake --build "$repo/build-windows/sdk-$arch" >/dev/null
    done
    set -- "$out" "$repo/build-windows/sdk-i686" "$repo/build-windows/sdk-x86_64"
fi
out=$1
declare -A cross=([x86]=$2 [x64]=$3)
declare -A triplet=([x86]=i686-w64-mingw32 [x64]=x86_64-w64-mingw32)
declare -A def_suffix=([x86]="" [x64]=64)

version=$(sed -n 's/^project(limlink VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
name=limlink-$version-windows
root=$out/$name
rm -rf "$root" "$out/$name.zip"
mkdir -p "$root/examples" "$root/wireshark"

for arch in x86 x64; do
    dest=$root/$arch
    for component in Runtime Development Tools; do
        cmake --install "${cross[$arch]}" --prefix "$dest" --component "$component" >/dev/null
    done
    for lib in Gearlink Gearscout; do
        def=$repo/${lib,,}/$lib${def_suffix[$arch]}.def
        cp "$def" "$dest/lib/$lib.def"
        # Run in lib/ so that the import library's own symbols carry its
        # plain name rather than a path of this machine.
        (cd "$dest/lib" && "${triplet[$arch]}-dlltool" -d "$lib.def" -l "$lib.lib" -D "$lib.dll")
        if [[ $arch == x86 ]]; then
            # Microsoft's linker makes 32-bit images with /SAFESEH and then
            # takes only objects that declare themselves safe. The import
            # stubs hold no exception handler, so they are; @feat.00 = 1
            # says so.
            "${triplet[$arch]}-objcopy" --add-symbol '@feat.00=1,local' "$dest/lib/$lib.lib"
        fi
    done
    "${triplet[$arch]}-gcc-posix" -std=c99 -O2 -Wall -Wextra -Werror -pedantic -I"$dest/include" \
        "$repo/examples/limhost.c" "$dest/lib/Gearlink.lib" "$dest/lib/Gearscout.lib" \
        -static -s -o "$dest/bin/limhost.exe"
done
cp "$repo/examples/limhost.c" "$repo/examples/many_devices.c" "$repo/examples/CMakeLists.txt" "$root/examples/"
mkdir -p "$root/dotnet/src" "$root/dotnet/examples"
bash "$repo/bindings/dotnet/build.sh" "$out/dotnet-build" >&2
cp "$out/dotnet-build/Limlink.dll" "$out/dotnet-build/Limlink.xml" "$root/dotnet/"
cp "$repo"/bindings/dotnet/Limlink/*.cs "$repo/bindings/dotnet/Limlink/Limlink.csproj" \
    "$repo/bindings/dotnet/Limlink/Limlink.dll.config" "$root/dotnet/src/"
cp "$repo/bindings/dotnet/examples/LimHost.cs" "$repo/bindings/dotnet/examples/ManyDevices.cs" "$root/dotnet/examples/"
# The Python package, as its sources: pure Python, the same for both widths.
mkdir -p "$root/python"
cp -r "$repo/bindings/python/src" "$repo/bindings/python/examples" "$repo/bindings/python/pyproject.toml" \
    "$repo/bindings/python/README.md" "$root/python/"
find "$root/python" -name __pycache__ -prune -exec rm -rf {} +
cp "$repo/tools/wireshark/lim.lua" "$root/wireshark/"
cat >"$root/README.txt" <<EOF
Gearlink and Gearscout $version for Windows hosts

A 32-bit host takes x86\\, a 64-bit host x64\\: a process loads DLLs of its
own width only. The 32-bit DLLs export stdcall functions under their
decorated names (_SendLIM@12); the 64-bit ones the plain names (SendLIM).
Beside the six of each library: GearlinkGetStats (_GearlinkGetStats@12,
from version 1005) and GearscoutGetStats (_GearscoutGetStats@8, from 1003),
the counters of what each library received, delivered and dropped;
GearlinkSetLog (_GearlinkSetLog@12, from 1006) and GearscoutSetLog
(_GearscoutSetLog@12, from 1004), a log callback with a level, the device
and its port on each line; GearlinkSetBudget (_GearlinkSetBudget@4, from
1006), the memory budget for all devices together; and
GearlinkSetBatchCallback (_GearlinkSetBatchCallback@8, from 1007), data
frames handed over several to a call; a host that binds by name
calls them only when
GetGearlinkVersion() or GetGearscoutVersion() says so.
The headers in include\\ (the same in both) declare both: LIM_CALL is __stdcall in 32-bit
builds and nothing in 64-bit ones.

  x86\\include, x64\\include  gearlink.h, gearscout.h, lim_api.h, lim_frame.h
  x86\\bin, x64\\bin   Gearlink.dll, Gearscout.dll and limhost.exe, the
                     example host (limhost ADDRESS PORT [SECONDS])
  x86\\bin\\limctl.exe the host tool: connect, watch, discover, config
                     (limctl --help); it needs the two DLLs beside it
  x86\\bin\\limsim.exe simulated devices to try a host against
                     (limsim --help); both run on 32- and 64-bit Windows
  x86\\lib, x64\\lib   Gearlink.lib, Gearscout.lib   for Microsoft's linker
                     Gearlink.dll.a, Gearscout.dll.a  for MinGW
                     Gearlink.def, Gearscout.def  the export lists
                     cmake\\, pkgconfig\\  find_package and pkg-config files
  examples          limhost.c, many_devices.c and a CMakeLists.txt that builds them
  python            limlink, the Python package (pure Python on ctypes)
  wireshark\\lim.lua  the dissector: copy it into
                     %APPDATA%\\Wireshark\\plugins (Wireshark's personal
                     Lua plugin folder; Help > About > Folders shows it)

The DLLs need only system DLLs (kernel32, ws2_32, msvcrt). Ship them beside
your executable.

Microsoft's compiler, 32-bit:
  cl /I x86\\include examples\\limhost.c x86\\lib\\Gearlink.lib x86\\lib\\Gearscout.lib
MinGW, 64-bit:
  gcc -I x64/include examples/limhost.c x64/lib/Gearlink.dll.a x64/lib/Gearscout.dll.a
CMake:
  cmake -S examples -B build -DCMAKE_PREFIX_PATH=<this folder>/x64

C# (.NET)
  dotnet\Limlink.dll, Limlink.xml  the bindings (namespace Limlink: classes
                     Gearlink, Gearscout, LimFrame), for .NET Framework 4.5
                     and later, any CPU; the .xml gives IntelliSense its docs
  dotnet\src\        their source and Limlink.csproj (netstandard2.0 and
                     net45), to build them yourself or add to a solution
  dotnet\examples\   LimHost.cs, a first host (LimHost ADDRESS PORT)

In Visual Studio: Project > Add Reference > Browse > dotnet\Limlink.dll (or
add dotnet\src\Limlink.csproj to the solution and reference the project).
Then set the project's platform target to x86 or x64, so that you know the
width the process runs with ("Any CPU" runs 64-bit on 64-bit Windows, or
32-bit with "Prefer 32-bit"), and put the DLLs of that width beside the
executable: add x86\bin\Gearlink.dll and x86\bin\Gearscout.dll (those of
x64\bin for x64) to the project with "Copy to Output Directory: Copy if
newer".
Limlink binds the 32-bit decorated names or the 64-bit plain ones by itself.
Its events come on the libraries' threads: a WinForms or WPF host marshals
to its UI thread (BeginInvoke) before it touches a control.

Python (3.9 or newer): a 32-bit Python takes x86\\bin, a 64-bit Python
x64\\bin; limlink picks WinDLL and stdcall callbacks for the first, CDLL for
the second by itself. Install it and name the DLLs:
  pip install .\\python       (offline: add --no-build-isolation, with setuptools and wheel)
  set LIMLINK_GEARLINK=<this folder>\\x64\\bin\\Gearlink.dll
  set LIMLINK_GEARSCOUT=<this folder>\\x64\\bin\\Gearscout.dll
  python python\\examples\\watch_device.py 192.0.2.10 40001
Without the variables Python looks for the DLLs in the folders given to
os.add_dll_directory, beside python.exe, in System32 and then on PATH.
EOF
(cd "$out" && cmake -E tar cf "$name.zip" --format=zip "$name")
echo "$out/$name.zip"
