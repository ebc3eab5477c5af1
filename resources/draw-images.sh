#!/usr/bin/env bash
# draw-images.sh: redraws the button images in resources/image/ with ImageMagick's convert.
# The images are committed; run this only after changing a drawing below. Every image is drawn
# at the pixel size its button has, because the style sheets stretch a border image to the
# button's fixed size and a mismatch would blur it.
set -euo pipefail
cd "$(dirname "$0")/image"

blue='#4ea1dc'      # the window frame's colour, so hover states match it
dark='#2b5f85'
red='#e04343'

# canvas W H BACKGROUND OUT DRAW...: a transparent or filled canvas with antialiased primitives.
canvas() {
    local w=$1 h=$2 bg=$3 out=$4
    shift 4
    convert -size "${w}x${h}" "xc:$bg" "$@" -define png:color-type=6 "PNG32:$out"
}

# Gear: a ring with eight teeth around an open hole, drawn white on the blue title strip.
gear() {
    local out=$1 colour=$2 bg=$3
    canvas 24 20 "$bg" "$out" -fill none -stroke "$colour" -strokewidth 3 \
        -draw "circle 12,10 12,5.5" -strokewidth 2.5 \
        -draw "line 12,2 12,5" -draw "line 12,15 12,18" -draw "line 4,10 7,10" \
        -draw "line 17,10 20,10" -draw "line 6.3,4.3 8.5,6.5" -draw "line 15.5,13.5 17.7,15.7" \
        -draw "line 17.7,4.3 15.5,6.5" -draw "line 8.5,13.5 6.3,15.7"
}
gear setting.png white none
gear setting_mouseon.png white "$dark"

# Pin: head, needle and base; the stay-on-top state shows it upright and highlighted.
canvas 24 20 none ding.png -fill none -stroke white -strokewidth 2 \
    -draw "line 9,4 15,4" -draw "line 10,4 10,11" -draw "line 14,4 14,11" \
    -draw "line 7,11 17,11" -draw "line 12,11 12,17"
canvas 24 20 "$dark" ding_cancel.png -fill white -stroke white -strokewidth 2 \
    -draw "rectangle 10,4 14,11" -draw "line 7,11 17,11" -draw "line 12,11 12,17"

# Square (maximise) and cross (close).
canvas 24 20 none max.png -fill none -stroke white -strokewidth 2 -draw "rectangle 7,5 17,15"
canvas 24 20 none Cancel.png -fill none -stroke white -strokewidth 2 \
    -draw "line 7,5 17,15" -draw "line 17,5 7,15"
canvas 24 20 "$red" Cancel_mouseon.png -fill none -stroke white -strokewidth 2 \
    -draw "line 7,5 17,15" -draw "line 17,5 7,15"

# Minus (minimise), stored for a later button.
canvas 24 20 none minus.png -fill none -stroke white -strokewidth 2 -draw "line 7,10 17,10"
canvas 24 20 "$dark" minus_mouseon.png -fill none -stroke white -strokewidth 2 \
    -draw "line 7,10 17,10"

# Hover background of a 65x29 text button, stored for a later style.
canvas 65 29 none btn_mouseon.png -fill '#d6e9f7' -stroke "$blue" -strokewidth 1 \
    -draw "roundrectangle 0.5,0.5 64.5,28.5 3,3"

# Application icon: the blue frame with its title strip around a see-through hole and a red
# recording dot.
canvas 48 48 none about.png -fill "$blue" -draw "roundrectangle 1,3 46,44 5,5" \
    -fill white -draw "rectangle 5,10 42,40" \
    -fill "$blue" -draw "rectangle 5,10 42,14" \
    -fill "$red" -draw "circle 24,27 24,20"

# Caption handles: a red delete disc with a cross and a blue edit disc with a pencil.
canvas 36 36 none sticker_delete.png -fill "$red" -stroke white -strokewidth 2 \
    -draw "circle 18,18 18,2" -fill none -strokewidth 3 \
    -draw "line 12,12 24,24" -draw "line 24,12 12,24"
canvas 36 36 none sticker_edit.png -fill "$blue" -stroke white -strokewidth 2 \
    -draw "circle 18,18 18,2" -fill white -stroke none \
    -draw "polygon 11,25 12,20 22,10 26,14 16,24" -fill "$blue" -draw "polygon 11,25 12,21 15,24"
