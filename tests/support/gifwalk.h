#pragma once

// A walk over a GIF file as the recording encoder writes it (global table, one loop extension,
// a graphic control extension before every image), so tests can compare its parts byte by byte.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

// What a walk over a GIF file finds. The walk fails the test on any byte out of place.
struct GifFrame {
    QByteArray gce; // the 8 bytes of the graphic control extension
    int nLeft = -1, nTop = -1, nWidth = 0, nHeight = 0;
    int nPacked = -1;
    QByteArray localTable;
    int nCodeSize = -1;
};
struct GifFile {
    QByteArray header; // 13 bytes: signature, screen, packed, background, aspect
    QByteArray globalTable;
    QByteArray loopExtension;
    QList<GifFrame> lstFrames;
    bool bTrailerLast = false;
};

inline int Word(const QByteArray& data, qsizetype i)
{
    return static_cast<uchar>(data[i]) | (static_cast<uchar>(data[i + 1]) << 8);
}

// Splits a file written by the encoder into its parts; returns false at the first surprise.
inline bool WalkGif(const QByteArray& data, GifFile& gif)
{
    if (data.size() < 13 + 768)
        return false;
    gif.header = data.left(13);
    gif.globalTable = data.mid(13, 768);
    qsizetype i = 13 + 768;
    while (i < data.size()) {
        const uchar c = static_cast<uchar>(data[i]);
        if (c == 0x3B) {
            gif.bTrailerLast = i == data.size() - 1;
            return true;
        }
        if (c == 0x21 && i + 1 < data.size() && static_cast<uchar>(data[i + 1]) == 0xFF) {
            gif.loopExtension = data.mid(i, 19);
            i += 19;
        } else if (c == 0x21 && i + 1 < data.size() && static_cast<uchar>(data[i + 1]) == 0xF9) {
            gif.lstFrames.append(GifFrame());
            gif.lstFrames.back().gce = data.mid(i, 8);
            i += 8;
        } else if (c == 0x2C && !gif.lstFrames.isEmpty() && i + 11 <= data.size()) {
            GifFrame& frame = gif.lstFrames.back();
            frame.nLeft = Word(data, i + 1);
            frame.nTop = Word(data, i + 3);
            frame.nWidth = Word(data, i + 5);
            frame.nHeight = Word(data, i + 7);
            frame.nPacked = static_cast<uchar>(data[i + 9]);
            i += 10;
            if (frame.nPacked & 0x80) {
                const int nSize = 3 << ((frame.nPacked & 7) + 1);
                frame.localTable = data.mid(i, nSize);
                i += nSize;
            }
            frame.nCodeSize = static_cast<uchar>(data[i++]);
            // Sub-blocks up to the zero-length terminator.
            while (i < data.size() && data[i] != 0)
                i += 1 + static_cast<uchar>(data[i]);
            if (i >= data.size())
                return false;
            ++i;
        } else {
            return false;
        }
    }
    return false;
}

inline GifFile ReadGif(const QString& strPath)
{
    QFile file(strPath);
    GifFile gif;
    if (!file.open(QIODevice::ReadOnly) || !WalkGif(file.readAll(), gif))
        gif.header.clear();
    return gif;
}
