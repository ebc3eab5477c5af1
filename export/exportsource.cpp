#include "export/exportsource.h"

#include <QPixmap>

#include <algorithm>
#include <memory>
#include <new>

#include "recording/cxrecordingencoder.h"

namespace {

// Every writer takes 32-bit pictures of one size; a frame of another size (a picture inserted
// into an opened GIF) is scaled to it.
QImage Fitted(QImage img, const QSize& size)
{
    if (img.size() != size)
        img = img.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return img.convertToFormat(QImage::Format_ARGB32);
}

} // namespace

ImageListSource::ImageListSource(QList<QImage> lstImagesIn, QList<int> lstDelaysIn)
    : lstImages(std::move(lstImagesIn))
    , lstDelays(std::move(lstDelaysIn))
{
}

int ImageListSource::Count() const
{
    return static_cast<int>(std::min(lstImages.size(), lstDelays.size()));
}

QSize ImageListSource::Size() const
{
    return lstImages.isEmpty() ? QSize() : lstImages.first().size();
}

bool ImageListSource::Frame(int i, QImage* pImage, int* pDelay, QString*)
{
    *pImage = Fitted(lstImages[i], Size());
    *pDelay = lstDelays[i];
    return true;
}

RecordingSource::RecordingSource(const QList<CxFrame*>& lstFramesIn, float fRatioIn)
    : lstFrames(lstFramesIn)
    , fRatio(fRatioIn)
    , nCount(
          static_cast<int>(std::min<qsizetype>(lstFramesIn.size(), CxRecordingEncoder::kMaxFrames)))
{
    if (nCount > 0 && lstFrames.first()->HasPicture())
        size = CxRecordingEncoder::ScaledSize(lstFrames.first()->PictureSize(), fRatio);
}

int RecordingSource::Count() const { return nCount; }

QSize RecordingSource::Size() const { return size; }

bool RecordingSource::Frame(int i, QImage* pImage, int* pDelay, QString* pError)
{
    // The captioned copy is a new picture for the store, which may find no room for it.
    std::unique_ptr<CxFrame> pCopy;
    try {
        pCopy.reset(CxRecordingEncoder::CreateFrameWithCaption(lstFrames[i], i + 1));
    } catch (const std::bad_alloc&) {
        *pError = QStringLiteral("out of memory");
        return false;
    } catch (const CxStoreFailed& failure) {
        *pError = failure.strReason;
        return false;
    }
    if (!pCopy->HasPicture()) {
        *pError = QStringLiteral("frame %1 has no picture").arg(i + 1);
        return false;
    }
    *pImage = Fitted(pCopy->Image(), size);
    *pDelay = pCopy->nDelay;
    if (pImage->isNull()) {
        *pError = QStringLiteral("out of memory");
        return false;
    }
    return true;
}

GifFileSource::GifFileSource(const QString& strPath)
    : reader(strPath)
{
    // The reader hands out each frame composed over the ones before it, as a player shows it.
    nCount = std::max(0, reader.imageCount());
    size = reader.size();
}

int GifFileSource::Count() const { return nCount; }

QSize GifFileSource::Size() const { return size; }

bool GifFileSource::Frame(int i, QImage* pImage, int* pDelay, QString* pError)
{
    // Read before the delay is asked for: the reader reports the delay of the frame it read last.
    QImage img = reader.read();
    if (img.isNull()) {
        *pError
            = QStringLiteral("frame %1 could not be read: %2").arg(i + 1).arg(reader.errorString());
        return false;
    }
    *pDelay = reader.nextImageDelay() / 10;
    *pImage = Fitted(std::move(img), size);
    return true;
}
