#!/bin/sh
# The ABI of a shared library, as a host that is not rebuilt sees it, against
# a baseline kept in the tree.
#
#   abi_compat.sh dump  SRC LIB HEADERS OUT       writes LIB's ABI to OUT
#   abi_compat.sh check SRC LIB HEADERS BASELINE  compares LIB with BASELINE
#
# SRC is the source tree, HEADERS the directory of LIB's public headers. The
# ABI is what abidw reads from LIB's debug information: exported functions
# and variables, their signatures and the layouts of the records reachable
# from them that the public headers define (records of the library's own
# sources are private). Source paths are written relative to SRC and no
# locations are kept, so the file does not depend on where the tree is.
#
# check fails on any change to what the baseline exported: a function or
# variable removed, a signature changed, a reachable record's size, members
# or offsets changed. Functions and variables added since the baseline are
# accepted, and listed.
set -eu
mode=$1 src=$2 lib=$3 headers=$4 file=$5

if ! command -v abidw >/dev/null 2>&1 || ! command -v abidiff >/dev/null 2>&1; then
    echo "abidw/abidiff not found: install Debian's abigail-tools"
    exit 1
fi

# dump LIB OUT
dump() {
    abidw --no-show-locs --no-corpus-path --no-comp-dir-path --no-elf-needed \
        --drop-undefined-syms --type-id-style hash \
        --headers-dir "$headers" --drop-private-types --out-file "$2.raw" "$1"
    sed "s|path='$src/|path='|g" "$2.raw" >"$2"
    rm -f "$2.raw"
}

case $mode in
dump)
    dump "$lib" "$file"
    ;;
check)
    if [ ! -f "$file" ]; then
        echo "no baseline $file (scripts/abi-baseline makes it)"
        exit 1
    fi
    if ! readelf -S "$lib" | grep -q '\.debug_info'; then
        echo "$lib has no debug information: the ABI check needs a build with -g (RelWithDebInfo)"
        exit 1
    fi
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    dump "$lib" "$tmp/build.abi"
    # Additions are left out of the verdict (--no-added-syms): any status
    # but 0 is then a change to what the baseline has, or an error. No
    # suppression file of the machine's takes part (--no-default-suppression).
    set +e
    abidiff --no-default-suppression --no-added-syms --no-show-locs "$file" "$tmp/build.abi" >"$tmp/diff"
    rc=$?
    set -e
    if [ $rc != 0 ]; then
        cat "$tmp/diff"
        # abidiff's status bits: 1 error, 2 usage, 4 change, 8 incompatible change.
        echo "$(basename "$lib"): the ABI differs from $(basename "$file") (abidiff status $rc)"
        echo "A change to what the baseline exports breaks hosts built against it. If the"
        echo "change is meant (a new major version), renew the baseline: scripts/abi-baseline"
        exit 1
    fi
    set +e
    abidiff --no-default-suppression --no-show-locs "$file" "$tmp/build.abi" >"$tmp/added"
    set -e
    sed -n 's/^  \[A\] /added: /p' "$tmp/added"
    echo "abi: $(basename "$lib") keeps the ABI of $(basename "$file")"
    ;;
*)
    echo "usage: abi_compat.sh dump|check SRC LIB HEADERS FILE"
    exit 2
    ;;
esac
