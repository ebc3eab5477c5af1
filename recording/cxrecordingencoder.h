#pragma once
// The recording encoder: draws the captions onto the frames they cover, scales every frame, builds
// one 256-colour palette over all frames, maps each frame onto it with error diffusion and
// writes a looping GIF. It streams: a first pass converts and scales each frame only to count its
// colours, and a second maps each frame once the palette is known, so only the frames in flight on
// each core are held as pixels, never all of them. Between the passes a frame is either made
// again (a plain copy or a halving costs little) or, when it was resampled or captioned, kept
// compressed while such copies fit in a fixed budget; a picture a caller reads is always kept. When
// a frame has transparent pixels (an opened sticker, an inserted PNG), the palette keeps its last
// entry for them and those frames mark it as transparent. The worker's GifEncode and the
// tavrel-encode tool both run it.

#include <QImage>
#include <QList>
#include <QSize>
#include <QString>

#include <climits>
#include <functional>

#include "recording/cxframe.h"

class CxImage;

class CxRecordingEncoder {
public:
    // At most this many frames are encoded; later ones are left out without a message. It bounds
    // the compressed output held until the file is written and the time an encoding takes.
    static constexpr int kMaxFrames = 512;

    // The most pixels one frame may have once scaled (16384 x 16384): every byte count of a
    // frame (its 24-bit bitmap, its compressed data) then stays well within 32 bits, and a frame
    // larger than that is refused before any memory is spent on it.
    static constexpr qint64 kMaxFramePixels = qint64(1) << 28;

    enum OutputMode {
        NewFileOnly, // fail when the file exists (temporary files in a shared folder)
        ReplaceFile, // replace an existing file (a path the user named)
    };

    // Encodes the first kMaxFrames frames of lstFrames scaled by fRatio percent into strPath,
    // drawing glstCaptions on the frames they cover. fnProgress (may be empty) is called on the
    // calling thread with 10 once the palette is built, 10 + (int)(i * (80.0f / n)) after frame i
    // is mapped, and 91 before the file is written. An empty list gives an empty file. Returns
    // false, with the reason in *pError when given, when a scaled frame does not fit in a frame
    // (FitsInFrame), memory runs out, or the file cannot be created or written. Nothing partial
    // is left: a new file is removed again, and a replaced file (ReplaceFile) is only replaced by
    // a complete one. The frames are never changed; a frame may be converted (and captioned)
    // twice, once to count its colours and once to map it.
    static bool Encode(const QList<CxFrame*>& lstFrames, float fRatio, const QString& strPath,
        OutputMode mode, const std::function<void(int)>& fnProgress, QString* pError = nullptr);

    // As Encode, for n pictures (at most kMaxFrames) read by fnRead(i, img), which returns false
    // when picture i cannot be read; each is encoded as it is (no captions) with nDelay. fnRead is
    // called once for each i on worker threads in any order. Every picture is released once it is
    // scaled, and its scaled copy kept compressed until it is mapped, so neither the full-size
    // pictures nor the scaled ones are ever all held as pixels. A picture that cannot be read ends
    // the encoding (false) before anything is written; the pictures before it have all been asked
    // for by then, and the ones after it may not have been.
    static bool EncodePictures(int n, const std::function<bool(int, QImage&)>& fnRead, int nDelay,
        float fRatio, const QString& strPath, OutputMode mode,
        const std::function<void(int)>& fnProgress, QString* pError = nullptr);

    // True when a frame of nWidth x nHeight can be encoded: at most 65535 a side, as a GIF frame
    // can have, and at most kMaxFramePixels.
    static bool FitsInFrame(int nWidth, int nHeight);

    // The size the encoder gives a frame of this size at fRatio percent (ScaledSide of each side;
    // the size itself when a side would fall below 1).
    static QSize ScaledSize(const QSize& size, float fRatio);

    // One side of a frame scaled by fRatio percent, as the encoder sizes it: the product and the
    // division in float, the half added in double, then truncated. Below 1 the encoder keeps the
    // frame at its full size. Out of the range of int: INT_MAX above it, 0 below it or for NaN.
    static int ScaledSide(int nSide, float fRatio)
    {
        const double fSide = static_cast<double>(static_cast<float>(nSide) * fRatio / 100.0f) + 0.5;
        if (fSide >= static_cast<double>(INT_MAX))
            return INT_MAX;
        return fSide > static_cast<double>(INT_MIN) ? static_cast<int>(fSide) : 0;
    }

    // A new 24-bit image of the frame's picture scaled by fRatio percent (full size when a side
    // would fall below 1 pixel), with the frame's delay. The caller owns it. Throws
    // std::bad_alloc when the memory for it is not there.
    static CxImage* CreateCximageFromQBitmap(const CxFrame* frame, float fRatio);

    // The same for a picture and a delay. A picture with transparent pixels (alpha below half
    // once scaled) gives an image with an alpha plane; any other gives a plain 24-bit one.
    static CxImage* CreateCximageFromImage(QImage img, int nDelay, float fRatio);

    // A new frame: a copy of the picture with every caption that covers frame number n (from 1)
    // drawn on it, never with its selection decorations, and the same delay. Clears every
    // caption's selection mark. The caller deletes it.
    static CxFrame* CreateFrameWithCaption(const CxFrame* frame, int n);

    // The picture of such a copy, without storing it: null when the frame has none. Throws
    // std::bad_alloc when the memory for it is not there.
    static QImage CaptionedImage(const CxFrame* frame, int n);
};
