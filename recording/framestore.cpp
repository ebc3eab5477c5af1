#include "recording/framestore.h"

#include <atomic>

// Plain pixels for now: the store's interface first, so that every reader goes through it.
struct CxStoredPicture::Data {
    QImage img;
};

namespace {
std::atomic<qint64> gnNextKey { 1 };
std::atomic<qint64> gnMemoryBytes { 0 };
} // namespace

CxStoredPicture::CxStoredPicture(QSize size_, qint64 nKey_, std::unique_ptr<Data> pData_)
    : size(size_)
    , nKey(nKey_)
    , pData(std::move(pData_))
{
}

CxStoredPicture::~CxStoredPicture() { gnMemoryBytes -= pData->img.sizeInBytes(); }

QImage CxStoredPicture::Image() const { return pData->img; }

QPixmap CxStoredPicture::Pixmap() const { return QPixmap::fromImage(pData->img); }

CxFrameStore& CxFrameStore::Instance()
{
    static CxFrameStore store;
    return store;
}

CxPicture CxFrameStore::Store(const QImage& img, const CxPicture& /*pPrevious*/)
{
    if (img.isNull())
        return {};
    // What a pixmap would make of it: opaque pictures in the opaque format, the others
    // premultiplied.
    auto pData = std::make_unique<CxStoredPicture::Data>();
    pData->img = QPixmap::fromImage(img).toImage();
    if (pData->img.isNull())
        throw std::bad_alloc();
    gnMemoryBytes += pData->img.sizeInBytes();
    return CxPicture(new CxStoredPicture(img.size(), gnNextKey++, std::move(pData)));
}

void CxFrameStore::SetSpill(const QString& /*strFolder*/, qint64 /*nMemoryBytes*/) { }

qint64 CxFrameStore::MemoryBytes() const { return gnMemoryBytes; }

qint64 CxFrameStore::SpilledBytes() const { return 0; }
