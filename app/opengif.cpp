#include "app/opengif.h"

#include "recording/cxframe.h"

#include <QCoreApplication>
#include <QImageReader>
#include <QMovie>
#include <QProgressDialog>

namespace {

void FreeFrames(QList<CxFrame*>* pFrames)
{
    while (!pFrames->isEmpty())
        delete pFrames->takeLast();
}

} // namespace

int DelayFromMilliseconds(int nMilliseconds) { return int(nMilliseconds / 10.0 + 0.5); }

bool IsReadableGif(const QString& strPath)
{
    // Decided from the bytes, not the name: a PNG renamed .gif is not a GIF, and a GIF saved
    // without the extension still is.
    QImageReader reader(strPath);
    reader.setDecideFormatFromContent(true);
    return reader.canRead() && reader.format() == "gif";
}

GifReadResult ReadGifFrames(const QString& strPath, QWidget* pParent, QList<CxFrame*>* pFrames)
{
    QMovie movie(strPath, "gif");
    const int nCount = movie.frameCount();
    FreeFrames(pFrames);

    // The texts belong to the capture window, which opens GIFs.
    QProgressDialog progress(QCoreApplication::translate("MainDialog", "文件读取进度"),
        QCoreApplication::translate("MainDialog", "取消"), 0, qMax(nCount, 0), pParent);
    progress.setWindowTitle(QCoreApplication::translate("MainDialog", "进度"));
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(0);
    progress.show();

    // Frames are read in order: the GIF reader has no random access, and jumping to a frame of a
    // fresh movie can report success without delivering a picture. A frame without a picture is
    // not read, and neither can any frame after it be.
    bool bCancelled = false;
    bool bStopped = false;
    for (int i = 0; i < nCount; ++i) {
        progress.setValue(i);
        const QPixmap pix = movie.jumpToNextFrame() ? movie.currentPixmap() : QPixmap();
        if (pix.isNull()) {
            bStopped = true;
            break;
        }
        auto* frame = new CxFrame;
        frame->pPixmap = new QPixmap(pix);
        frame->nDelay = DelayFromMilliseconds(movie.nextFrameDelay());
        pFrames->append(frame);
        QCoreApplication::processEvents();
        if (progress.wasCanceled()) {
            bCancelled = true;
            break;
        }
    }
    progress.setValue(qMax(nCount, 0));

    if (bCancelled) {
        FreeFrames(pFrames);
        return GifReadResult::Cancelled;
    }
    if (pFrames->isEmpty())
        return GifReadResult::NoFrame;
    return bStopped ? GifReadResult::Partial : GifReadResult::Complete;
}
