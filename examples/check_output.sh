#!/bin/sh
# Runs the example and compares what it prints with the expected text.
# The library's dumps end each piece with a zero byte, which a terminal does
# not show: those bytes are dropped. Data pointers ("data: 0x...") differ
# from run to run: they are masked. ADB_UPDATE_EXPECTED=1 rewrites the text.
# Usage: check_output.sh EXPECTED PROGRAM...  (PROGRAM may start with an
# emulator that runs it)
set -eu
expected=$1
shift
out=${TMPDIR:-/tmp}/adb_example.$$
trap 'rm -f "$out" "$out.raw"' EXIT
status=0
"$@" >"$out.raw" || status=$?
tr -d '\000' <"$out.raw" | sed 's/0x[0-9a-f][0-9a-f]*/0x.../g' >"$out"
[ "$status" = 0 ] || { cat "$out"; echo "FAIL: the example exited with $status"; exit 1; }
if [ "${ADB_UPDATE_EXPECTED:-}" = 1 ]; then
    cp "$out" "$expected"
    echo "rewrote $expected"
fi
if ! diff -u "$expected" "$out"; then
    echo "FAIL: the output differs from $expected (diff above: - expected, + printed)"
    exit 1
fi
echo "ok: output as in $expected"
