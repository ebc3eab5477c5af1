#include "editing/frameops.h"

#include <QHash>
#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "captions/cxcaption.h"
#include "recording/cxframe.h"
#include "recording/cxparallel.h"

namespace {

// The GIF delay field is 16 bits wide; a merged delay past it could not be written.
constexpr int kMaxGifDelay = 65535;

// The valid rows among rows, ascending and each once; all rows when rows is empty.
QList<int> ValidRows(const QList<CxFrame*>& frames, const QList<int>& rows)
{
    QList<int> lst;
    if (rows.isEmpty()) {
        lst.reserve(frames.size());
        for (int r = 0; r < frames.size(); ++r)
            lst.append(r);
        return lst;
    }
    for (int r : rows)
        if (r >= 0 && r < frames.size())
            lst.append(r);
    std::sort(lst.begin(), lst.end());
    lst.erase(std::unique(lst.begin(), lst.end()), lst.end());
    return lst;
}

// The format frames are compared in: the first frame's when it is one of the 32-bit formats
// pictures come in, so only pictures in another format are converted.
QImage::Format ComparisonFormat(const QList<CxFrame*>& frames)
{
    const QImage::Format fmtFirst
        = frames.isEmpty() ? QImage::Format_Invalid : frames.first()->Image().format();
    const bool bUsable = fmtFirst == QImage::Format_RGB32 || fmtFirst == QImage::Format_ARGB32
        || fmtFirst == QImage::Format_ARGB32_Premultiplied;
    return bUsable ? fmtFirst : QImage::Format_ARGB32;
}

// A frame's picture, made from the store, in fmt so rows compare byte for byte; null without a
// picture. bMade is false when the frame has a picture that could not be made (no memory): such
// a frame matches no other. Safe on any thread.
QImage ComparableImage(const CxFrame* pFrame, QImage::Format fmt, bool& bMade)
{
    QImage img = pFrame->Image();
    if (!img.isNull() && img.format() != fmt)
        img = img.convertToFormat(fmt);
    bMade = !pFrame->HasPicture() || !img.isNull();
    return img;
}

bool SamePicture(const CxFrame* a, const CxFrame* b)
{
    if (!a->HasPicture() || !b->HasPicture())
        return a->HasPicture() == b->HasPicture();
    return a->pPixmap->Key() == b->pPixmap->Key();
}

bool SameBytes(const QImage& a, const QImage& b)
{
    if (a.cacheKey() == b.cacheKey())
        return true;
    if (a.size() != b.size() || a.isNull() || b.isNull())
        return a.isNull() && b.isNull();
    const size_t nRowBytes = static_cast<size_t>(a.width()) * 4;
    for (int y = 0; y < a.height(); ++y)
        if (std::memcmp(a.constScanLine(y), b.constScanLine(y), nRowBytes) != 0)
            return false;
    return true;
}

// At most nMaxPixels pixels differ by more than nTolerance in some channel. Rows that are equal
// byte for byte, most rows of a screen recording, are passed over with one memcmp.
bool NearlySame(const QImage& a, const QImage& b, qint64 nMaxPixels, int nTolerance)
{
    if (a.size() != b.size() || a.isNull() || b.isNull())
        return a.isNull() && b.isNull();
    const size_t nRowBytes = static_cast<size_t>(a.width()) * 4;
    qint64 nDiffering = 0;
    for (int y = 0; y < a.height(); ++y) {
        const uchar* pa = a.constScanLine(y);
        const uchar* pb = b.constScanLine(y);
        if (std::memcmp(pa, pb, nRowBytes) == 0)
            continue;
        for (size_t x = 0; x < nRowBytes; x += 4) {
            if (std::memcmp(pa + x, pb + x, 4) == 0)
                continue;
            for (size_t c = 0; c < 4; ++c)
                if (std::abs(pa[x + c] - pb[x + c]) > nTolerance) {
                    if (++nDiffering > nMaxPixels)
                        return false;
                    break;
                }
        }
    }
    return true;
}

} // namespace

bool CropFrames(QList<CxFrame*>& frames, QList<CxCaption*>& captions, const QRect& rc)
{
    if (frames.isEmpty() || !frames.first()->HasPicture())
        return false;
    const QRect rcCrop = rc.intersected(QRect(QPoint(0, 0), frames.first()->PictureSize()));
    if (rcCrop.isEmpty())
        return false;
    // Frames that share one picture (a still inserted twice, copies made by a yoyo) keep sharing
    // the cropped one. The pictures are made and cut on worker threads, a few at a time so that
    // only those are held in full; each cut is stored against the one before it, in list order.
    QHash<qint64, int> hashIndex; // picture -> its slot in vecSource
    std::vector<CxPicture> vecSource;
    for (const CxFrame* pFrame : std::as_const(frames))
        if (pFrame->HasPicture() && !hashIndex.contains(pFrame->pPixmap->Key())) {
            hashIndex.insert(pFrame->pPixmap->Key(), static_cast<int>(vecSource.size()));
            vecSource.push_back(pFrame->pPixmap);
        }
    std::vector<CxPicture> vecCropped(vecSource.size());
    try {
        const size_t nBatch = static_cast<size_t>(2 * CxThreadCount());
        std::vector<QImage> vecImg;
        for (size_t nFirst = 0; nFirst < vecSource.size(); nFirst += nBatch) {
            const size_t nCount = std::min(nBatch, vecSource.size() - nFirst);
            vecImg.assign(nCount, QImage());
            // Each cut is stored here, in order, while the threads cut the ones after it.
            CxParallelForOrdered(
                static_cast<int>(nCount),
                [&](int i) {
                    const QImage img = vecSource[nFirst + static_cast<size_t>(i)]->Image();
                    QImage& imgCut = vecImg[static_cast<size_t>(i)];
                    imgCut = img.copy(rcCrop);
                    if (imgCut.isNull())
                        throw std::bad_alloc();
                },
                [&](int i) {
                    const size_t nAt = nFirst + static_cast<size_t>(i);
                    vecCropped[nAt] = CxFrameStore::Instance().Store(vecImg[static_cast<size_t>(i)],
                        nAt > 0 ? vecCropped[nAt - 1] : CxPicture());
                    vecImg[static_cast<size_t>(i)] = QImage();
                });
        }
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const CxStoreFailed&) {
        return false;
    }
    // Only now, with every cut stored, do the frames change: a crop that ran out of memory on the
    // way leaves them as they were.
    for (CxFrame* pFrame : std::as_const(frames))
        if (pFrame->HasPicture()) {
            // Replaces the frame's picture; a kept undo state still holds the uncropped one.
            pFrame->pPixmap
                = vecCropped[static_cast<size_t>(hashIndex.value(pFrame->pPixmap->Key()))];
        }
    for (CxCaption* pCaption : std::as_const(captions))
        pCaption->setPos(pCaption->nX - rcCrop.x(), pCaption->nY - rcCrop.y());
    return true;
}

QList<CxFrame*> TrimFrames(QList<CxFrame*>& frames, int nFirst, int nLast)
{
    const int nCount = static_cast<int>(frames.size());
    nFirst = std::max(nFirst, 0);
    nLast = std::min(nLast, nCount - 1);
    if (nFirst > nLast || nCount - (nLast - nFirst + 1) < 2)
        return {};
    QList<CxFrame*> lstTaken = frames.mid(nFirst, nLast - nFirst + 1);
    frames.remove(nFirst, nLast - nFirst + 1);
    return lstTaken;
}

QList<CxFrame*> RemoveEveryNthFrame(QList<CxFrame*>& frames, int n)
{
    if (n < 2)
        return {};
    // Decided on copies first: when too few frames would be left, nothing may have changed.
    QList<CxFrame*> lstKept;
    QList<CxFrame*> lstTaken;
    std::vector<int> vecDelay;
    for (qsizetype i = 0; i < frames.size(); ++i) {
        CxFrame* pFrame = frames.at(i);
        if ((i + 1) % n == 0 && vecDelay.back() + pFrame->nDelay <= kMaxGifDelay) {
            vecDelay.back() += pFrame->nDelay;
            lstTaken.append(pFrame);
            continue;
        }
        lstKept.append(pFrame);
        vecDelay.push_back(pFrame->nDelay);
    }
    if (lstTaken.isEmpty() || lstKept.size() < 2)
        return {};
    for (qsizetype i = 0; i < lstKept.size(); ++i)
        lstKept.at(i)->nDelay = vecDelay[static_cast<size_t>(i)];
    frames = lstKept;
    return lstTaken;
}

void ChangeSpeed(QList<CxFrame*>& frames, const QList<int>& rows, double fFactor)
{
    if (!(fFactor > 0) || !std::isfinite(fFactor))
        return;
    for (int r : ValidRows(frames, rows)) {
        CxFrame* pFrame = frames.at(r);
        // Half up; the small allowance keeps 2.5 from becoming 2.4999... when the factor has no
        // exact binary form (a typed 0.3, say).
        const double fDelay = std::floor(pFrame->nDelay / fFactor + 0.5 + 1e-9);
        pFrame->nDelay = static_cast<int>(std::clamp(
            fDelay, static_cast<double>(kMinFrameDelay), static_cast<double>(kMaxFrameDelay)));
    }
}

void ReverseFrames(QList<CxFrame*>& frames, const QList<int>& rows)
{
    const QList<int> lstRows = ValidRows(frames, rows);
    for (qsizetype i = 0, j = lstRows.size() - 1; i < j; ++i, --j)
        frames.swapItemsAt(lstRows.at(i), lstRows.at(j));
}

QList<CxFrame*> YoyoFrames(QList<CxFrame*>& frames, const QList<int>& rows)
{
    const QList<int> lstRows = ValidRows(frames, rows);
    QList<CxFrame*> lstNew;
    for (qsizetype i = lstRows.size() - 2; i >= 1; --i) {
        const CxFrame* pSource = frames.at(lstRows.at(i));
        // Shares the source's picture, which never changes.
        lstNew.append(new CxFrame(*pSource));
    }
    frames.append(lstNew);
    return lstNew;
}

QList<CxFrame*> RemoveDuplicateFrames(QList<CxFrame*>& frames, double fMaxShare, int nTolerance)
{
    const int nCount = static_cast<int>(frames.size());
    if (nCount < 2)
        return {};
    const QImage::Format fmt = ComparisonFormat(frames);
    const bool bNear = fMaxShare > 0;
    const QSize size = frames.first()->PictureSize();
    const qint64 nMaxPixels = bNear
        ? static_cast<qint64>(std::floor(fMaxShare * size.width() * size.height() + 1e-9))
        : 0;
    // Each frame against the one before it, on all cores: 2 exact, 1 near (within the share),
    // 0 different. The exact result also settles the near one against an earlier frame. Frames
    // showing one stored picture are the same without a look at the pixels; the others are made
    // from the store pair by pair, so only the pairs in flight are held in full.
    std::vector<char> vecSame(static_cast<size_t>(nCount), 0);
    CxParallelFor(nCount - 1, [&](int i) {
        const CxFrame* pA = frames.at(i);
        const CxFrame* pB = frames.at(i + 1);
        char& nSame = vecSame[static_cast<size_t>(i) + 1];
        if (SamePicture(pA, pB)) {
            nSame = 2;
            return;
        }
        bool bMadeA = false;
        bool bMadeB = false;
        const QImage a = ComparableImage(pA, fmt, bMadeA);
        const QImage b = ComparableImage(pB, fmt, bMadeB);
        if (!bMadeA || !bMadeB)
            return;
        if (SameBytes(a, b))
            nSame = 2;
        else if (bNear && NearlySame(a, b, nMaxPixels, nTolerance))
            nSame = 1;
    });
    // The near check against a frame further back needs that frame's picture while its
    // followers are looked at: it is made once.
    QImage imgKept;
    int nKeptMade = -1;
    const auto nearKept = [&](int nKept, int i) {
        bool bMade = false;
        if (nKeptMade != nKept) {
            imgKept = ComparableImage(frames.at(nKept), fmt, bMade);
            nKeptMade = bMade ? nKept : -1;
            if (!bMade)
                return false;
        }
        const QImage img = ComparableImage(frames.at(i), fmt, bMade);
        return bMade && NearlySame(imgKept, img, nMaxPixels, nTolerance);
    };

    QList<CxFrame*> lstKept { frames.first() };
    QList<CxFrame*> lstTaken;
    std::vector<int> vecDelay { frames.first()->nDelay };
    int nKeptIndex = 0; // index in frames of lstKept.last()
    for (int i = 1; i < nCount; ++i) {
        CxFrame* pFrame = frames.at(i);
        bool bMerge = vecSame[static_cast<size_t>(i)] != 0;
        // A near match is measured against the frame it would merge into, not only against its
        // neighbour: otherwise a slow fade would creep into a single frame, a step at a time. A
        // frame equal to its merged neighbour is as near to that frame as the neighbour was.
        if (bMerge && vecSame[static_cast<size_t>(i)] == 1 && nKeptIndex != i - 1)
            bMerge = nearKept(nKeptIndex, i);
        if (bMerge && vecDelay.back() + pFrame->nDelay <= kMaxGifDelay) {
            vecDelay.back() += pFrame->nDelay;
            lstTaken.append(pFrame);
            continue;
        }
        lstKept.append(pFrame);
        vecDelay.push_back(pFrame->nDelay);
        nKeptIndex = i;
    }
    for (qsizetype i = 0; i < lstKept.size(); ++i)
        lstKept.at(i)->nDelay = vecDelay[static_cast<size_t>(i)];
    frames = lstKept;
    return lstTaken;
}
