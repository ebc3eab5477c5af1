#include "app/opengif.h"

#include "app/quitsignals.h"
#include "recording/cxframe.h"
#include "recording/framestore.h"
#include "recording/sparememory.h"

#include <QCoreApplication>
#include <QImageReader>
#include <QProgressDialog>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

namespace {

// The store's copies of the reader's pictures, made in memory that held such a copy before. The
// reader paints each frame into a picture of its own, which the store copies; a new copy for
// every frame of a long GIF is new memory each time, whose page faults cost about as much as
// decoding the frame. The store lets go of a copy once it has compressed it, and its memory
// serves again here.
class CopyMemory {
public:
    // An opaque copy of img in Format_RGB32 (the form the store keeps it in, as it is), in the
    // memory of an earlier copy that nobody holds any more when there is one; a null image when
    // img is in another format or has transparent pixels (the store then copies it as it would).
    // Throws std::bad_alloc when the memory for a new copy is not there.
    QImage OpaqueCopy(const QImage& img)
    {
        if (img.format() != QImage::Format_RGB32 && img.format() != QImage::Format_ARGB32)
            return QImage();
        QImage copy;
        const auto it = std::find_if(vecCopies.begin(), vecCopies.end(),
            [&](const QImage& c) { return c.isDetached() && c.size() == img.size(); });
        if (it != vecCopies.end()) {
            copy = std::move(*it);
            vecCopies.erase(it);
            // The store's last reads of these pixels come before its release of them.
            std::atomic_thread_fence(std::memory_order_acquire);
        } else {
            copy = QImage(img.size(), QImage::Format_RGB32);
            if (copy.isNull())
                throw std::bad_alloc();
        }
        // Copied and checked for transparency in one pass.
        quint32 nAll = 0xffffffffu;
        for (int y = 0; y < img.height(); ++y) {
            const auto* pFrom = reinterpret_cast<const quint32*>(img.constScanLine(y));
            auto* pTo = reinterpret_cast<quint32*>(copy.scanLine(y));
            for (int x = 0; x < img.width(); ++x) {
                nAll &= pFrom[x];
                pTo[x] = pFrom[x];
            }
        }
        vecCopies.push_back(copy);
        if (vecCopies.size() > knKept)
            vecCopies.erase(vecCopies.begin());
        return (nAll >> 24) == 0xff ? copy : QImage();
    }

private:
    // More than the store holds at once: those handed over and the one it compares with.
    static constexpr size_t knKept = 8;
    std::vector<QImage> vecCopies;
};

// Appends a frame showing the picture the reader decoded for nDelay, stored against the frame
// before it (a GIF's frames, like a screen's, mostly repeat the one before), compressed on the
// store's thread while the reader decodes the next. False, with the list as it was, when the
// memory for it is not there, or when storing one appended before failed.
bool AppendFrame(QList<CxFrame*>* pFrames, const QImage& img, int nDelay, CopyMemory& memory)
{
    try {
        auto frame = std::make_unique<CxFrame>();
        const QImage copy = memory.OpaqueCopy(img);
        frame->pPixmap = CxFrameStore::Instance().StoreSoon(copy.isNull() ? img : copy,
            pFrames->isEmpty() ? CxPicture() : pFrames->last()->pPixmap);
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
    CopyMemory copyMemory;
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
        if (!AppendFrame(
                pFrames, img, DelayFromMilliseconds(reader.nextImageDelay()), copyMemory)) {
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
