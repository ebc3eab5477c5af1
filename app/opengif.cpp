#include "app/opengif.h"

#include "app/quitsignals.h"
#include "recording/cxframe.h"
#include "recording/framestore.h"
#include "recording/sparememory.h"

#include <QCoreApplication>
#include <QImageReader>
#include <QProgressDialog>

#include <algorithm>
#include <memory>
#include <new>

namespace {

// Appends a frame showing the picture the reader decoded for nDelay, stored against the frame
// before it (a GIF's frames, like a screen's, mostly repeat the one before), compressed on the
// store's thread while the reader decodes the next. False, with the list as it was, when the
// memory for it is not there, or when storing one appended before failed.
bool AppendFrame(QList<CxFrame*>* pFrames, const QImage& img, int nDelay)
{
    try {
        auto frame = std::make_unique<CxFrame>();
        frame->pPixmap = CxFrameStore::Instance().StoreSoon(
            img, pFrames->isEmpty() ? CxPicture() : pFrames->last()->pPixmap);
        frame->nDelay = nDelay;
        if (!frame->HasPicture())
            return false;
        pFrames->append(frame.get());
        frame.release();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const CxStoreFailed&) {
        // A spill folder that is full or gone leaves no room for the frames either.
        return false;
    }
}

void FreeFrames(QList<CxFrame*>* pFrames)
{
    while (!pFrames->isEmpty())
        delete pFrames->takeLast();
}

} // namespace

int DelayFromMilliseconds(int nMilliseconds) { return int(nMilliseconds / 10.0 + 0.5); }

qint64 FrameEditorMemory(int nFrames)
{
    // Measured: an entry's widgets take some 60 KB, its thumbnail up to 40 KB (100 x 100 pixels).
    // The fixed part covers the dialog, a message box, and the threads Qt starts to paint and
    // scale with: their stacks must find room, as a thread Qt cannot start leaves the painting
    // that waits for it waiting for good.
    const qint64 nEntryBytes = 128 * 1024;
    const qint64 nFixedBytes = qint64(256) * 1024 * 1024;
    return nFixedBytes + qMax(nFrames, 0) * nEntryBytes;
}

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
    // The frames come straight from the GIF reader rather than through QMovie: a movie takes
    // the time it spent decoding a frame off that frame's delay, so on a busy machine the
    // delays read back shorter than the file stores them.
    QImageReader reader(strPath, "gif");
    const int nCount = reader.imageCount();
    FreeFrames(pFrames);

    // The texts belong to the capture window, which opens GIFs.
    QProgressDialog progress(QCoreApplication::translate("MainDialog", "文件读取进度"),
        QCoreApplication::translate("MainDialog", "取消"), 0, qMax(nCount, 0), pParent);
    progress.setWindowTitle(QCoreApplication::translate("MainDialog", "进度"));
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(0);
    progress.show();

    // Frames are read in order: the GIF reader has no random access. A frame without a picture
    // is not read, and neither can any frame after it be.
    bool bCancelled = false;
    bool bStopped = false;
    bool bOutOfMemory = false;
    // Each frame needs the reader's picture and the store's working copy of it for a moment
    // (what the store keeps of it afterwards is far smaller, and is found out by its own
    // allocations), and the editor that follows needs room for every entry. Asked before each
    // frame, this stops the read while memory is left, here where that is handled, instead of
    // letting it run out inside Qt's code (painting the progress, building the editor), which would
    // end the program.
    const qint64 nEditorBytes = FrameEditorMemory(nCount);
    const QSize szScreen = reader.size();
    qint64 nFrameBytes = szScreen.isValid() ? qint64(szScreen.width()) * szScreen.height() * 4 : 0;
    // Each new value repaints the dialog at once, which on a long GIF costs as much as a good
    // part of the decoding; some 25 steps make the same smooth bar. The first and the last frame
    // always show.
    const int nStep = std::max(1, nCount / 25);
    for (int i = 0; i < nCount; ++i) {
        if (!HasSpareMemory(2 * nFrameBytes + nEditorBytes)) {
            bOutOfMemory = true;
            break;
        }
        if (i % nStep == 0 || i == nCount - 1)
            progress.setValue(i);
        QImage img;
        if (!reader.read(&img))
            img = QImage();
        if (img.isNull()) {
            // The reader's picture could not be had: for want of memory, or the data ends here.
            bOutOfMemory = !HasSpareMemory(2 * nFrameBytes);
            bStopped = true;
            break;
        }
        nFrameBytes = img.sizeInBytes();
        if (!AppendFrame(pFrames, img, DelayFromMilliseconds(reader.nextImageDelay()))) {
            bOutOfMemory = true;
            break;
        }
        QCoreApplication::processEvents();
        // A signal that ends the program is answered here too, or the whole file would be read
        // before the program could go.
        if (progress.wasCanceled() || QuitSignals::Received() != 0) {
            bCancelled = true;
            break;
        }
    }
    // A failure to store the last frames is not reported any more: they stay as they were read.
    CxFrameStore::Instance().Flush();
    progress.setValue(qMax(nCount, 0));

    if (bCancelled || bOutOfMemory) {
        FreeFrames(pFrames);
        ReturnFreedMemory();
        return bCancelled ? GifReadResult::Cancelled : GifReadResult::OutOfMemory;
    }
    if (pFrames->isEmpty())
        return GifReadResult::NoFrame;
    return bStopped ? GifReadResult::Partial : GifReadResult::Complete;
}
