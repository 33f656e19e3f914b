#!/bin/sh
# Fails when the shared library exports anything but its six functions plus
# the documented additions (GearlinkGetStats since version 1005;
# GearlinkSetLog and GearlinkSetBudget since 1006; GearlinkSetBatchCallback
# since 1007).
set -eu
expected="CloseGearlink GearlinkDestory GearlinkGetStats GearlinkInit GearlinkSetBatchCallback GearlinkSetBudget GearlinkSetLog GetGearlinkVersion OpenGearlink SendLIM"
actual=$(nm -D --defined-only "$1" | awk '{print $NF}' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
    echo "exported: $actual"
    echo "expected: $expected"
    exit 1
fi
