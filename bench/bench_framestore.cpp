// bench_framestore CORPUS [FRAMES]: the store of frames' pictures on one core, at 1280x720 and
// 1920x1080: the time to store a frame (as the capture does, each a difference from the one
// before), the compressed bytes a frame takes and the ratio to its pixels, and the time to decode
// one, going frame by frame (as the encoder and the thumbnails read) and in a random order with
// no decoded cache (the editor jumping around, the worst case). The sequences, FRAMES frames
// each (100 by default, the corpus's length):
//   desktop   CORPUS/desktop/frames.mkv: windows moving over a photographic wallpaper, tiled
//             to the size
//   terminal  CORPUS/terminal/frames.mkv: a terminal's text scrolling, tiled to the size
//   pan       made here: a strip of the desktop's wallpaper enlarged and panned 18 rows a frame
//             with a little grain, as a camera video: every pixel changes
//   video     made here: ffmpeg's mandelbrot source zooming in: every pixel changes
// Each frame is handed over as a picture of its own just made, as a grab is; the time of that
// copy is not counted.
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <sched.h>
#include <vector>

#include "benchrun.h"
#include "recording/framestore.h"

namespace {

// The ffmpeg arguments that read or make a sequence's frames at its own size.
QStringList SourceArgs(
    const QString& strCorpus, const QString& strSequence, const QSize& size, int nFrames)
{
    const QString strSize = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
    if (strSequence == QLatin1String("pan"))
        return { QStringLiteral("-i"), strCorpus + QStringLiteral("/desktop/frames.mkv"),
            QStringLiteral("-vf"),
            QStringLiteral("select=eq(n\\,0),crop=300:600:290:0,scale=%1:%2:flags=bicubic,"
                           "loop=loop=%3:size=1:start=0,crop=%4:%5:x=0:y=n*18,noise=alls=4:allf=t")
                .arg(size.width())
                .arg(size.height() * 4)
                .arg(nFrames - 1)
                .arg(size.width())
                .arg(size.height()),
            QStringLiteral("-frames:v"), QString::number(nFrames) };
    if (strSequence == QLatin1String("video"))
        return { QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("mandelbrot=size=%1:rate=10:maxiter=500").arg(strSize),
            QStringLiteral("-frames:v"), QString::number(nFrames) };
    return { QStringLiteral("-i"),
        strCorpus + QLatin1Char('/') + strSequence + QStringLiteral("/frames.mkv"),
        QStringLiteral("-frames:v"), QString::number(nFrames) };
}

// src repeated over an image of the given size from its top left corner.
QImage Tiled(const QImage& src, const QSize& size)
{
    if (src.size() == size)
        return src.convertToFormat(QImage::Format_RGB32);
    QImage img(size, QImage::Format_RGB32);
    QPainter p(&img);
    for (int y = 0; y < size.height(); y += src.height())
        for (int x = 0; x < size.width(); x += src.width())
            p.drawImage(x, y, src);
    return img;
}

std::vector<QImage> LoadSequence(
    const QString& strCorpus, const QString& strSequence, const QSize& size, int nFrames)
{
    QTemporaryDir tmp;
    const RunResult extract = Run(
        QStringList { QStringLiteral("ffmpeg"), QStringLiteral("-v"), QStringLiteral("error") }
        + SourceArgs(strCorpus, strSequence, size, nFrames)
        + QStringList { QStringLiteral("-pix_fmt"), QStringLiteral("rgb24"),
            QStringLiteral("-start_number"), QStringLiteral("1"),
            tmp.filePath(QStringLiteral("%04d.png")) });
    std::vector<QImage> vecImg;
    if (!extract.bOk)
        return vecImg;
    for (const QString& strName :
        QDir(tmp.path()).entryList({ QStringLiteral("*.png") }, QDir::Files, QDir::Name))
        vecImg.push_back(Tiled(QImage(tmp.filePath(strName)), size));
    return vecImg;
}

struct Times {
    double fMean = 0;
    double fMax = 0;
    void Add(double f, int nCount)
    {
        fMean += f / nCount;
        fMax = std::max(fMax, f);
    }
};

double Ms(const QElapsedTimer& timer) { return double(timer.nsecsElapsed()) / 1e6; }

void BenchSequence(const QString& strSequence, const std::vector<QImage>& vecImg)
{
    CxFrameStore& store = CxFrameStore::Instance();
    const int n = int(vecImg.size());
    const qint64 nBefore = store.MemoryBytes();
    std::vector<CxPicture> vecPic;
    Times store_;
    for (const QImage& img : vecImg) {
        const QImage imgGrab = img.copy(); // a new picture of its own, as a grab makes
        QElapsedTimer timer;
        timer.start();
        vecPic.push_back(store.Store(imgGrab, vecPic.empty() ? CxPicture() : vecPic.back()));
        store_.Add(Ms(timer), n);
    }
    const double fBytes = double(store.MemoryBytes() - nBefore) / n;
    const double fRaw = double(vecImg[0].width()) * vecImg[0].height() * 4;

    // Frame by frame, as the encoder and the thumbnails read (the decoded cache as it is).
    Times sequential;
    for (const CxPicture& pic : vecPic) {
        QElapsedTimer timer;
        timer.start();
        const QImage img = pic->Image();
        sequential.Add(Ms(timer), n);
    }
    // Any frame with nothing decoded to start from.
    store.SetCacheBytes(0);
    std::vector<int> vecOrder(size_t(n), 0);
    for (int i = 0; i < n; ++i)
        vecOrder[size_t(i)] = i;
    QRandomGenerator rng(1);
    std::shuffle(vecOrder.begin(), vecOrder.end(), rng);
    Times random;
    int nWrong = 0;
    for (int i : vecOrder) {
        QElapsedTimer timer;
        timer.start();
        const QImage img = vecPic[size_t(i)]->Image();
        random.Add(Ms(timer), n);
        nWrong += img == vecImg[size_t(i)] ? 0 : 1;
    }
    store.SetCacheBytes(qint64(64) << 20);

    std::printf("%-9s %4dx%-4d %5d %7.3f %7.3f %11.0f %7.1f %8.3f %7.3f %7.3f%s\n",
        qPrintable(strSequence), vecImg[0].width(), vecImg[0].height(), n, store_.fMean,
        store_.fMax, fBytes, fRaw / fBytes, sequential.fMean, random.fMean, random.fMax,
        nWrong == 0 ? "" : "   (decoded wrong)");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[])
{
    if (!StartRunner()) {
        std::fprintf(stderr, "bench_framestore: cannot start the launcher process\n");
        return 1;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_framestore CORPUS [FRAMES]\n");
        return 2;
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString strCorpus = QString::fromLocal8Bit(argv[1]);
    const int nFrames = argc > 2 ? std::max(2, std::atoi(argv[2])) : 100;

    // One core, the one this started on, as the capture thread has.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(sched_getcpu(), &cpus);
    sched_setaffinity(0, sizeof(cpus), &cpus);

    std::printf(
        "%-9s %-9s %5s %15s %11s %7s %24s\n", "", "", "", "store ms", "bytes", "", "decode ms");
    std::printf("%-9s %-9s %5s %7s %7s %11s %7s %8s %7s %7s\n", "sequence", "size", "frames",
        "mean", "max", "per frame", "ratio", "in order", "random", "max");
    for (const QSize& size : { QSize(1280, 720), QSize(1920, 1080) }) {
        for (const char* pSequence : { "desktop", "terminal", "pan", "video" }) {
            const QString strSequence = QString::fromLatin1(pSequence);
            const std::vector<QImage> vecImg = LoadSequence(strCorpus, strSequence, size, nFrames);
            if (vecImg.size() < 2) {
                std::fprintf(stderr, "bench_framestore: cannot make the frames of %s\n", pSequence);
                return 1;
            }
            BenchSequence(strSequence, vecImg);
        }
    }
    return 0;
}
