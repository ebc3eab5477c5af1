# Sourced by the test scripts: a private X server with a compositing manager and the environment
# the GUI tests expect. start_x_session WORK starts them (files under WORK), stop_x_session ends
# exactly what was started, by process id.

xvfb_pid=
comp_pid=

start_x_session() {
    local work=$1
    # -displayfd picks a free display itself, so parallel runs never collide; -noreset keeps the
    # server alive between test programs.
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" \
        >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
    if [ ! -s "$work/display" ]; then
        echo "tavrel: Xvfb did not start" >&2
        cat "$work/xvfb.log" >&2
        return 1
    fi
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
}

stop_x_session() {
    [ -n "$comp_pid" ] && kill "$comp_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    [ -n "$comp_pid" ] && wait "$comp_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && wait "$xvfb_pid" 2>/dev/null || true
    comp_pid=
    xvfb_pid=
}
