#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures and builds the tree into DIR with the project's
# compiler (clang, which the fuzz target needs anyway, so every build uses the same one).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
export CC=${CC:-clang} CXX=${CXX:-clang++}
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
