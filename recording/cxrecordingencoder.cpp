#include "recording/cxrecordingencoder.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "captions/cxcaption.h"
#include "recording/cquantizer.h"
#include "recording/cximage.h"
#include "recording/cximagegif.h"
#include "recording/cxparallel.h"

namespace {

using ImageList = std::vector<std::unique_ptr<CxImage>>;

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
        for (int x = 0; x < w; ++x, pSrc += 4, pDst += 3)
            std::memcpy(pDst, pSrc, 3);
    }
}

// Converts and scales every frame on worker threads, each of which counts its frame into the
// quantizer (counting does not depend on the order, so the palette is the same on any number of
// cores).
void ConvertAndFeed(const QList<CxFrame*>& lstFrames, int n, float fRatio, ImageList& vecImages,
    CQuantizer& quantizer)
{
    const auto convert = [&](int i, const CxFrame* frame) {
        CxImage* pImage = CxRecordingEncoder::CreateCximageFromQBitmap(frame, fRatio);
        vecImages[static_cast<size_t>(i)].reset(pImage);
        quantizer.ProcessImage(pImage->GetDIB());
    };
    if (glstCaptions.isEmpty()) {
        CxParallelFor(n, [&](int i) { convert(i, lstFrames[i]); });
        return;
    }
    // Captions are drawn on the calling thread, one frame after another (drawing updates each
    // caption's box size); a batch of captioned copies is then converted on all cores.
    const int nBatch = 2 * CxThreadCount();
    for (int nFirst = 0; nFirst < n; nFirst += nBatch) {
        const int nCount = std::min(nBatch, n - nFirst);
        std::vector<std::unique_ptr<CxFrame>> vecCopies(static_cast<size_t>(nCount));
        for (int k = 0; k < nCount; ++k)
            vecCopies[static_cast<size_t>(k)].reset(
                CxRecordingEncoder::CreateFrameWithCaption(lstFrames[nFirst + k], nFirst + k + 1));
        CxParallelFor(
            nCount, [&](int k) { convert(nFirst + k, vecCopies[static_cast<size_t>(k)].get()); });
    }
}

// Maps every image onto the palette and compresses it on worker threads, and reports each frame,
// in order, from the calling thread. Each image is mapped on its own, so the result is the same as
// mapping them one after another.
void MapFrames(ImageList& vecImages, const CxRgbQuad* pPalette,
    std::vector<std::vector<uint8_t>>& vecCompressed, const std::function<void(int)>& fnProgress)
{
    vecCompressed.resize(vecImages.size());
    const int n = static_cast<int>(vecImages.size());
    const float fStep = 80.0f / static_cast<float>(n);
    CxParallelForOrdered(
        n,
        [&](int i) {
            CxImage& image = *vecImages[static_cast<size_t>(i)];
            image.SetTransIndex(-1);
            image.DecreaseBpp(8, true, pPalette, 0);
            image.SetDisposalMethod(0);
            // Compressed here while the data is hot; the writer then only writes.
            CxImageGIF::CompressImage(image, vecCompressed[static_cast<size_t>(i)]);
        },
        [&](int i) {
            if (fnProgress)
                fnProgress(10 + static_cast<int>(static_cast<float>(i) * fStep));
        });
}

} // namespace

bool CxRecordingEncoder::Encode(const QList<CxFrame*>& lstFrames, float fRatio,
    const QString& strPath, OutputMode mode, const std::function<void(int)>& fnProgress)
{
    const int n = static_cast<int>(std::min<qsizetype>(lstFrames.size(), kMaxFrames));
    std::vector<CxRgbQuad> vecPalette(256);
    CQuantizer quantizer(256, 8);
    ImageList vecImages(static_cast<size_t>(n));
    ConvertAndFeed(lstFrames, n, fRatio, vecImages, quantizer);
    quantizer.SetColorTable(vecPalette.data());
    if (fnProgress)
        fnProgress(10);
    std::vector<std::vector<uint8_t>> vecCompressed;
    if (n > 0)
        MapFrames(vecImages, vecPalette.data(), vecCompressed, fnProgress);
    if (fnProgress)
        fnProgress(91);

    const QByteArray strFile = QFile::encodeName(strPath);
    FILE* pFile = std::fopen(strFile.constData(), mode == NewFileOnly ? "wbx" : "wb");
    if (!pFile)
        return false;
    bool bOk = true;
    if (n > 0) {
        std::vector<CxImage*> vecRaw;
        for (const auto& pImage : vecImages)
            vecRaw.push_back(pImage.get());
        CxImageGIF writer;
        writer.SetLoops(0);
        writer.SetDisposalMethod(2);
        bOk = writer.Encode(pFile, vecRaw.data(), n, true, false, &vecCompressed);
    }
    bOk = std::fclose(pFile) == 0 && bOk;
    // A partial GIF would look valid up to where it breaks off: remove it (only a plain file; the
    // path may name a device).
    if (!bOk && QFileInfo(strPath).isFile())
        QFile::remove(strPath);
    return bOk;
}

CxImage* CxRecordingEncoder::CreateCximageFromQBitmap(const CxFrame* frame, float fRatio)
{
    QImage img = frame->pPixmap ? frame->pPixmap->toImage() : QImage();
    img.convertTo(QImage::Format_RGB32);
    const int w = img.width();
    const int h = img.height();
    int nNewWidth = ScaledSide(w, fRatio);
    int nNewHeight = ScaledSide(h, fRatio);
    if (nNewWidth < 1 || nNewHeight < 1 || (nNewWidth == w && nNewHeight == h)) {
        nNewWidth = w;
        nNewHeight = h;
    }
    CxImage* pImage;
    if (nNewWidth == w && nNewHeight == h) {
        pImage = new CxImage(w, h, 24, CXIMAGE_FORMAT_BMP);
        CopyPixels(img, *pImage);
    } else {
        // The full-size copy is only a step on the way: one per thread serves every frame of its
        // size, instead of a large buffer mapped, faulted in and unmapped for each frame.
        thread_local CxImage scratch;
        if (scratch.GetWidth() != w || scratch.GetHeight() != h)
            scratch = CxImage(w, h, 24, CXIMAGE_FORMAT_BMP);
        CopyPixels(img, scratch);
        pImage = new CxImage();
        scratch.Resample2(nNewWidth, nNewHeight, CxImage::IM_BICUBIC_KEYS, CxImage::OM_REPEAT_EDGE,
            pImage, false);
    }
    pImage->SetFrameDelay(frame->nDelay);
    return pImage;
}

CxFrame* CxRecordingEncoder::CreateFrameWithCaption(const CxFrame* frame, int n)
{
    auto* pCopy = new CxFrame;
    pCopy->pPixmap = new QPixmap(frame->pPixmap ? *frame->pPixmap : QPixmap());
    pCopy->nDelay = frame->nDelay;
    // Selection marks are cleared even when nothing is painted, so no decoration can ever reach
    // an encoded frame.
    for (CxCaption* pCaption : std::as_const(glstCaptions))
        pCaption->bSelected = false;
    if (pCopy->pPixmap->isNull())
        return pCopy;
    QPainter painter(pCopy->pPixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    for (CxCaption* pCaption : std::as_const(glstCaptions))
        if (pCaption->nStartFrame <= n && n <= pCaption->nEndFrame)
            pCaption->Draw(&painter);
    return pCopy;
}
