#!/bin/sh
# Fails when the shared library exports anything but its six functions.
set -eu
expected="CloseGearlink GearlinkDestory GearlinkInit GetGearlinkVersion OpenGearlink SendLIM"
actual=$(nm -D --defined-only "$1" | awk '{print $NF}' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
    echo "exported: $actual"
    echo "expected: $expected"
    exit 1
fi
