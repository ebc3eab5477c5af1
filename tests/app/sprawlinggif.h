#pragma once

// A long GIF that is small on disk but large once decoded, for the tests of opening and encoding
// where memory or time must run long.

#include "tests/preview/fixturegif.h"

namespace fixture {

// The four colours of the first frame's quadrants.
inline const QList<QRgb>& SprawlingPalette()
{
    static const QList<QRgb> palette { qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255),
        qRgb(255, 255, 255) };
    return palette;
}

// nFrames frames of w x h: the first fills the screen with quadrants, each later one changes a
// single pixel and keeps the rest (disposal "do not dispose"). Decoded, every frame is a whole
// w x h picture, so 3000 frames of 640 x 360 take 2.8 GB, in a file of 300 KB.
inline QByteArray SprawlingGif(int w, int h, int nFrames)
{
    QByteArray bytes = MakeGif(Quadrants(w, h, 1, SprawlingPalette()), SprawlingPalette());
    bytes.chop(1); // the trailer
    for (int f = 1; f < nFrames; ++f) {
        // Graphic control: disposal 1 (keep), delay 10, no transparency.
        bytes.append("\x21\xF9\x04\x04\x0A\x00\x00\x00", 8);
        bytes.append(char(0x2C)); // a 1 x 1 image at a pixel of its own, no local table
        PutWord(bytes, f % w);
        PutWord(bytes, (f / w) % h);
        PutWord(bytes, 1);
        PutWord(bytes, 1);
        bytes.append(char(0));
        bytes.append(char(7)); // minimum code size 7: clear 128, end 129
        bytes.append("\x03\x80", 2); // one block of three codes: clear, the pixel, end
        bytes.append(char(f % 4));
        bytes.append("\x81\x00", 2);
    }
    bytes.append(char(0x3B));
    return bytes;
}

} // namespace fixture
