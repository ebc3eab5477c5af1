#!/usr/bin/env bash
# Installs what is missing, builds build/ and starts the application on the user's display.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/tools/setup.sh"
bash "$top/tools/build.sh" "$top/build"
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "tavrel: no display (DISPLAY is not set); start it from a desktop session" >&2
    exit 1
fi
exec "$top/build/bin/tavrel" "$@"
