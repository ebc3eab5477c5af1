#!/usr/bin/env bash
# package.sh [DIR]: builds a Release tree into DIR (default build-package) with Debian's hardening
# flags and makes the Debian package there with CPack, runtime dependencies computed from the
# binaries. Only what the package carries is built: no tests, no benchmarks. The build talks on
# standard error; standard output gets the package's path alone.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build-package}
cd "$top"

export CC=${CC:-clang} CXX=${CXX:-clang++}
# The flags Debian builds its own packages with (stack protector, fortified functions, full
# RELRO, immediate binding), so lintian finds the binaries hardened; -g only bloats a tree whose
# binaries are stripped anyway.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-g \
    DEB_CXXFLAGS_MAINT_STRIP=-g dpkg-buildflags --export=sh)"
# CMake reads CFLAGS, CXXFLAGS and LDFLAGS from the environment, but not CPPFLAGS.
export CFLAGS="$CPPFLAGS $CFLAGS" CXXFLAGS="$CPPFLAGS $CXXFLAGS"

# A stale package of an older version would otherwise be picked up beside the new one.
rm -f "$dir"/tavrel_*.deb
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVREL_BENCH=OFF \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >&2
cmake --build "$dir" --target tavrel_package_contents --parallel "$(nproc)" >&2
(cd "$dir" && cpack -G DEB >&2)
ls "$dir"/tavrel_*.deb
