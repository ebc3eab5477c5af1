#!/usr/bin/env bash
# run-mutter.sh [COMMAND [ARG...]]: runs COMMAND inside a Wayland session of its own, as a real
# desktop would give it, and tears the session down afterwards: a private session bus, a private
# PipeWire daemon with wireplumber, and mutter as a headless Wayland compositor (one virtual
# 1280x720 monitor, no GPU needed) with XWayland. COMMAND sees DISPLAY (XWayland), XAUTHORITY,
# WAYLAND_DISPLAY, XDG_SESSION_TYPE=wayland and the session bus; its exit status is the script's.
# Without COMMAND it runs check-cast.sh, which records the screen through mutter's ScreenCast
# interface and compares it with a window of known pixels.
#
# Runs as root too (mutter does; sway would not). Nothing is written outside a temporary folder:
# every service started by dbus-run-session inherits HOME and the XDG folders set here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -eq 0 ]; then
    set -- bash "$here/check-cast.sh"
fi
for tool in dbus-run-session pipewire wireplumber mutter Xwayland; do
    if ! command -v "$tool" >/dev/null; then
        echo "run-mutter: $tool is missing (tools/setup.sh installs it)" >&2
        exit 2
    fi
done

work=$(mktemp -d /tmp/tavrel-mutter.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"/{home,config,data,cache,state,runtime}
chmod 700 "$work/runtime"
printf '%q ' "$@" >"$work/command"

# The session's own part, run under the private bus. Services are stopped by their process ids,
# in the reverse order of their start.
cat >"$work/session.sh" <<'INNER'
set -u
work=$1
pipewire >"$work/pipewire.log" 2>&1 &
pw_pid=$!
for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.1; done
wireplumber >"$work/wireplumber.log" 2>&1 &
wp_pid=$!
# mutter runs the command as its session's first client, with DISPLAY, XAUTHORITY and
# WAYLAND_DISPLAY set, and ends when it ends. mutter's own status says nothing about the
# command's, so the command leaves its status in a file.
echo 127 >"$work/command.status"
# A command that hangs ends with the session after TAVREL_MUTTER_SECONDS (default 300).
timeout "${TAVREL_MUTTER_SECONDS:-300}" mutter --headless --wayland --virtual-monitor 1280x720 -- bash -c \
    "export XDG_SESSION_TYPE=wayland; $(cat "$work/command") >\"$work/command.log\" 2>&1; echo \$? >\"$work/command.status\"" \
    >"$work/mutter.log" 2>&1 </dev/null
kill "$wp_pid" 2>/dev/null
wait "$wp_pid" 2>/dev/null
kill "$pw_pid" 2>/dev/null
wait "$pw_pid" 2>/dev/null
exit "$(cat "$work/command.status")"
INNER

# The sanitizers' settings (the test command's leak suppressions) go through; nothing else does.
sanitizer_env=()
for var in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS; do
    if [ -n "${!var:-}" ]; then sanitizer_env+=("$var=${!var}"); fi
done

status=0
env -i "${sanitizer_env[@]}" PATH="$PATH" LANG=C.UTF-8 TAVREL_MUTTER_SECONDS="${TAVREL_MUTTER_SECONDS:-300}" HOME="$work/home" TAVREL_TOP="$(cd "$here/../.." && pwd)" \
    XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
    XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/runtime" \
    dbus-run-session -- bash "$work/session.sh" "$work" 2>"$work/dbus.log" || status=$?
cat "$work/command.log" 2>/dev/null || true
if [ $status -ne 0 ]; then
    echo "run-mutter: the command ended with status $status; the end of mutter's log:" >&2
    tail -n 20 "$work/mutter.log" >&2 || true
fi
exit $status
