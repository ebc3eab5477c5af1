#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking Tavrel needs. Safe to run
# again: when nothing is missing it only asks dpkg and returns.
set -euo pipefail

packages=(
    # build
    cmake ninja-build clang libclang-rt-14-dev pkg-config
    qt6-base-dev qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools libgl-dev libxcb1-dev
    # shared-memory screen grabs and the pointer's image, through Qt's own xcb connection
    libxcb-shm0-dev libxcb-xfixes0-dev
    # mouse presses anywhere on the screen (XInput 2 raw events) for recordings that show clicks
    libxcb-xinput-dev
    # clicks and keys that tests send through the X server (XTEST), as a real mouse makes them
    libxcb-xtest0-dev
    # screen-cast streams in Wayland sessions, and the tests' private PipeWire daemon with its
    # session manager and a stock producer
    libpipewire-0.3-dev pipewire wireplumber
    gstreamer1.0-pipewire gstreamer1.0-plugins-base gstreamer1.0-tools
    # the recording check under a real compositor (tests/wayland/run-mutter.sh): mutter headless
    # with XWayland; it brings GTK along
    mutter xwayland
    # frames kept compressed in memory
    liblz4-dev
    # Save As in animated WebP, MP4 and WebM
    libwebp-dev libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
    # the recording encoder's frames kept compressed between its two passes
    liblz4-dev
    # the test of one running Tavrel per session: a private session bus
    dbus-daemon
    # running and testing on a private X server
    xvfb xauth xcompmgr xdotool x11-xserver-utils x11-utils
    fonts-wqy-microhei qt6-translations-l10n
    # a window manager for the test of dialogs stacked above a pinned window
    openbox
    # benchmark peers (never linked into the program)
    libgif-dev imagemagick ffmpeg
    # the test command's check that every source is formatted
    clang-format
    # an independent GIF decoder for the transparency tests (through /usr/bin/python3)
    python3-pil
    # the stand-in desktop portals of the global shortcut and screen-cast tests (/usr/bin/python3)
    python3-dbus python3-gi
    # the Debian package (tools/package.sh): dependencies read from the binaries, and the checks
    # of its menu entry, its AppStream metainfo and the package itself
    dpkg-dev file desktop-file-utils appstream lintian
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "tavrel: missing packages: ${missing[*]} (run as root to install them)" >&2
        exit 1
    fi
    echo "tavrel: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
