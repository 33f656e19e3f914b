#!/usr/bin/env bash
# Builds the C# bindings with Mono's compiler (mcs):
#
#   bash bindings/dotnet/build.sh OUT_DIR
#
# OUT_DIR receives Limlink.dll (for .NET Framework 4.5 and later, any CPU),
# its XML documentation Limlink.xml, Limlink.dll.config (Mono's map to the
# Linux sonames), the example LimHost.exe and the test program
# LimlinkTests.exe. Every warning is an error, a public member without an XML
# doc comment included. TRACE is defined as Visual Studio defines it, so that
# exceptions of event handlers reach Trace when nothing else takes them.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=$1
mkdir -p "$out"
mcs -sdk:4.5 -target:library -define:TRACE -optimize+ -warn:4 -warnaserror+ \
    -out:"$out/Limlink.dll" -doc:"$out/Limlink.xml" "$here"/Limlink/*.cs
cp "$here/Limlink/Limlink.dll.config" "$out/"
mcs -sdk:4.5 -warnaserror+ -r:"$out/Limlink.dll" -out:"$out/LimHost.exe" "$here/examples/LimHost.cs"
mcs -sdk:4.5 -warnaserror+ -r:"$out/Limlink.dll" -r:System.Core -out:"$out/ManyDevices.exe" \
    "$here/examples/ManyDevices.cs"
mcs -sdk:4.5 -warnaserror+ -r:"$out/Limlink.dll" -r:System.Core -out:"$out/LimlinkTests.exe" \
    "$here/tests/LimlinkTests.cs"
