#pragma once

// Small GIFs for the preview's tests, written here because Qt has no GIF writer. The LZW data is
// deliberately uncompressed: with a minimum code size of 7 every code is 8 bits wide, one byte,
// as long as the table is cleared before it grows to 256 entries; so each pixel is one literal
// byte and the file is easy to read and to trust.

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QList>

namespace fixture {

inline void PutWord(QByteArray& out, int n)
{
    out.append(char(n & 0xff));
    out.append(char((n >> 8) & 0xff));
}

// A looping GIF89a of the given frames (all the first frame's size), each shown for nDelay
// hundredths of a second. Every pixel's colour must be one of palette (at most 128 colours).
inline QByteArray MakeGif(const QList<QImage>& frames, const QList<QRgb>& palette, int nDelay = 10)
{
    Q_ASSERT(!frames.isEmpty() && palette.size() <= 128);
    QHash<QRgb, int> index;
    for (int i = 0; i < palette.size(); ++i)
        index.insert(palette[i] | 0xff000000u, i);
    const int w = frames[0].width(), h = frames[0].height();

    QByteArray out("GIF89a");
    PutWord(out, w);
    PutWord(out, h);
    out.append(char(0xF6)); // global table of 2^(6+1) = 128 entries, colour resolution 8 bits
    out.append(char(0)); // background index
    out.append(char(0)); // pixel aspect
    for (int i = 0; i < 128; ++i) {
        const QRgb c = i < palette.size() ? palette[i] : 0;
        out.append(char(qRed(c)));
        out.append(char(qGreen(c)));
        out.append(char(qBlue(c)));
    }
    out.append("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19); // loop forever

    for (const QImage& frame : frames) {
        out.append("\x21\xF9\x04\x00", 4); // graphic control: no disposal, no transparency
        PutWord(out, nDelay);
        out.append("\x00\x00", 2);
        out.append(char(0x2C)); // image descriptor at (0, 0), no local table
        PutWord(out, 0);
        PutWord(out, 0);
        PutWord(out, w);
        PutWord(out, h);
        out.append(char(0));
        out.append(char(7)); // minimum code size: clear is 128, end is 129

        QByteArray codes;
        int nSinceClear = 0;
        codes.append(char(128));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                if (nSinceClear == 100) { // well before the table reaches 256 codes
                    codes.append(char(128));
                    nSinceClear = 0;
                }
                codes.append(char(index.value(frame.pixel(x, y) | 0xff000000u)));
                ++nSinceClear;
            }
        codes.append(char(129));
        for (int i = 0; i < codes.size(); i += 255) {
            const QByteArray block = codes.mid(i, 255);
            out.append(char(block.size()));
            out.append(block);
        }
        out.append(char(0));
    }
    out.append(char(0x3B));
    return out;
}

// Frames of w x h split into four quadrants of the palette's first four colours, rotated by one
// colour from frame to frame, so frames differ and every pixel's colour is known.
inline QList<QImage> Quadrants(int w, int h, int nFrames, const QList<QRgb>& palette)
{
    QList<QImage> frames;
    for (int f = 0; f < nFrames; ++f) {
        QImage img(w, h, QImage::Format_RGB32);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int q = (x < w / 2 ? 0 : 1) + (y < h / 2 ? 0 : 2);
                img.setPixel(x, y, palette[(q + f) % 4]);
            }
        frames.append(img);
    }
    return frames;
}

inline bool WriteFile(const QString& strPath, const QByteArray& bytes)
{
    QFile file(strPath);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace fixture
