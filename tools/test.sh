#!/usr/bin/env bash
# Installs what is missing, builds build/ and the sanitizer build build-asan/, and runs the whole
# suite in both on a private X server with a compositing manager, then fuzzes the GIF reader for
# a bounded time. Everything it starts it stops again.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash tools/setup.sh
bash tools/build.sh build
bash tools/build.sh build-asan -DTAVREL_SANITIZE=ON -DTAVREL_BENCH=OFF

work=$(mktemp -d /tmp/tavrel-test.XXXXXX)
xvfb_pid=
comp_pid=
cleanup() {
    [ -n "$comp_pid" ] && kill "$comp_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# -displayfd picks a free display itself, so parallel runs never collide; -noreset keeps the
# server alive between test programs.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" \
    >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "tavrel: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
# Without a compositing manager the see-through capture rectangle shows black.
xcompmgr >"$work/xcompmgr.log" 2>&1 &
comp_pid=$!

export QT_QPA_PLATFORM=xcb
export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export LSAN_OPTIONS="suppressions=$top/tests/support/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"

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
exit $status
