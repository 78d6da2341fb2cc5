#!/bin/sh
# Checks what the shared libraries link and export:
# - dodude_zu.so and the platform layers need no C++ runtime: their NEEDED
#   entries are the platform layers, GLib and libc only;
# - dodude_zu.so exports exactly the names of its version script.
# Usage: check_abi.sh dodude_zu.so exports.map libavl.so libtolvar.so
set -eu
lib=$1 map=$2
shift 2
status=0

allowed='^(libavl\.so|libtolvar\.so|libglib-2\.0\.so\.0|libc\.so\.6)$'
if [ "${ADB_ABI_ALLOW_SANITIZERS:-0}" = 1 ]; then
    allowed='^(libavl\.so|libtolvar\.so|libglib-2\.0\.so\.0|libc\.so\.6|libasan\.so\.[0-9]+|libtsan\.so\.[0-9]+|libubsan\.so\.[0-9]+|libstdc\+\+\.so\.6|libm\.so\.6|libgcc_s\.so\.1)$'
fi
for f in "$lib" "$@"; do
    needed=$(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    for n in $needed; do
        if ! printf '%s\n' "$n" | grep -Eq "$allowed"; then
            echo "$f: unexpected NEEDED entry $n"
            status=1
        fi
    done
done

want=$(mktemp) have=$(mktemp)
trap 'rm -f "$want" "$have"' EXIT
# Names in the version script: the words before ';' in the global section.
sed -e 's,/\*.*\*/,,g' "$map" | sed -n '/global:/,/local:/p' | grep -v -e 'global:' -e 'local:' \
    | tr ';' '\n' | tr -d ' \t' | grep -v '^$' | sort >"$want"
nm -D --defined-only "$lib" | awk '{print $NF}' | sort >"$have"
if ! diff -u "$want" "$have"; then
    echo "$lib: exported names differ from $map (- missing, + extra)"
    status=1
fi
[ $status = 0 ] && echo "abi: ok ($(wc -l <"$have") exported names)"
exit $status
