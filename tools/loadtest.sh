#!/usr/bin/env bash
# loadtest.sh [N]: runs the whole suite N times (default 20) while every core is kept busy by a
# background load that the script starts and stops itself, and reports each run's result: proof
# that the tests hold on a busy machine, not only on a quiet one. The suite runs in build/ (or
# the build folders named in TAVREL_LOAD_BUILDS, e.g. "build build-asan"), built first when
# missing, on a private X server as tools/test.sh runs it. Exit status 0 when every run is green.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

runs=${1:-20}
case $runs in '' | *[!0-9]* | 0) echo "usage: $0 [RUNS]" >&2; exit 2 ;; esac
builds=${TAVREL_LOAD_BUILDS:-build}
for dir in $builds; do
    [ -f "$dir/CTestTestfile.cmake" ] && continue
    if [ "$dir" = build-asan ]; then
        bash tools/build.sh build-asan -DTAVREL_SANITIZE=ON -DTAVREL_BENCH=OFF
    else
        bash tools/build.sh "$dir"
    fi
done

work=$(mktemp -d /tmp/tavrel-load.XXXXXX)
. "$top/tools/xsession.sh"
load_pids=()
stop_load() {
    local pid
    for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${load_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    load_pids=()
}
cleanup() {
    stop_load
    stop_x_session
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
start_x_session "$work"

# One spinning process per core this script may use, at the tests' own priority.
cores=$(nproc)
for _ in $(seq "$cores"); do
    bash -c 'while :; do :; done' &
    load_pids+=($!)
done
echo "load: $cores busy processes; $runs runs of the suite in: $builds"

green=0
for i in $(seq "$runs"); do
    start=$(date +%s)
    ok=1
    failed=
    for dir in $builds; do
        log="$work/run$i-$(basename "$dir").log"
        if ! ctest --test-dir "$dir" --output-on-failure --timeout 600 -j4 >"$log" 2>&1; then
            ok=0
            # ctest lists failures as "  NN - tst_name (Failed|Timeout|...)".
            failed+=$(sed -n 's/^ *[0-9]* - \([^ ]*\) (\(.*\))$/ \1 (\2)/p' "$log" | tr -d '\n')
            cp "$log" "$top/$dir/loadtest-run$i.log"
        fi
    done
    seconds=$(($(date +%s) - start))
    if [ "$ok" = 1 ]; then
        green=$((green + 1))
        echo "run $i/$runs: green (${seconds} s)"
    else
        echo "run $i/$runs: FAILED${failed} (${seconds} s; log in <build>/loadtest-run$i.log)"
    fi
done
echo "green: $green of $runs runs under load"
[ "$green" = "$runs" ]
