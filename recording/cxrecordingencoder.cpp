#include "recording/cxrecordingencoder.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QScopeGuard>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <lz4.h>

#include "captions/cxcaption.h"
#include "recording/cquantizer.h"
#include "recording/cximage.h"
#include "recording/cximagegif.h"
#include "recording/cxparallel.h"
#include "recording/replacefile.h"

namespace {

// Picture row r goes to stored row h - 1 - r; of each 32-bit pixel (blue, green, red, unused in
// memory) the first three bytes are kept. The sizes are equal.
void CopyPixels(const QImage& img, CxImage& image)
{
    const int w = img.width();
    const int h = img.height();
    if (!image.IsValid())
        return;
    for (int r = 0; r < h; ++r) {
        const uchar* pSrc = img.constScanLine(r);
        uint8_t* pDst = image.GetBits(h - 1 - r);
        // Four bytes at a time; the fourth lands on the next pixel's first, which is written
        // next. The row's last pixel takes its three alone.
        for (int x = 0; x + 1 < w; ++x, pSrc += 4, pDst += 3)
            std::memcpy(pDst, pSrc, 4);
        if (w > 0)
            std::memcpy(pDst, pSrc, 3);
    }
}

// An image of this thread that served its purpose (counted), kept so that the next frame of the
// same size is converted into its memory instead of memory taken from the system, faulted in and
// given back for every frame. Held only while an encoding counts.
thread_local std::unique_ptr<CxImage> tlsSpare;

// The frame this thread mapped last, as 8-bit indexes, whose memory the next one is mapped into.
// Held only while an encoding maps.
thread_local CxImage tlsIndexed;

// The frames' pictures as this thread reads them, each from the one it read before. Held only
// while an encoding reads.
thread_local CxPictureReader tlsReader;

// Frames a thread takes at a time: consecutive frames are mostly the same picture, decoded from
// each other; runs short enough that every core still gets several.
int RunLength(int n) { return std::clamp(n / (4 * CxThreadCount()), 1, 16); }

// A 24-bit image of w x h, black or (the spare) of stale pixels, for a caller that writes every
// pixel; invalid when the memory for it is not there.
std::unique_ptr<CxImage> NewImage(int w, int h)
{
    if (tlsSpare && tlsSpare->GetWidth() == w && tlsSpare->GetHeight() == h
        && tlsSpare->GetBpp() == 24 && tlsSpare->IsValid() && !tlsSpare->AlphaIsValid())
        return std::move(tlsSpare);
    tlsSpare.reset();
    return std::unique_ptr<CxImage>(new CxImage(w, h, 24, CXIMAGE_FORMAT_BMP));
}

// The alpha of every pixel of a picture in Format_ARGB32 into image's plane (of that size), rows
// turned over as CopyPixels turns them.
void CopyAlpha(const QImage& img, CxImage& image)
{
    const int w = img.width();
    const int h = img.height();
    for (int r = 0; r < h; ++r) {
        const QRgb* pSrc = reinterpret_cast<const QRgb*>(img.constScanLine(r));
        uint8_t* pDst = image.AlphaGetBits(h - 1 - r);
        for (int x = 0; x < w; ++x)
            pDst[x] = static_cast<uint8_t>(qAlpha(pSrc[x]));
    }
}

// True when every pixel of a picture in Format_ARGB32 is fully opaque.
bool AllOpaque(const QImage& img)
{
    for (int r = 0; r < img.height(); ++r) {
        const QRgb* pRow = reinterpret_cast<const QRgb*>(img.constScanLine(r));
        if (!std::all_of(pRow, pRow + img.width(), [](QRgb c) { return qAlpha(c) == 255; }))
            return false;
    }
    return true;
}

// The picture shrunk to exactly half of each side into image (of that size): each output pixel is
// the mean of its 2x2 source pixels, halves rounded up. This is what the area-weighted resampling
// gives for a factor of two (its weights of one half, and every partial sum, are exact in floats),
// read straight from the picture without a full-size copy or a float pass.
void HalvePixels(const QImage& img, CxImage& image)
{
    const int w = image.GetWidth();
    const int h = image.GetHeight();
    if (!image.IsValid())
        return;
    for (int r = 0; r < h; ++r) {
        const uchar* pTop = img.constScanLine(2 * r);
        const uchar* pBottom = img.constScanLine(2 * r + 1);
        uint8_t* pDst = image.GetBits(h - 1 - r);
        for (int x = 0; x < w; ++x, pTop += 8, pBottom += 8, pDst += 3) {
            for (int c = 0; c < 3; ++c)
                pDst[c] = static_cast<uint8_t>(
                    (pTop[c] + pTop[4 + c] + pBottom[c] + pBottom[4 + c] + 2) >> 2);
        }
    }
}

// CreateCximageFromImage for a picture in Format_ARGB32 that is not fully opaque: the colours
// with an alpha plane, scaled together.
CxImage* CreateCximageWithAlpha(const QImage& img, int nDelay, float fRatio)
{
    const int w = img.width();
    const int h = img.height();
    const QSize size = CxRecordingEncoder::ScaledSize(QSize(w, h), fRatio);
    std::unique_ptr<CxImage> pImage(new CxImage(w, h, 24, CXIMAGE_FORMAT_BMP));
    if (!pImage->IsValid() || !pImage->AlphaCreate())
        throw std::bad_alloc();
    CopyPixels(img, *pImage);
    CopyAlpha(img, *pImage);
    if (size != QSize(w, h)
        && !pImage->Resample2(size.width(), size.height(), CxImage::IM_BICUBIC_KEYS,
            CxImage::OM_REPEAT_EDGE, nullptr, false))
        throw std::bad_alloc(); // the size is valid, so only memory can be missing
    // Pixels only partly covered stay opaque in their own colour; a frame with no transparent
    // pixel left is encoded exactly as an opaque one.
    if (!pImage->HasTransparentPixels())
        pImage->AlphaDelete();
    pImage->SetFrameDelay(nDelay);
    return pImage.release();
}

// Draws every caption that covers frame number n (from 1) on img, which must not be shared; a
// null img is left as it is. Selection marks are cleared even then, so no decoration can ever
// reach an encoded frame. Not thread-safe: drawing updates each caption's box size.
void DrawCaptions(QImage& img, int n)
{
    for (CxCaption* pCaption : std::as_const(glstCaptions))
        pCaption->bSelected = false;
    if (img.isNull())
        return;
    QPainter painter(&img);
    painter.setRenderHint(QPainter::Antialiasing);
    for (CxCaption* pCaption : std::as_const(glstCaptions))
        if (pCaption->nStartFrame <= n && n <= pCaption->nEndFrame)
            pCaption->Draw(&painter);
}

} // namespace

namespace {

// Writes the mapped frames as one looping GIF to pFile; false when a write fails.
bool WriteGif(
    FILE* pFile, const std::vector<CxRgbQuad>& vecPalette, const std::vector<CxGifFrame>& vecFrames)
{
    if (vecFrames.empty())
        return true;
    CxImageGIF writer;
    writer.SetLoops(0);
    writer.SetDisposalMethod(2);
    return writer.Encode(pFile, vecPalette.data(), vecFrames, true, false);
}

// Creates strPath, which must not exist yet, and writes the GIF into it; a partial GIF would look
// valid up to where it breaks off, so a failed one is removed (only a plain file: the path may
// name a device).
bool WriteNewFile(const QString& strPath, const std::vector<CxRgbQuad>& vecPalette,
    const std::vector<CxGifFrame>& vecFrames, QString* pError)
{
    const QByteArray strFile = QFile::encodeName(strPath);
    FILE* pFile = std::fopen(strFile.constData(), "wbx");
    if (!pFile) {
        if (pError)
            *pError = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    bool bOk = false;
    int nError = 0;
    try {
        errno = 0;
        bOk = WriteGif(pFile, vecPalette, vecFrames);
        nError = errno;
    } catch (const std::bad_alloc&) {
        nError = ENOMEM;
    }
    if (std::fclose(pFile) != 0 && bOk) {
        bOk = false;
        nError = errno;
    }
    if (!bOk) {
        if (QFileInfo(strPath).isFile())
            QFile::remove(strPath);
        if (pError)
            *pError = nError != 0 ? QString::fromLocal8Bit(std::strerror(nError))
                                  : QStringLiteral("the data could not be written");
    }
    return bOk;
}

} // namespace

namespace {

// A picture that cannot be encoded, with the reason.
struct Refused {
    QString strReason;
};

QString TooLarge(int i, const QSize& size)
{
    return QStringLiteral("frame %1 would be %2x%3 pixels, more than a frame can have")
        .arg(i + 1)
        .arg(size.width())
        .arg(size.height());
}

// The palette entry of transparent pixels, when any frame has some.
constexpr int kTransIndex = 255;

// Frame i converted and scaled, made on a worker thread: once to count it and, unless it was
// kept, once more to map it.
using MakeImage = std::function<std::unique_ptr<CxImage>(int)>;

// Scaled images of the count kept for the mapping, compressed, for the frames that are costly to
// make again (resampled, captioned, or read by a caller), up to a budget of memory; the others
// are made again. Either way the mapping sees the same pixels.
class KeptImages {
public:
    // The memory the compressed images of recorded frames may take: text and flat windows shrink
    // to a small part of their size, a photograph or a video only to about 60 %.
    static constexpr qint64 kBudget = qint64(256) << 20;
    // No limit: pictures that a caller reads (decodes from files) cost more to read again than
    // any other frame to make.
    static constexpr qint64 kUnlimited = std::numeric_limits<qint64>::max() / 2;
    // Faster than the compressor's default, for a little less compression: the count must not
    // wait for it.
    static constexpr int kAcceleration = 8;

    KeptImages(int n, qint64 nBudget)
        : vecKept(static_cast<size_t>(n))
        , nLeft(nBudget)
    {
    }

    // Keeps image i when it fits in what is left of the budget. Thread-safe for distinct i.
    void Keep(int i, const CxImage& image)
    {
        if (!image.IsValid() || image.GetBpp() != 24)
            return;
        const int nBits = image.GetEffWidth() * image.GetHeight();
        const int nAlpha = image.AlphaIsValid() ? image.GetWidth() * image.GetHeight() : 0;
        thread_local std::vector<char> vecScratch;
        vecScratch.resize(
            static_cast<size_t>(LZ4_compressBound(nBits) + LZ4_compressBound(nAlpha)));
        const int nPacked = LZ4_compress_fast(reinterpret_cast<const char*>(image.GetBits(0)),
            vecScratch.data(), nBits, LZ4_compressBound(nBits), kAcceleration);
        const int nPackedAlpha = nAlpha == 0
            ? 0
            : LZ4_compress_fast(reinterpret_cast<const char*>(image.AlphaGetBits(0)),
                vecScratch.data() + nPacked, nAlpha, LZ4_compressBound(nAlpha), kAcceleration);
        if (nPacked <= 0 || (nAlpha > 0 && nPackedAlpha <= 0))
            return;
        const qint64 nBytes = nPacked + nPackedAlpha;
        if (nLeft.fetch_sub(nBytes, std::memory_order_relaxed) < nBytes) {
            nLeft.fetch_add(nBytes, std::memory_order_relaxed);
            return;
        }
        Kept& kept = vecKept[static_cast<size_t>(i)];
        kept.nWidth = image.GetWidth();
        kept.nHeight = image.GetHeight();
        kept.nDelay = image.GetFrameDelay();
        kept.nPacked = nPacked;
        kept.bAlpha = nAlpha > 0;
        kept.vecData.assign(vecScratch.data(), vecScratch.data() + nBytes);
    }

    // Image i as it was kept, its compressed form let go; null when it was not kept (or, should
    // memory be damaged, cannot be unpacked).
    std::unique_ptr<CxImage> Take(int i)
    {
        Kept& kept = vecKept[static_cast<size_t>(i)];
        if (kept.vecData.empty())
            return nullptr;
        std::unique_ptr<CxImage> pImage(new CxImage(kept.nWidth, kept.nHeight, 24));
        if (!pImage->IsValid() || (kept.bAlpha && !pImage->AlphaCreate()))
            throw std::bad_alloc();
        const int nBits = pImage->GetEffWidth() * pImage->GetHeight();
        const int nAlpha = kept.bAlpha ? kept.nWidth * kept.nHeight : 0;
        // What was compressed here unpacks to its size; should it not, the frame is made again.
        if (LZ4_decompress_safe(kept.vecData.data(), reinterpret_cast<char*>(pImage->GetBits(0)),
                kept.nPacked, nBits)
                != nBits
            || (nAlpha > 0
                && LZ4_decompress_safe(kept.vecData.data() + kept.nPacked,
                       reinterpret_cast<char*>(pImage->AlphaGetBits(0)),
                       static_cast<int>(kept.vecData.size()) - kept.nPacked, nAlpha)
                    != nAlpha))
            pImage.reset();
        else
            pImage->SetFrameDelay(kept.nDelay);
        std::vector<char>().swap(kept.vecData);
        return pImage;
    }

private:
    struct Kept {
        int nWidth = 0, nHeight = 0, nDelay = 0;
        int nPacked = 0; // bytes of the pixels' block; the alpha plane's follows
        bool bAlpha = false;
        std::vector<char> vecData;
    };
    std::vector<Kept> vecKept;
    std::atomic<qint64> nLeft;
};

// Counts the colours of every frame into the quantizer on worker threads, each frame let go as
// soon as it is counted (counting does not depend on the order, so the palette is the same on any
// number of cores). True when a frame has transparent pixels (only such frames keep an alpha
// plane once scaled).
bool CountFrames(int n, const MakeImage& make, const std::vector<bool>& vecCostly, KeptImages& kept,
    CQuantizer& quantizer)
{
    std::atomic<bool> bTransparent { false };
    // The worker threads' spares go with the threads; the calling thread's are let go here.
    const auto release = qScopeGuard([] {
        tlsSpare.reset();
        tlsReader.Clear();
    });
    CxParallelFor(
        n,
        [&](int i) {
            std::unique_ptr<CxImage> pImage = make(i);
            if (pImage->AlphaIsValid())
                bTransparent.store(true, std::memory_order_relaxed);
            quantizer.ProcessImage(pImage->GetDIB());
            if (vecCostly[static_cast<size_t>(i)])
                kept.Keep(i, *pImage);
            tlsSpare = std::move(pImage);
        },
        RunLength(n));
    return bTransparent.load(std::memory_order_relaxed);
}

// Takes every frame as it was kept, or makes it again, maps it onto the palette and compresses it
// on worker threads, keeping only the compressed data, and reports each frame, in order, from the
// calling thread. Each frame is mapped on its own, so the result is the same as mapping them one
// after another. A frame with transparent pixels gets nTransIndex for them.
void MapFrames(int n, const MakeImage& make, KeptImages& kept, const CxRgbQuad* pPalette,
    int nTransIndex, std::vector<CxGifFrame>& vecFrames, const std::function<void(int)>& fnProgress)
{
    vecFrames.resize(static_cast<size_t>(n));
    const float fStep = 80.0f / static_cast<float>(n);
    // Should no worker thread start, the calling thread does the work and lets go of its memory.
    const auto release = qScopeGuard([] {
        tlsSpare.reset();
        tlsReader.Clear();
        tlsIndexed = CxImage();
    });
    CxParallelForOrdered(
        n,
        [&](int i) {
            std::unique_ptr<CxImage> pImage = kept.Take(i);
            if (!pImage)
                pImage = make(i);
            CxImage& image = *pImage;
            CxGifFrame& frame = vecFrames[static_cast<size_t>(i)];
            frame.nWidth = image.GetWidth();
            frame.nHeight = image.GetHeight();
            frame.nDelay = image.GetFrameDelay();
            frame.nTransIndex = image.AlphaIsValid() ? nTransIndex : -1;
            image.SetTransIndex(frame.nTransIndex);
            // A frame without pixels stays without data and the writer refuses it; for a valid
            // 24-bit image either step can fail only for memory.
            if (!image.IsValid())
                return;
            if (!image.DecreaseBppInto(tlsIndexed, true, pPalette))
                throw std::bad_alloc();
            // Compressed here while the data is hot; the writer then only writes.
            if (!CxImageGIF::CompressImage(tlsIndexed, frame.vecData))
                throw std::bad_alloc();
            tlsSpare = std::move(pImage);
        },
        [&](int i) {
            if (fnProgress)
                fnProgress(10 + static_cast<int>(static_cast<float>(i) * fStep));
        },
        RunLength(n));
}

// Counts, maps and writes n frames made by make; vecCostly tells the frames that are worth
// keeping from the count to the mapping. No more than the frames in flight on each core are held
// at once as pixels, with the palette, the kept images and the compressed output.
bool EncodeStreamed(int n, const MakeImage& make, const std::vector<bool>& vecCostly,
    qint64 nKeepBudget, const QString& strPath, CxRecordingEncoder::OutputMode mode,
    const std::function<void(int)>& fnProgress, QString* pError)
{
    // A long recording at a large scale can still run out of memory anywhere below (the frames
    // in flight, the compressed output); it ends as a failed encoding, with nothing written and
    // the frames as they were.
    std::vector<CxRgbQuad> vecPalette;
    std::vector<CxGifFrame> vecFrames;
    try {
        vecPalette.resize(256);
        CQuantizer quantizer(256, 8);
        KeptImages kept(n, nKeepBudget);
        // Frames with transparent pixels need one entry of the shared palette for them: the
        // last. It repeats the first entry, which wins every tie, so no opaque pixel is ever
        // mapped to it. Opaque recordings keep all 256 colours.
        const bool bTransparent = CountFrames(n, make, vecCostly, kept, quantizer);
        if (bTransparent)
            quantizer.SetMaxColors(kTransIndex);
        quantizer.SetColorTable(vecPalette.data());
        if (bTransparent)
            vecPalette[kTransIndex] = vecPalette[0];
        if (fnProgress)
            fnProgress(10);
        if (n > 0)
            MapFrames(n, make, kept, vecPalette.data(), kTransIndex, vecFrames, fnProgress);
        if (fnProgress)
            fnProgress(91);
    } catch (const std::bad_alloc&) {
        if (pError)
            *pError = QStringLiteral("out of memory");
        return false;
    } catch (const Refused& refused) {
        if (pError)
            *pError = refused.strReason;
        return false;
    } catch (const CxStoreFailed& failure) {
        // A captioned copy the store had no room for.
        if (pError)
            *pError = failure.strReason;
        return false;
    }
    try {
        if (mode == CxRecordingEncoder::NewFileOnly)
            return WriteNewFile(strPath, vecPalette, vecFrames, pError);
        return WriteReplacingStream(
            strPath, [&](FILE* pFile) { return WriteGif(pFile, vecPalette, vecFrames); }, pError);
    } catch (const std::bad_alloc&) {
        if (pError)
            *pError = QStringLiteral("out of memory");
        return false;
    }
}

} // namespace

bool CxRecordingEncoder::FitsInFrame(int nWidth, int nHeight)
{
    return nWidth <= 0xffff && nHeight <= 0xffff
        && static_cast<qint64>(nWidth) * nHeight <= kMaxFramePixels;
}

QSize CxRecordingEncoder::ScaledSize(const QSize& size, float fRatio)
{
    const int w = ScaledSide(size.width(), fRatio);
    const int h = ScaledSide(size.height(), fRatio);
    if (w < 1 || h < 1)
        return size;
    return QSize(w, h);
}

bool CxRecordingEncoder::Encode(const QList<CxFrame*>& lstFrames, float fRatio,
    const QString& strPath, OutputMode mode, const std::function<void(int)>& fnProgress,
    QString* pError)
{
    const int n = static_cast<int>(std::min<qsizetype>(lstFrames.size(), kMaxFrames));
    // A frame is costly to make again when it is resampled (copied whole or halved, it is not)
    // or captioned.
    std::vector<bool> vecCostly(static_cast<size_t>(n), !glstCaptions.isEmpty());
    // Refused before any work: a frame the writer cannot take, or whose pixels alone would need
    // more memory than one frame may have.
    for (int i = 0; i < n; ++i) {
        const QSize sizeFrame = lstFrames[i]->PictureSize();
        const QSize size = ScaledSize(sizeFrame, fRatio);
        if (!FitsInFrame(size.width(), size.height())) {
            if (pError)
                *pError = TooLarge(i, size);
            return false;
        }
        if (size != sizeFrame && size * 2 != sizeFrame)
            vecCostly[static_cast<size_t>(i)] = true;
    }
    if (glstCaptions.isEmpty()) {
        return EncodeStreamed(
            n,
            [&](int i) {
                const CxFrame* pFrame = lstFrames[i];
                QImage img = tlsReader.Read(pFrame->pPixmap);
                // Qt and the store report missing memory as an empty picture.
                if (pFrame->HasPicture() && img.isNull())
                    throw std::bad_alloc();
                return std::unique_ptr<CxImage>(
                    CreateCximageFromImage(std::move(img), pFrame->nDelay, fRatio));
            },
            vecCostly, KeptImages::kBudget, strPath, mode, fnProgress, pError);
    }
    // Captions are drawn one frame at a time (drawing updates each caption's box size); the
    // threads take turns at it and read, convert, count or map their copies side by side.
    std::mutex mutexCaptions;
    return EncodeStreamed(
        n,
        [&](int i) {
            const CxFrame* pFrame = lstFrames[i];
            QImage img = tlsReader.Read(pFrame->pPixmap);
            if (pFrame->HasPicture() && img.isNull())
                throw std::bad_alloc();
            // Painted on a copy of its own, taken before the turn: the reader decodes the next
            // frame from its picture of this one.
            if (!img.isNull() && !img.bits())
                throw std::bad_alloc();
            {
                const std::lock_guard<std::mutex> lock(mutexCaptions);
                DrawCaptions(img, i + 1);
            }
            // Converted straight from the painted image: storing it first would only compress
            // and decode it again, inside the turns the threads take at drawing.
            return std::unique_ptr<CxImage>(
                CreateCximageFromImage(std::move(img), lstFrames[i]->nDelay, fRatio));
        },
        vecCostly, KeptImages::kBudget, strPath, mode, fnProgress, pError);
}

bool CxRecordingEncoder::EncodePictures(int n, const std::function<bool(int, QImage&)>& fnRead,
    int nDelay, float fRatio, const QString& strPath, OutputMode mode,
    const std::function<void(int)>& fnProgress, QString* pError)
{
    n = std::min(n, kMaxFrames);
    return EncodeStreamed(
        n,
        [&](int i) {
            QImage img;
            if (!fnRead(i, img))
                throw Refused { QStringLiteral("picture %1 could not be read").arg(i + 1) };
            const QSize size = ScaledSize(img.size(), fRatio);
            if (!FitsInFrame(size.width(), size.height()))
                throw Refused { TooLarge(i, size) };
            return std::unique_ptr<CxImage>(CreateCximageFromImage(std::move(img), nDelay, fRatio));
        },
        std::vector<bool>(static_cast<size_t>(n), true), KeptImages::kUnlimited, strPath, mode,
        fnProgress, pError);
}

CxImage* CxRecordingEncoder::CreateCximageFromQBitmap(const CxFrame* frame, float fRatio)
{
    const bool bHasPixels = frame->HasPicture();
    QImage img = frame->Image();
    // Qt and the bitmap report missing memory as an empty picture.
    if (bHasPixels && img.isNull())
        throw std::bad_alloc();
    return CreateCximageFromImage(std::move(img), frame->nDelay, fRatio);
}

CxImage* CxRecordingEncoder::CreateCximageFromImage(QImage img, int nDelay, float fRatio)
{
    const bool bHasPixels = !img.isNull();
    if (img.hasAlphaChannel()) {
        // Straight colours: a pixel drawn half over a transparent area (a caption's edge) keeps
        // its own colour when it turns opaque, instead of the premultiplied, darker one.
        img.convertTo(QImage::Format_ARGB32);
        if (bHasPixels && img.isNull())
            throw std::bad_alloc();
        if (!AllOpaque(img))
            return CreateCximageWithAlpha(img, nDelay, fRatio);
    }
    img.convertTo(QImage::Format_RGB32);
    // Qt and the bitmap report missing memory as an empty picture; a frame that has pixels but
    // yields none is out of memory.
    if (bHasPixels && img.isNull())
        throw std::bad_alloc();
    const int w = img.width();
    const int h = img.height();
    const QSize size = ScaledSize(QSize(w, h), fRatio);
    std::unique_ptr<CxImage> pImage;
    if (size == QSize(w, h)) {
        pImage = NewImage(w, h);
        if (bHasPixels && !pImage->IsValid())
            throw std::bad_alloc();
        CopyPixels(img, *pImage);
    } else if (size.width() * 2 == w && size.height() * 2 == h) {
        pImage = NewImage(size.width(), size.height());
        if (!pImage->IsValid())
            throw std::bad_alloc();
        HalvePixels(img, *pImage);
    } else {
        // The full-size copy is only a step on the way: one per thread serves every frame of its
        // size, instead of a large buffer mapped, faulted in and unmapped for each frame.
        thread_local CxImage scratch;
        if (scratch.GetWidth() != w || scratch.GetHeight() != h || !scratch.IsValid())
            scratch = CxImage(w, h, 24, CXIMAGE_FORMAT_BMP);
        if (bHasPixels && !scratch.IsValid())
            throw std::bad_alloc();
        CopyPixels(img, scratch);
        pImage.reset(new CxImage());
        if (!scratch.Resample2(size.width(), size.height(), CxImage::IM_BICUBIC_KEYS,
                CxImage::OM_REPEAT_EDGE, pImage.get(), false))
            throw std::bad_alloc(); // the size is valid, so only memory can be missing
    }
    pImage->SetFrameDelay(nDelay);
    return pImage.release();
}

CxFrame* CxRecordingEncoder::CreateFrameWithCaption(const CxFrame* frame, int n)
{
    auto pCopy = std::make_unique<CxFrame>(*frame);
    const QImage img = CaptionedImage(frame, n);
    // Stored against the uncaptioned picture, which it differs from only where the captions are.
    if (!img.isNull())
        pCopy->SetPicture(img, frame->pPixmap);
    return pCopy.release();
}

QImage CxRecordingEncoder::CaptionedImage(const CxFrame* frame, int n)
{
    // Painted on an image of its own: the stored picture never changes.
    QImage img;
    if (frame->HasPicture()) {
        img = frame->Image();
        if (img.isNull())
            throw std::bad_alloc();
    }
    DrawCaptions(img, n);
    return img;
}
