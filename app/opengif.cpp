#include "app/opengif.h"

#include "app/quitsignals.h"
#include "recording/cxframe.h"
#include "recording/sparememory.h"

#include <QCoreApplication>
#include <QImageReader>
#include <QProgressDialog>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace {

// Blank images of one size and format, made on a thread of its own a few frames ahead of the
// reader, with every page written once. Keeping every frame of a long GIF means touching new
// memory for each, and the kernel's page faults on that memory cost about as much as decoding
// the frame; taken here, they happen while the GUI thread decodes, which then only copies.
class FreshImages {
public:
    FreshImages(const QSize& size, QImage::Format format, int nCount)
        : worker([this, size, format, nCount] { Make(size, format, nCount); })
    {
    }
    ~FreshImages()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            bStop = true;
        }
        changed.notify_all();
        worker.join();
    }
    FreshImages(const FreshImages&) = delete;
    FreshImages& operator=(const FreshImages&) = delete;

    // The next image; waits for it. Null once all nCount were taken.
    QImage Take()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return !ready.empty() || bDone; });
        if (ready.empty())
            return QImage();
        QImage img = std::move(ready.front());
        ready.pop_front();
        changed.notify_all();
        return img;
    }

private:
    static constexpr size_t kAhead = 8;

    void Make(const QSize& size, QImage::Format format, int nCount)
    {
        // Where memory runs out the pool simply ends early: the reader then copies by itself, and
        // finds out there whether the memory is gone.
        try {
            for (int i = 0; i < nCount; ++i) {
                QImage img(size, format);
                if (img.isNull())
                    break;
                uchar* pBits = img.bits();
                for (qsizetype nAt = 0; nAt < img.sizeInBytes(); nAt += 4096)
                    pBits[nAt] = 0;
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [this] { return ready.size() < kAhead || bStop; });
                if (bStop)
                    return;
                ready.push_back(std::move(img));
                changed.notify_all();
            }
        } catch (const std::bad_alloc&) {
        }
        const std::lock_guard<std::mutex> lock(mutex);
        bDone = true;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<QImage> ready;
    bool bStop = false;
    bool bDone = false;
    std::thread worker; // last: starts once everything it uses exists
};

// The pool for the frames after the first, or none where no thread can be started for it (it only
// saves time).
std::unique_ptr<FreshImages> NewPool(const QImage& first, int nCount)
{
    try {
        return std::make_unique<FreshImages>(first.size(), first.format(), nCount);
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
    }
    return nullptr;
}

// Appends a frame showing the picture the reader decoded for nDelay, in its own copy (a fresh
// image from pool when it fits). False, with the list as it was, when memory for it is not there.
bool AppendFrame(QList<CxFrame*>* pFrames, const QImage& img, int nDelay, FreshImages* pool)
{
    try {
        QImage copy = pool ? pool->Take() : QImage();
        if (copy.size() == img.size() && copy.format() == img.format()
            && copy.bytesPerLine() == img.bytesPerLine())
            std::memcpy(copy.bits(), img.constBits(), size_t(img.sizeInBytes()));
        else
            copy = img.copy();
        if (copy.isNull())
            return false;
        auto frame = std::make_unique<CxFrame>();
        frame->pPixmap = new QPixmap(QPixmap::fromImage(std::move(copy)));
        frame->nDelay = nDelay;
        if (frame->pPixmap->isNull())
            return false;
        pFrames->append(frame.get());
        frame.release();
        return true;
    } catch (const std::bad_alloc&) {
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
    std::unique_ptr<FreshImages> pool;
    // Each frame needs the reader's picture and its own copy for a moment, and the editor that
    // follows needs room for every entry. Asked before each frame, this stops the read while
    // memory is left, here where that is handled, instead of letting it run out inside Qt's code
    // (painting the progress, building the editor), which would end the program.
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
        if (!AppendFrame(
                pFrames, img, DelayFromMilliseconds(reader.nextImageDelay()), pool.get())) {
            bOutOfMemory = true;
            break;
        }
        // The first frame gives the size and format of the rest.
        if (i == 0 && nCount > 1)
            pool = NewPool(img, nCount - 1);
        QCoreApplication::processEvents();
        // A signal that ends the program is answered here too, or the whole file would be read
        // before the program could go.
        if (progress.wasCanceled() || QuitSignals::Received() != 0) {
            bCancelled = true;
            break;
        }
    }
    progress.setValue(qMax(nCount, 0));

    if (bCancelled || bOutOfMemory) {
        pool.reset();
        FreeFrames(pFrames);
        ReturnFreedMemory();
        return bCancelled ? GifReadResult::Cancelled : GifReadResult::OutOfMemory;
    }
    if (pFrames->isEmpty())
        return GifReadResult::NoFrame;
    return bStopped ? GifReadResult::Partial : GifReadResult::Complete;
}
