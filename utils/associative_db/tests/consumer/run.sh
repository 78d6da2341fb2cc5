#!/bin/sh
# Installs a build of dodude_zu into a fresh prefix under the build directory
# and uses it the three ways a caller can: the installed CMake package, the
# installed pkg-config file with a plain compiler line, and add_subdirectory
# of the sources. Each consumer is built and run and must print the expected
# line; the installed tree must be relocatable and find its own libraries.
# Usage: run.sh BUILD_DIR SOURCE_DIR VERSION CC CXX CMAKE PKG_CONFIG "FLAGS" [PROJECT_OPTION...]
#   FLAGS: compile and link flags every consumer needs to match the build
#   (-m32, sanitizers); PROJECT_OPTION: -D options for the add_subdirectory way.
set -eu
build=$1 src=$2 version=$3 cc=$4 cxx=$5 cmake=$6 pkgconfig=$7 flags=$8
shift 8
here=$(cd "$(dirname "$0")" && pwd)
work=$build/consumer-test
prefix=$work/prefix
status=0
fail() { echo "FAIL: $*"; status=1; }

rm -rf "$work"
mkdir -p "$work"

echo "== install into $prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
for f in include/dodude_zu/adb.h include/dodude_zu/adb_blocks.h include/dodude_zu/adb.hpp include/dodude_zu/avl.h include/dodude_zu/tolvar.h \
         lib/dodude_zu.so lib/libavl.so lib/libtolvar.so \
         lib/cmake/dodude_zu/dodude_zuConfig.cmake lib/cmake/dodude_zu/dodude_zuConfigVersion.cmake \
         lib/pkgconfig/dodude_zu.pc lib/pkgconfig/dodude_zu-tolvar.pc lib/pkgconfig/dodude_zu-avl.pc; do
    [ -f "$prefix/$f" ] || fail "not installed: $f"
done
# The installed libraries find each other through $ORIGIN, never through the
# build tree; the package files name no build or source path.
runpath() { readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p'; }
[ "$(runpath "$prefix/lib/dodude_zu.so")" = '$ORIGIN' ] ||
    fail "dodude_zu.so RUNPATH is '$(runpath "$prefix/lib/dodude_zu.so")', not \$ORIGIN"
for l in libavl.so libtolvar.so; do
    [ -z "$(runpath "$prefix/lib/$l")" ] || fail "$l has RUNPATH '$(runpath "$prefix/lib/$l")'"
done
if grep -rl -e "$build" -e "$src" "$prefix/lib/cmake" "$prefix/lib/pkgconfig"; then
    fail "installed package files name the build or source tree"
fi

# What every consumer must print.
major=${version%%.*} rest=${version#*.}
minor=${rest%%.*} patch=${rest#*.}
number=$((major * 10000 + minor * 100 + patch))
expected="adb $version ($number): 3 entries, 20 -> dmz, in order: 10=lan 20=dmz 30=wan, reports: 1"

# Runs a consumer without any library path of its own.
check_run() {
    way=$1 exe=$2
    out=$(env -u LD_LIBRARY_PATH "$exe") || { fail "$way: consumer exited with $?"; return; }
    if [ "$out" = "$expected" ]; then
        echo "$way: ok: $out"
    else
        fail "$way: printed '$out', expected '$expected'"
    fi
}

# The directory is moved first: the package and the .pc file must not depend
# on where the tree was installed.
mv "$prefix" "$work/moved"
prefix=$work/moved

echo "== CMake package"
if "$cmake" -S "$here" -B "$work/package" -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" \
        -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_PREFIX_PATH="$prefix" \
        -DADB_EXPECT_VERSION="$version" >"$work/package.log" 2>&1 &&
   "$cmake" --build "$work/package" >>"$work/package.log" 2>&1; then
    check_run package "$work/package/consumer"
else
    cat "$work/package.log"; fail "package: configure or build failed"
fi

echo "== pkg-config"
for pc in dodude_zu dodude_zu-tolvar dodude_zu-avl; do
    pcversion=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" "$pkgconfig" --modversion $pc) || pcversion=none
    [ "$pcversion" = "$version" ] || fail "pkg-config: $pc version '$pcversion', expected $version"
done
# The consumer calls the diagnostics layer itself: it asks for it by name.
pcflags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" "$pkgconfig" --cflags --libs dodude_zu dodude_zu-tolvar) || pcflags=
case " $pcflags " in *" -ltolvar "*) ;; *) fail "pkg-config: dodude_zu-tolvar gives no -ltolvar: $pcflags" ;; esac
# shellcheck disable=SC2086 # the flags are words
if "$cc" $flags -std=c99 -pedantic-errors -Wall -Wextra -Werror "$here/consumer.c" $pcflags \
        -Wl,-rpath,"$prefix/lib" -o "$work/consumer-pc" >"$work/pkg-config.log" 2>&1; then
    check_run pkg-config "$work/consumer-pc"
else
    echo "$cc $flags ... $pcflags"; cat "$work/pkg-config.log"; fail "pkg-config: build failed"
fi

echo "== C++ face through pkg-config"
# The installed adb.hpp, in a program without exceptions and RTTI.
# shellcheck disable=SC2086 # the flags are words
if "$cxx" $flags -std=c++17 -fno-exceptions -fno-rtti -Wall -Wextra -Werror -Wold-style-cast \
        "$here/../cxx_header_test.cc" "$here/../blocks_header_test.cc" $pcflags -Wl,-rpath,"$prefix/lib" -o "$work/consumer-cxx" \
        >"$work/cxx.log" 2>&1; then
    out=$(env -u LD_LIBRARY_PATH "$work/consumer-cxx") || fail "C++: exited with $?: $out"
    [ "$out" = "cxx_header_test: ok" ] && echo "C++: ok" || fail "C++: printed '$out'"
else
    cat "$work/cxx.log"; fail "C++: build failed"
fi

echo "== the building blocks' header alone, as C99"
# adb_blocks.h as the first include of a C source, from the installed tree
# (the C++ face's program above has it in C++).
pccflags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" "$pkgconfig" --cflags dodude_zu) || pccflags=
# shellcheck disable=SC2086 # the flags are words
if "$cc" $flags -std=c99 -pedantic-errors -Wall -Wextra -Werror -c "$here/../blocks_header_test.c" $pccflags \
        -o "$work/blocks_header_test.o" >"$work/blocks.log" 2>&1; then
    echo "adb_blocks.h: ok"
else
    cat "$work/blocks.log"; fail "adb_blocks.h: does not compile alone as C99"
fi

echo "== add_subdirectory"
if "$cmake" -S "$here" -B "$work/subdir" -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" \
        -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
        -DCMAKE_SHARED_LINKER_FLAGS="$flags" -DADB_SOURCE_DIR="$src" "$@" >"$work/subdir.log" 2>&1 &&
   "$cmake" --build "$work/subdir" --parallel 4 >>"$work/subdir.log" 2>&1; then
    check_run add_subdirectory "$work/subdir/consumer"
    # A parent project does not build this project's tests.
    [ ! -e "$work/subdir/dodude_zu/utils/associative_db/tests/adb_test" ] ||
        fail "add_subdirectory: the project's tests were built"
else
    cat "$work/subdir.log"; fail "add_subdirectory: configure or build failed"
fi

[ $status = 0 ] && echo "consumer: all ways ok"
exit $status
