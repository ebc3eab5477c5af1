#!/usr/bin/env bash
# check-cast.sh: run by run-mutter.sh inside its Wayland session. Puts a window of known pixels
# on XWayland, records mutter's monitor through its ScreenCast interface and PipeWire (one frame,
# through GStreamer's pipewiresrc) and checks that the recorded pixels at the window's place, as
# the X server reports the place of the window's content, are the window's own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d /tmp/tavrel-castcheck.XXXXXX)
viewer_pid=
cleanup() {
    local status=$?
    if [ -n "$viewer_pid" ]; then
        kill "$viewer_pid" 2>/dev/null || true
        wait "$viewer_pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
    exit $status
}
trap cleanup EXIT

# Four coloured quadrants crossed by a gradient: a shifted or scaled capture differs from it.
/usr/bin/python3 - "$tmp/pattern.png" <<'PY'
import sys
from PIL import Image
w, h = 320, 240
img = Image.new("RGB", (w, h))
px = img.load()
for y in range(h):
    for x in range(w):
        q = (x >= w // 2) + 2 * (y >= h // 2)
        base = [(200, 40, 40), (40, 200, 40), (40, 40, 200), (220, 220, 40)][q]
        px[x, y] = (base[0], (base[1] + x) % 256, (base[2] + y) % 256)
img.save(sys.argv[1])
PY

display -title tavrel-cast-pattern -geometry +200+150 "$tmp/pattern.png" &
viewer_pid=$!
wid=
for _ in $(seq 100); do
    wid=$(xwininfo -root -tree 2>/dev/null | awk '/"tavrel-cast-pattern"/ {print $1; exit}')
    [ -n "$wid" ] && xwininfo -id "$wid" | grep -q 'Map State: IsViewable' && break
    wid=
    sleep 0.1
done
[ -n "$wid" ] || { echo "check-cast: the pattern window did not appear" >&2; exit 1; }
# The content's place as the X server reports it; the compositor's frame lies around it.
info=$(xwininfo -id "$wid")
x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
echo "check-cast: pattern window $wid content at $x,$y"
# The compositor shows a newly mapped window a frame or two later.
sleep 1

# One frame of the monitor (run-mutter.sh makes it 1280x720) as raw RGB.
/usr/bin/python3 "$here/mutter_cast.py" bash -c \
    'gst-launch-1.0 -q pipewiresrc path="$TAVREL_CAST_NODE" num-buffers=1 \
        ! videoconvert ! video/x-raw,format=RGB,width=1280,height=720 ! filesink location="$0"' \
    "$tmp/frame.rgb"

/usr/bin/python3 - "$tmp/pattern.png" "$tmp/frame.rgb" "$x" "$y" <<'PY'
import sys
from PIL import Image, ImageChops
pattern = Image.open(sys.argv[1]).convert("RGB")
with open(sys.argv[2], "rb") as f:
    frame = Image.frombytes("RGB", (1280, 720), f.read())
x, y = int(sys.argv[3]), int(sys.argv[4])
print("check-cast: frame %dx%d" % frame.size)
cut = frame.crop((x, y, x + pattern.width, y + pattern.height))
diff = ImageChops.difference(cut, pattern)
bbox = diff.getbbox()
if bbox is None:
    print("check-cast: the recorded pixels are the window's own")
    sys.exit(0)
worst = max(max(c) for c in diff.getdata())
print("check-cast: pixels differ inside %s (largest difference %d)" % (bbox, worst))
sys.exit(1)
PY
