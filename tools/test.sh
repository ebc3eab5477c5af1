#!/usr/bin/env bash
# Installs what is missing, builds build/ and the sanitizer build build-asan/, and runs the whole
# suite in both on a private X server with a compositing manager, records under a real Wayland
# compositor (mutter headless) in both, then fuzzes the GIF reader for a bounded time. Everything
# it starts it stops again.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash tools/setup.sh
bash tools/build.sh build
bash tools/build.sh build-asan -DTAVREL_SANITIZE=ON -DTAVREL_BENCH=OFF

work=$(mktemp -d /tmp/tavrel-test.XXXXXX)
. "$top/tools/xsession.sh"
cleanup() {
    stop_x_session
    rm -rf "$work"
}
trap cleanup EXIT
start_x_session "$work"

status=0
# Formatting drift fails the run like a warning does: every tracked C++ source must be as
# clang-format (the repository's .clang-format) would write it.
echo "== formatting =="
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$top" ls-files -z '*.cpp' '*.h' | (cd "$top" && xargs -0 clang-format --dry-run -Werror) \
        || { status=1; echo "tavrel: run clang-format -i on the files above" >&2; }
else
    echo "not a git checkout: formatting not checked"
fi
echo "== tests (build) =="
ctest --test-dir build --output-on-failure --timeout 600 -j4 || status=1
echo "== tests (build-asan: AddressSanitizer + UndefinedBehaviorSanitizer) =="
ctest --test-dir build-asan --output-on-failure --timeout 900 -j4 || status=1

# A Wayland session of its own (mutter headless with XWayland, PipeWire, a private bus), apart
# from the Xvfb display above: the stream of mutter's own screen-cast interface, which asks no
# person, recorded as a recording reads it, in both builds.
for dir in build build-asan; do
    echo "== recording under a real compositor ($dir: mutter, XWayland, PipeWire) =="
    TAVREL_MUTTER_SECONDS=300 bash tests/wayland/run-mutter.sh "$dir/bin/tst_mutterrecording" \
        || status=1
done

if [ -x build/bin/fuzz_gifread ]; then
    echo "== fuzzing the GIF reader for ${TAVREL_FUZZ_SECONDS:-60} s =="
    mkdir -p "$work/corpus"
    cp tests/fuzz/corpus/* "$work/corpus/" 2>/dev/null || true
    build/bin/fuzz_gifread -max_total_time="${TAVREL_FUZZ_SECONDS:-60}" -rss_limit_mb=2048 \
        -artifact_prefix="$work/" "$work/corpus" >"$work/fuzz.log" 2>&1 || {
        status=1
        tail -n 40 "$work/fuzz.log"
        cp "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$top/build/" 2>/dev/null || true
        echo "tavrel: the fuzzer found a fault; its input is in build/" >&2
    }
    tail -n 2 "$work/fuzz.log"
fi

# The Debian package, from its own Release tree: contents, dependencies, validators, lintian.
echo "== package =="
bash tests/package/check-package.sh "$top/build-package" || status=1
exit $status
