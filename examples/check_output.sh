#!/bin/sh
# Runs the example and compares what it prints with the expected text.
# The library's dumps end each piece with a zero byte, which a terminal does
# not show: those bytes are dropped. Data pointers ("data: 0x...") differ
# from run to run: they are masked. With --graph, the program also writes
# its association graph to a file given as its last argument, which is
# compared with EXPECTED_GRAPH as it is and, when Graphviz is installed,
# drawn by dot. ADB_UPDATE_EXPECTED=1 rewrites the texts.
# Usage: check_output.sh EXPECTED [--graph EXPECTED_GRAPH] PROGRAM...
# (PROGRAM may start with an emulator that runs it)
set -eu
expected=$1
shift
expected_graph=
if [ "${1:-}" = --graph ]; then
    expected_graph=$2
    shift 2
fi
out=${TMPDIR:-/tmp}/adb_example.$$
trap 'rm -f "$out" "$out.raw" "$out.dot"' EXIT
status=0
if [ -n "$expected_graph" ]; then
    "$@" "$out.dot" >"$out.raw" || status=$?
else
    "$@" >"$out.raw" || status=$?
fi
tr -d '\000' <"$out.raw" | sed 's/0x[0-9a-f][0-9a-f]*/0x.../g' >"$out"
[ "$status" = 0 ] || { cat "$out"; echo "FAIL: the example exited with $status"; exit 1; }

# compare EXPECTED ACTUAL: the check of one text, or its rewrite.
compare() {
    if [ "${ADB_UPDATE_EXPECTED:-}" = 1 ]; then
        cp "$2" "$1"
        echo "rewrote $1"
    fi
    if ! diff -u "$1" "$2"; then
        echo "FAIL: the output differs from $1 (diff above: - expected, + printed)"
        exit 1
    fi
    echo "ok: output as in $1"
}
compare "$expected" "$out"
[ -n "$expected_graph" ] || exit 0
compare "$expected_graph" "$out.dot"
if command -v dot >/dev/null 2>&1; then
    dot -Tsvg -o /dev/null "$out.dot" || { echo "FAIL: dot did not draw the graph"; exit 1; }
    echo "ok: dot draws the graph"
else
    echo "dot (Graphviz) is not installed: the graph was not drawn"
fi
