#!/usr/bin/env bash
# framememory-vs-baseline.sh [COMMIT] [CORPUS] [-- BENCH OPTIONS]: peak memory and time of a
# recording, of Create and of Open GIF against another commit's, in the same run. Builds
# bench_framememory and tavrel-encode from this tree (into build/) and from COMMIT (default
# 84fb541: frames held as full pixmaps, the encoder that held every scaled frame) in a temporary
# worktree and build folder, runs bench_framememory with the other build as its baseline, then
# encodes the same 1920x1080 frames with both tavrel-encode programs and compares them too.
# Everything temporary is removed at the end. CORPUS defaults to ../shared/bench.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
commit=${1:-84fb541}
corpus=$(cd "${2:-$top/../shared/bench}" && pwd)
shift $(($# > 2 ? 2 : $#))
[ "${1:-}" = "--" ] && shift

work=$(mktemp -d /tmp/framememory.XXXXXX)
tree="$work/tree"
cleanup() {
    git -C "$top" worktree remove --force "$tree" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "== building this tree and $commit =="
bash "$top/tools/build.sh" "$top/build" >/dev/null
git -C "$top" worktree add --detach "$tree" "$commit" >/dev/null 2>&1
# The same benchmark source, built against the other tree's encoder.
cp "$top/bench/bench_framememory.cpp" "$tree/bench/"
if ! grep -q bench_framememory "$tree/bench/CMakeLists.txt"; then
    cat >>"$tree/bench/CMakeLists.txt" <<'EOF'
add_executable(bench_framememory bench_framememory.cpp)
target_link_libraries(bench_framememory PRIVATE tavrel_gui tavrel_qt_warnings)
EOF
fi
CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S "$tree" -B "$work/build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$work/build" --parallel "$(nproc)" --target bench_framememory tavrel-encode \
    >/dev/null

echo "== $top (ours) against $commit (base) =="
status=0
"$top/build/bin/bench_framememory" "$corpus" --baseline "$work/build/bin/bench_framememory" "$@" \
    || status=1

echo "== tavrel-encode (pictures read from files as the encoder asks): 512 frames 1920x1080 =="
frames="$work/frames"
mkdir -p "$frames"
ffmpeg -v error -f lavfi -i mandelbrot=size=1920x1080:rate=25:maxiter=200 -frames:v 512 \
    -pix_fmt rgb24 "$frames/%04d.png"
printf '%-6s %-5s | %8s %7s | %8s %7s | %s\n' content scale "base MB" "base s" "ours MB" "ours s" GIF
for scale in 100 70; do
    for who in base ours; do
        if [ $who = base ]; then bin="$work/build/bin/tavrel-encode"; else bin="$top/build/bin/tavrel-encode"; fi
        /usr/bin/time -f '%M %e' -o "$work/$who.time" "$bin" --delay 4 --scale $scale \
            -o "$work/$who.gif" "$frames" 2>/dev/null
    done
    read -r base_kb base_s <"$work/base.time"
    read -r ours_kb ours_s <"$work/ours.time"
    verdict=identical
    cmp -s "$work/base.gif" "$work/ours.gif" || { verdict=DIFFERENT; status=1; }
    printf '%-6s %4s%% | %8d %7.2f | %8d %7.2f | %s\n' video $scale $((base_kb / 1024)) "$base_s" \
        $((ours_kb / 1024)) "$ours_s" $verdict
done
exit $status
