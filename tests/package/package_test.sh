#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a C and a
# C++ program against it twice: through pkg-config, and through
# find_package.
set -euo pipefail
build=$1 src=$2 cc=$3 cxx=$4 extra=${5:-}
prefix=$(mktemp -d "${TMPDIR:-/tmp}/kravn-pkg-XXXXXX")
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name varidarareviVE.pc)")/..
export PKG_CONFIG_PATH="$libdir/pkgconfig"
export LD_LIBRARY_PATH="$libdir"

flags=$(pkg-config --cflags --libs varidarareviVE)
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror $extra "$src/use_c.c" -o "$prefix/use_c" $flags
"$cxx" -std=c++17 -Wall -Wextra -pedantic -Werror $extra "$src/use_cpp.cpp" -o "$prefix/use_cpp" $flags
"$prefix/use_c"
"$prefix/use_cpp" 2>/dev/null

cmake -S "$src" -B "$prefix/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_C_FLAGS="$extra" -DCMAKE_CXX_FLAGS="$extra" >/dev/null
cmake --build "$prefix/cmake-build" >/dev/null
"$prefix/cmake-build/use_c"
"$prefix/cmake-build/use_cpp" 2>/dev/null
echo "package: pkg-config and find_package both work"
