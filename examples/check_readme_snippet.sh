#!/bin/sh
# The README's "A first program" is examples/readme_snippet.c, word for
# word, and it runs and prints what the README says.
# Usage: check_readme_snippet.sh README SNIPPET_SOURCE PROGRAM...  (PROGRAM
# may start with an emulator that runs it)
set -eu
readme=$1 source=$2
shift 2
tmp=${TMPDIR:-/tmp}/adb_readme_snippet.$$
trap 'rm -f "$tmp"' EXIT
# The code block that follows the line naming the file.
awk '/examples\/readme_snippet\.c/ { armed = 1 }
     armed && /^```c$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$readme" >"$tmp"
if ! diff -u "$source" "$tmp"; then
    echo "FAIL: the README's program differs from $source (diff above: - file, + README)"
    exit 1
fi
out=$("$@")
[ "$out" = "VLAN 10 has ports: 1 3" ] || { echo "FAIL: printed '$out'"; exit 1; }
echo "ok: $out"
