#!/usr/bin/env bash
# check-package.sh [DIR]: builds the Debian package with tools/package.sh into DIR (default
# build-package) and checks what a user installing it gets: the programs, menu entry, icon and
# AppStream file at their paths and in agreement with each other, dependencies computed from the
# binaries, the validators and lintian without an error. Every step has a time limit.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-$top/build-package}
work=$(mktemp -d /tmp/tavrel-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

status=0
fail() {
    echo "package: $*" >&2
    status=1
}

if ! deb=$(timeout 1800 bash "$top/tools/package.sh" "$dir") || [ ! -f "$deb" ]; then
    echo "package: tools/package.sh made no package" >&2
    exit 1
fi
echo "$deb"

# Paths as dpkg-deb lists them, as extended regular expressions.
expected=(
    '\./usr/bin/tavrel'
    '\./usr/bin/tavrel-encode'
    '\./usr/bin/tavrel-compress'
    '\./usr/share/applications/[^/]+\.desktop'
    '\./usr/share/icons/hicolor/[0-9]+x[0-9]+/apps/tavrel\.png'
    '\./usr/share/metainfo/[^/]+\.metainfo\.xml'
    '\./usr/share/doc/tavrel/copyright'
    '\./usr/share/doc/tavrel/changelog\.gz'
    '\./usr/share/man/man1/tavrel\.1\.gz'
)
timeout 60 dpkg-deb -c "$deb" | awk '{ print $6 }' >"$work/files" || fail "dpkg-deb -c failed"
for path in "${expected[@]}"; do
    grep -Eqx "$path" "$work/files" || fail "no file matching $path in the package"
done

depends=$(timeout 60 dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
case ", $depends" in
*", libqt6widgets6"*) ;;
*) fail "Depends does not name libqt6widgets6: '$depends'" ;;
esac

timeout 60 dpkg-deb -x "$deb" "$work/root" || fail "dpkg-deb -x failed"
root=$work/root
desktops=("$root"/usr/share/applications/*.desktop)
metainfos=("$root"/usr/share/metainfo/*.metainfo.xml)
for f in "${desktops[@]}"; do
    [ -f "$f" ] || continue
    timeout 60 desktop-file-validate "$f" || fail "desktop-file-validate failed on ${f#"$root"}"
    # The entry must start a program and show an icon that the package itself ships.
    exec_program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$f")
    [ -x "$root/usr/bin/$exec_program" ] || fail "Exec= names '$exec_program', not a program in /usr/bin"
    icon=$(sed -n 's/^Icon=//p' "$f")
    compgen -G "$root/usr/share/icons/hicolor/*/apps/$icon.png" >/dev/null \
        || fail "Icon= names '$icon', which the package does not ship"
done
for f in "${metainfos[@]}"; do
    [ -f "$f" ] || continue
    timeout 60 appstreamcli validate --no-net "$f" || fail "appstreamcli validate failed on ${f#"$root"}"
    # Software centres find the menu entry through the launchable.
    launchable=$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' "$f")
    [ -n "$launchable" ] && [ -f "$root/usr/share/applications/$launchable" ] \
        || fail "launchable '$launchable' is not a menu entry of the package"
done

# The stripped, hardened binaries still start; the command-line tools need no display.
for tool in tavrel-encode tavrel-compress; do
    version=$(QT_QPA_PLATFORM=offscreen timeout 60 "$root/usr/bin/$tool" --version 2>&1)
    case "$version" in
    *"$(dpkg-deb -f "$deb" Version)"*) ;;
    *) fail "$tool --version from the package printed '$version'" ;;
    esac
done

# Errors fail the run; warnings and the rest are shown.
timeout 600 lintian --fail-on error --display-info "$deb" 2>&1 | grep -v 'running with root privileges'
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "lintian reports errors on $(basename "$deb")"

[ $status -eq 0 ] && echo "package: all checks passed"
exit $status
