#!/bin/sh
# The rule of abi_compat.sh on a small library built in versions: the check
# passes for the same ABI and for additions, and fails for a changed record
# layout, a changed signature, a removed function or a removed variable.
# Usage: abi_compat_selftest.sh CC
set -eu
cc=$1
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/include"

# version NAME RECORD EXTRA: lib NAME.so with the record's members RECORD
# and the C code EXTRA beside the baseline's functions.
version() {
    cat >"$tmp/include/probe.h" <<EOF
typedef struct probe_rec { $2 } probe_rec_t;
EOF
    cat >"$tmp/$1.c" <<EOF
#include "probe.h"
$3
EOF
    "$cc" -g -O1 -shared -fPIC -I"$tmp/include" -o "$tmp/$1.so" "$tmp/$1.c"
}
base_fns='int probe_get(const probe_rec_t *r) { return r->a; }
int probe_count = 1;'
sum_fn='long probe_sum(const probe_rec_t *r, long n) { return r->a + n; }'

version base 'int a; void *p;' "$base_fns
$sum_fn"
sh "$here/abi_compat.sh" dump "$tmp" "$tmp/base.so" "$tmp/include" "$tmp/base.abi"

status=0
# expect pass|fail NAME RECORD EXTRA
expect() {
    want=$1
    shift
    version "$@"
    if sh "$here/abi_compat.sh" check "$tmp" "$tmp/$1.so" "$tmp/include" "$tmp/base.abi" >"$tmp/$1.log" 2>&1; then
        got=pass
    else
        got=fail
    fi
    if [ "$got" != "$want" ]; then
        echo "$1: the check gave $got, expected $want:"
        cat "$tmp/$1.log"
        status=1
    fi
}
expect pass same 'int a; void *p;' "$base_fns
$sum_fn"
expect pass added_fn_and_var 'int a; void *p;' "$base_fns
$sum_fn
int probe_new(probe_rec_t *r) { return r->a; }
int probe_new_count = 2;"
expect fail member_type 'long a; void *p;' "$base_fns
$sum_fn"
expect fail member_order 'void *p; int a;' "$base_fns
$sum_fn"
expect fail member_added 'int a; void *p; int b;' "$base_fns
$sum_fn"
expect fail signature 'int a; void *p;' "$base_fns
long probe_sum(const probe_rec_t *r, int n) { return r->a + n; }"
expect fail removed_fn 'int a; void *p;' "$base_fns"
expect fail removed_var_added_fn 'int a; void *p;' "int probe_get(const probe_rec_t *r) { return r->a; }
$sum_fn
int probe_other(void) { return 0; }"
[ $status = 0 ] && echo "abi check rule: ok (2 versions pass, 6 fail)"
exit $status
