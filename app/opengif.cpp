#include "app/opengif.h"

#include "recording/cxframe.h"

#include <QCoreApplication>
#include <QImageReader>
#include <QProgressDialog>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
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
        for (int i = 0; i < nCount; ++i) {
            QImage img(size, format);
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

// The frame's own copy of the picture the reader decoded, in a fresh image from pool when it fits.
QPixmap* KeepFrame(const QImage& img, FreshImages* pool)
{
    QImage copy = pool ? pool->Take() : QImage();
    if (copy.size() == img.size() && copy.format() == img.format()
        && copy.bytesPerLine() == img.bytesPerLine())
        std::memcpy(copy.bits(), img.constBits(), size_t(img.sizeInBytes()));
    else
        copy = img.copy();
    return new QPixmap(QPixmap::fromImage(std::move(copy)));
}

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
    std::unique_ptr<FreshImages> pool;
    // Each new value repaints the dialog at once, which on a long GIF costs as much as a good
    // part of the decoding; some 25 steps make the same smooth bar. The first and the last frame
    // always show.
    const int nStep = std::max(1, nCount / 25);
    for (int i = 0; i < nCount; ++i) {
        if (i % nStep == 0 || i == nCount - 1)
            progress.setValue(i);
        QImage img;
        if (!reader.read(&img))
            img = QImage();
        if (img.isNull()) {
            bStopped = true;
            break;
        }
        QPixmap* pix = KeepFrame(img, pool.get());
        if (pix->isNull()) { // no memory left for the copy: keep what was read
            delete pix;
            bStopped = true;
            break;
        }
        auto* frame = new CxFrame;
        frame->pPixmap = pix;
        // The first frame gives the size and format of the rest.
        if (!pool && nCount > 1)
            pool = std::make_unique<FreshImages>(img.size(), img.format(), nCount - 1);
        frame->nDelay = DelayFromMilliseconds(reader.nextImageDelay());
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
