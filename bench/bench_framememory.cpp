// bench_framememory CORPUS [--baseline OTHER] [--runs N]: peak resident memory and time of a
// recording, of Create and of Open GIF for 512 frames of 1280x720 and 1920x1080, desktop-like and
// video-like. With --baseline, OTHER is this benchmark built from another tree
// (bench/framememory-vs-baseline.sh builds one): every case runs through both, one after the
// other, and each table sets them side by side with the ratios and the goals. CORPUS holds
// desktop/frames.mkv and terminal/frames.mkv.
//
//   desktop  the desktop recording's frames tiled over the whole size, each tile at another
//            moment, with the terminal recording as a window drifting across it
//   video    ffmpeg's mandelbrot source zooming in at the full size: every pixel changes
//   fixture  small frames of thousands of colours, two sizes mixed, as the encoder's tests use
//
// Every case runs in a child process of its own (this program with --record, --case or --open),
// which sets the frame store's spill folder to a temporary one as the program does at start.
//
// Record: the capture loop's pass at 25 frames/s, paced as the worker paces it: a synthetic grab
//   (a fresh image, as a grab is), stored with the previous frame's picture as its base. The
//   grabs are cheap to make: desktop frames are painted from the decoded corpus, video frames are
//   copied, shifted a few pixels further every round, from 16 decoded mandelbrot frames. What
//   those sources hold ("pool") is resident before the first grab and is taken off the peak
//   ("net": what a program that really grabbed would hold). Store times are of the store call
//   alone, wall and the calling thread's processor time; the rate is of the stored frames.
// Create: the recording encoder on such a list of frames (each stored against the one before,
//   as a recording stores them), as the worker runs it: its wall time, the resident memory
//   before it (the frames, which the encoder only reads), and the peak during it (the kernel's
//   high-water mark, reset just before), frames included; "own" is the peak less what was
//   resident before. The two GIFs of every case are compared byte for byte, also at other
//   scales, with captions and with transparent frames.
// Open GIF: the frame editor's reader on the 512-frame GIFs Create wrote, from a process holding
//   nothing else: time and peak resident memory, and whether both trees' frames show the same
//   pixels and delays.
#include <QApplication>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <type_traits>
#include <vector>

#include "app/opengif.h"
#include "benchrun.h"
#include "captions/cxcaption.h"
#include "recording/cxframe.h"
#include "recording/cxparallel.h"
#include "recording/cxrecordingencoder.h"
#include "recording/framestore.h"
#include "recording/gifthread.h"
#include "recording/sparememory.h"

namespace {

constexpr int kDelay = 4; // 25 frames/s

// A field of /proc/self/status in KB.
long StatusKb(const char* pField)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(pField))
            return line.mid(static_cast<qsizetype>(std::strlen(pField)))
                .trimmed()
                .split(' ')[0]
                .toLong();
    return -1;
}

// Processor time of every thread of this process so far, user and system.
double CpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Starts the high-water mark of resident memory again from what is resident now.
bool ResetPeak()
{
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    return file.open(QIODevice::WriteOnly) && file.write("5") == 1;
}

// What this tree's frames hold of a picture: a pixmap of their own, or a picture of the store.
using Picture = decltype(CxFrame::pPixmap);

// Gives the frame img as its picture, as the capture loop does: in a tree of pixmap frames a
// pixmap made from the image handed over, else the store's picture of it, kept against
// pPrevious, the picture of the frame before.
template <typename Frame> void SetPicture(Frame& frame, QImage img, const Picture& pPrevious)
{
    if constexpr (std::is_same_v<decltype(frame.pPixmap), QPixmap*>)
        frame.pPixmap = new QPixmap(QPixmap::fromImage(std::move(img)));
    else
        frame.SetPicture(img, pPrevious);
}

// Whether the store compresses what a capture hands over on a thread of its own.
template <typename Store, typename = void> struct StoresSoon : std::false_type {
};
template <typename Store>
struct StoresSoon<Store, std::void_t<decltype(&Store::StoreSoon)>> : std::true_type {
};

// The store, named through the frame's type so that what only one tree's store has is looked up
// in that tree alone.
template <typename Frame> struct StoreFor {
    using Type = CxFrameStore;
};

// Gives the frame img as the capture loop gives it a grab.
template <typename Frame> void CapturePicture(Frame& frame, QImage img, const Picture& pPrevious)
{
    using Store = typename StoreFor<Frame>::Type;
    if constexpr (std::is_same_v<decltype(frame.pPixmap), QPixmap*>)
        SetPicture(frame, std::move(img), pPrevious);
    else if constexpr (StoresSoon<Store>::value)
        frame.pPixmap = Store::Instance().StoreSoon(img, pPrevious);
    else
        frame.SetPicture(img, pPrevious);
}

// Returns once the store has stored every grab handed over.
template <typename Store> void Flush(Store& store)
{
    if constexpr (StoresSoon<Store>::value)
        store.Flush();
}

template <typename Frame> QImage ImageOf(const Frame& frame)
{
    if constexpr (std::is_same_v<decltype(frame.pPixmap), QPixmap*>)
        return frame.pPixmap ? frame.pPixmap->toImage() : QImage();
    else
        return frame.Image();
}

// Whether the store has a memory budget to spill beyond (a store that keeps plain pictures has
// none).
template <typename Store, typename = void> struct SpillsFrames : std::false_type {
};
template <typename Store>
struct SpillsFrames<Store, std::void_t<decltype(Store::nDefaultMemoryBytes)>> : std::true_type {
};

// Spills the store's pictures into strFolder beyond the default budget, as the program does.
template <typename Store> void SetSpill(Store& store, const QString& strFolder)
{
    if constexpr (SpillsFrames<Store>::value)
        store.SetSpill(strFolder, Store::nDefaultMemoryBytes);
}

// Bytes the store spilled to its file.
template <typename Store> qint64 SpilledBytes(const Store& store)
{
    if constexpr (SpillsFrames<Store>::value)
        return store.SpilledBytes();
    else
        return 0;
}

qint64 ThreadCpuNs()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

QStringList PngFiles(const QString& strDir)
{
    QStringList lst;
    for (const QString& strName :
        QDir(strDir).entryList({ QStringLiteral("*.png") }, QDir::Files, QDir::Name))
        lst.append(strDir + QLatin1Char('/') + strName);
    return lst;
}

// The files decoded on all cores.
std::vector<QImage> Load(const QStringList& lstFiles)
{
    std::vector<QImage> vec(static_cast<size_t>(lstFiles.size()));
    CxParallelFor(static_cast<int>(lstFiles.size()), [&](int i) {
        vec[static_cast<size_t>(i)] = QImage(lstFiles[i]).convertToFormat(QImage::Format_RGB32);
    });
    return vec;
}

// Frame i of the desktop-like content: tiles of the desktop recording, each at its own moment,
// and the terminal recording as a window that drifts.
QImage DesktopFrame(int i, const QSize& size, const std::vector<QImage>& vecDesktop,
    const std::vector<QImage>& vecTerminal)
{
    QImage img(size, QImage::Format_RGB32);
    QPainter painter(&img);
    const int nTileW = vecDesktop[0].width();
    const int nTileH = vecDesktop[0].height();
    int k = 0;
    for (int y = 0; y < size.height(); y += nTileH)
        for (int x = 0; x < size.width(); x += nTileW, ++k)
            painter.drawImage(
                x, y, vecDesktop[static_cast<size_t>(i + 37 * k) % vecDesktop.size()]);
    const QImage& term = vecTerminal[static_cast<size_t>(i) % vecTerminal.size()];
    const int nRangeX = std::max(1, size.width() - term.width());
    const int nRangeY = std::max(1, size.height() - term.height());
    painter.drawImage((i * 5) % nRangeX, (i * 3) % nRangeY, term);
    return img;
}

// Frame i of the fixture: thousands of colours, a moving block of noise, every ninth frame
// another size.
QImage FixtureFrame(int i)
{
    const bool bOther = i % 9 == 4;
    QImage img(bOther ? 141 : 156, bOther ? 89 : 120, QImage::Format_RGB32);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            img.setPixel(x, y, qRgb((x * 4 + y) % 256, (y * 6) % 256, (x * y) % 256));
    QRandomGenerator rng(static_cast<quint32>(i));
    const int nLeft = (i * 3) % (img.width() - 30);
    for (int y = 20; y < 50; ++y)
        for (int x = nLeft; x < nLeft + 30; ++x)
            img.setPixel(x, y, qRgb(rng.bounded(256), rng.bounded(256), rng.bounded(256)));
    return img;
}

// The last quarter of the frames get a transparent hole and a half-transparent band.
QImage WithAlpha(const QImage& img)
{
    QImage out = img.convertToFormat(QImage::Format_ARGB32);
    const int w = out.width(), h = out.height();
    for (int y = h / 4; y < h / 2; ++y)
        for (int x = w / 3; x < 2 * w / 3; ++x)
            out.setPixel(x, y, qRgba(255, 0, 255, 0));
    for (int y = 3 * h / 4; y < 3 * h / 4 + 4 && y < h; ++y)
        for (int x = 0; x < w; ++x)
            out.setPixel(x, y, qRgba(qRed(out.pixel(x, y)), 40, 90, y % 2 ? 100 : 160));
    return out;
}

// The child: CONTENT SOURCE WIDTH HEIGHT FRAMES SCALE OPTIONS OUT.gif FIGURES. OPTIONS holds c
// for captions, a for transparent frames, - for neither. Writes "seconds input_kb peak_kb
// progress_hash" into FIGURES.
int RunCase(int argc, char* argv[])
{
    if (argc != 11)
        return 2;
    ReturnLargeBlocksAtOnce(); // as the program does at start
    QGuiApplication app(argc, argv);
    QTemporaryDir spill;
    if (!spill.isValid())
        return 7;
    SetSpill(CxFrameStore::Instance(), spill.path());
    const QString strContent = QString::fromLocal8Bit(argv[2]);
    const QString strSource = QString::fromLocal8Bit(argv[3]);
    const QSize size(atoi(argv[4]), atoi(argv[5]));
    const int n = atoi(argv[6]);
    const float fRatio = QString::fromLocal8Bit(argv[7]).toFloat();
    const QByteArray options(argv[8]);
    const QString strOut = QString::fromLocal8Bit(argv[9]);

    QList<CxFrame*> lstFrames;
    const auto append = [&](int i, QImage img) {
        if (options.contains('a') && i >= 3 * n / 4)
            img = WithAlpha(img);
        auto* pFrame = new CxFrame;
        SetPicture(*pFrame, img, lstFrames.isEmpty() ? Picture() : lstFrames.last()->pPixmap);
        pFrame->nDelay = kDelay + i % 3;
        lstFrames.append(pFrame);
    };
    if (strContent == QLatin1String("desktop")) {
        const std::vector<QImage> vecDesktop
            = Load(PngFiles(strSource + QStringLiteral("/desktop")));
        const std::vector<QImage> vecTerminal
            = Load(PngFiles(strSource + QStringLiteral("/terminal")));
        if (vecDesktop.empty() || vecTerminal.empty())
            return 3;
        for (int i = 0; i < n; ++i)
            append(i, DesktopFrame(i, size, vecDesktop, vecTerminal));
    } else if (strContent == QLatin1String("video")) {
        // Decoded a few at a time: the decoded pictures never pile up beside the frames.
        const QStringList lstFiles = PngFiles(strSource);
        if (lstFiles.size() < n)
            return 3;
        constexpr int kBatch = 32;
        for (int nFirst = 0; nFirst < n; nFirst += kBatch) {
            const std::vector<QImage> vec
                = Load(lstFiles.mid(nFirst, std::min(kBatch, n - nFirst)));
            for (size_t k = 0; k < vec.size(); ++k)
                append(nFirst + static_cast<int>(k), vec[k]);
        }
    } else {
        for (int i = 0; i < n; ++i)
            append(i, FixtureFrame(i));
    }
    if (options.contains('c')) {
        auto* pAll = new CxCaption(n);
        pAll->strCaption = QStringLiteral("Tavrel");
        auto* pSome = new CxCaption(n);
        pSome->nStartFrame = n / 3;
        pSome->nEndFrame = n / 2;
        pSome->nFontSize = 24;
        pSome->nOutlineWidth = 3;
        pSome->setPos(40, size.height() / 2);
        glstCaptions << pAll << pSome;
    }
    ReturnFreedMemory();
    const long nInputKb = StatusKb("VmRSS:");
    if (!ResetPeak())
        return 4;
    QByteArray progress;
    QElapsedTimer timer;
    const double fCpuBefore = CpuSeconds();
    timer.start();
    const bool bOk
        = CxRecordingEncoder::Encode(lstFrames, fRatio, strOut, CxRecordingEncoder::ReplaceFile,
            [&](int nPercent) { progress += QByteArray::number(nPercent) + ' '; });
    const double fSeconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    const double fCpu = CpuSeconds() - fCpuBefore;
    const long nPeakKb = StatusKb("VmHWM:");
    if (!bOk)
        return 5;
    QFile figures(QString::fromLocal8Bit(argv[10]));
    if (!figures.open(QIODevice::WriteOnly))
        return 6;
    figures.write(QByteArray::number(fSeconds, 'f', 3) + ' ' + QByteArray::number(nInputKb) + ' '
        + QByteArray::number(nPeakKb) + ' '
        + QCryptographicHash::hash(progress, QCryptographicHash::Md5).toHex().left(8) + ' '
        + QByteArray::number(fCpu, 'f', 3) + '\n');
    qDeleteAll(glstCaptions);
    glstCaptions.clear();
    qDeleteAll(lstFrames);
    return 0;
}

// Frame i of the video-like recording: a frame of vecPool, shifted further right with every round
// through the pool, so that no two frames are alike. A fresh image, as a grab is.
QImage VideoFrame(int i, const std::vector<QImage>& vecPool)
{
    const QImage& src = vecPool[static_cast<size_t>(i) % vecPool.size()];
    QImage img(src.size(), QImage::Format_RGB32);
    const int w = src.width();
    const int nShift = (i / static_cast<int>(vecPool.size()) * 7) % w;
    const size_t nPixel = sizeof(QRgb);
    for (int y = 0; y < src.height(); ++y) {
        const uchar* pFrom = src.constScanLine(y);
        uchar* pTo = img.scanLine(y);
        std::memcpy(pTo + nShift * nPixel, pFrom, static_cast<size_t>(w - nShift) * nPixel);
        std::memcpy(pTo, pFrom + (w - nShift) * nPixel, static_cast<size_t>(nShift) * nPixel);
    }
    return img;
}

// The record child: CONTENT SOURCE WIDTH HEIGHT FRAMES FIGURES. Writes "rate store_mean_ms
// store_max_ms store_cpu_ms pass_max_ms bare_kb pool_kb peak_kb spilled_kb compress_cpu_ms" into
// FIGURES.
int RunRecord(int argc, char* argv[])
{
    if (argc != 8)
        return 2;
    ReturnLargeBlocksAtOnce(); // as the program does at start
    QGuiApplication app(argc, argv);
    QTemporaryDir spill;
    if (!spill.isValid())
        return 7;
    SetSpill(CxFrameStore::Instance(), spill.path());
    const QString strContent = QString::fromLocal8Bit(argv[2]);
    const QString strSource = QString::fromLocal8Bit(argv[3]);
    const QSize size(atoi(argv[4]), atoi(argv[5]));
    const int n = atoi(argv[6]);
    const long nBareKb = StatusKb("VmRSS:");

    std::vector<QImage> vecDesktop, vecTerminal, vecVideo;
    if (strContent == QLatin1String("desktop")) {
        vecDesktop = Load(PngFiles(strSource + QStringLiteral("/desktop")));
        vecTerminal = Load(PngFiles(strSource + QStringLiteral("/terminal")));
        if (vecDesktop.empty() || vecTerminal.empty())
            return 3;
    } else {
        vecVideo = Load(PngFiles(strSource).mid(0, 16));
        if (vecVideo.size() != 16 || vecVideo[0].size() != size)
            return 3;
    }
    const auto grab = [&](int i) {
        return vecVideo.empty() ? DesktopFrame(i, size, vecDesktop, vecTerminal)
                                : VideoFrame(i, vecVideo);
    };
    ReturnFreedMemory();
    const long nPoolKb = StatusKb("VmRSS:") - nBareKb;
    if (!ResetPeak())
        return 4;

    QList<CxFrame*> lstFrames;
    std::vector<qint64> vecStoreNs, vecStamps;
    qint64 nStoreCpuNs = 0, nPassMaxNs = 0;
    // Processor time of the process but this thread: the store's own thread, compressing.
    const double fOthersBefore = CpuSeconds() - double(ThreadCpuNs()) / 1e9;
    constexpr qint64 kPeriodNs = 1000000000 / (100 / kDelay);
    QElapsedTimer clock;
    clock.start();
    CxPacer pacer(clock.nsecsElapsed());
    for (int i = 0; i < n; ++i) {
        const qint64 nPassNs = clock.nsecsElapsed();
        QImage img = grab(i);
        auto pFrame = std::make_unique<CxFrame>();
        pFrame->nDelay = kDelay;
        const Picture pPrevious = lstFrames.isEmpty() ? Picture() : lstFrames.last()->pPixmap;
        const qint64 nCpuNs = ThreadCpuNs();
        const qint64 nStartNs = clock.nsecsElapsed();
        CapturePicture(*pFrame, std::move(img), pPrevious);
        const qint64 nEndNs = clock.nsecsElapsed();
        nStoreCpuNs += ThreadCpuNs() - nCpuNs;
        vecStoreNs.push_back(nEndNs - nStartNs);
        vecStamps.push_back(nEndNs);
        lstFrames.append(pFrame.release());
        nPassMaxNs = std::max(nPassMaxNs, nEndNs - nPassNs);
        const qint64 nSleepNs = pacer.SleepAfterPass(clock.nsecsElapsed(), kPeriodNs);
        if (nSleepNs > 0)
            QThread::usleep(static_cast<unsigned long>(nSleepNs / 1000));
    }
    Flush(CxFrameStore::Instance());
    const double fOthersMs = (CpuSeconds() - double(ThreadCpuNs()) / 1e9 - fOthersBefore) * 1e3;
    const long nPeakKb = StatusKb("VmHWM:");
    const qint64 nSpilledKb = SpilledBytes(CxFrameStore::Instance()) / 1024;
    qint64 nTotalNs = 0, nMaxNs = 0;
    for (const qint64 nNs : vecStoreNs) {
        nTotalNs += nNs;
        nMaxNs = std::max(nMaxNs, nNs);
    }
    const double fRate
        = n > 1 ? double(n - 1) / (double(vecStamps.back() - vecStamps.front()) / 1e9) : 0.0;
    QFile figures(QString::fromLocal8Bit(argv[7]));
    if (!figures.open(QIODevice::WriteOnly))
        return 6;
    const auto ms = [](double fNs) { return QByteArray::number(fNs / 1e6, 'f', 3); };
    figures.write(QByteArray::number(fRate, 'f', 4) + ' ' + ms(double(nTotalNs) / n) + ' '
        + ms(double(nMaxNs)) + ' ' + ms(double(nStoreCpuNs) / n) + ' ' + ms(double(nPassMaxNs))
        + ' ' + QByteArray::number(nBareKb) + ' ' + QByteArray::number(nPoolKb) + ' '
        + QByteArray::number(nPeakKb) + ' ' + QByteArray::number(nSpilledKb) + ' '
        + QByteArray::number(fOthersMs / n, 'f', 3) + '\n');
    qDeleteAll(lstFrames);
    return 0;
}

// The Open GIF child: GIF FIGURES. Writes "seconds bare_kb peak_kb frames frames_hash" into
// FIGURES; the hash (of every frame's pixels and delay, made after the measuring) tells whether
// two trees read the same frames.
int RunOpen(int argc, char* argv[])
{
    if (argc != 4)
        return 2;
    ReturnLargeBlocksAtOnce(); // as the program does at start
    QApplication app(argc, argv);
    QTemporaryDir spill;
    if (!spill.isValid())
        return 7;
    SetSpill(CxFrameStore::Instance(), spill.path());
    const QString strGif = QString::fromLocal8Bit(argv[2]);
    ReturnFreedMemory();
    const long nBareKb = StatusKb("VmRSS:");
    if (!ResetPeak())
        return 4;
    QList<CxFrame*> lstFrames;
    QElapsedTimer timer;
    timer.start();
    const GifReadResult result = ReadGifFrames(strGif, nullptr, &lstFrames);
    const double fSeconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    const long nPeakKb = StatusKb("VmHWM:");
    if (result != GifReadResult::Complete)
        return 5;
    QCryptographicHash hash(QCryptographicHash::Md5);
    for (const CxFrame* pFrame : lstFrames) {
        const QImage img = ImageOf(*pFrame).convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < img.height(); ++y)
            hash.addData(QByteArrayView(img.constScanLine(y), img.width() * 4));
        hash.addData(QByteArray::number(pFrame->nDelay) + ' ');
    }
    QFile figures(QString::fromLocal8Bit(argv[3]));
    if (!figures.open(QIODevice::WriteOnly))
        return 6;
    figures.write(QByteArray::number(fSeconds, 'f', 3) + ' ' + QByteArray::number(nBareKb) + ' '
        + QByteArray::number(nPeakKb) + ' ' + QByteArray::number(lstFrames.size()) + ' '
        + hash.result().toHex().left(16) + '\n');
    qDeleteAll(lstFrames);
    return 0;
}

struct Case {
    QString strContent;
    QSize size;
    int nFrames;
    float fRatio;
    QString strOptions; // c: captions, a: transparent frames, -: neither
    bool bTable; // in the table of figures (else only compared)
};

struct Figures {
    bool bOk = false;
    double fSeconds = 0;
    double fCpu = 0; // processor time of all threads
    long nInputKb = 0;
    long nPeakKb = 0;
    QByteArray progress;
    QByteArray hash; // of the GIF
};

Figures RunChild(const QString& strProgram, const Case& c, const QString& strSource,
    const QString& strOut, const QString& strFigures)
{
    Figures f;
    const RunResult run = Run({ strProgram, QStringLiteral("--case"), c.strContent, strSource,
        QString::number(c.size.width()), QString::number(c.size.height()),
        QString::number(c.nFrames), QString::number(static_cast<double>(c.fRatio)), c.strOptions,
        strOut, strFigures });
    QFile figures(strFigures);
    if (!run.bOk || !figures.open(QIODevice::ReadOnly))
        return f;
    const QList<QByteArray> lst = figures.readAll().trimmed().split(' ');
    if (lst.size() != 5)
        return f;
    f.fSeconds = lst[0].toDouble();
    f.nInputKb = lst[1].toLong();
    f.nPeakKb = lst[2].toLong();
    f.progress = lst[3];
    f.fCpu = lst[4].toDouble();
    QFile gif(strOut);
    if (!gif.open(QIODevice::ReadOnly))
        return f;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&gif);
    f.hash = hash.result();
    f.bOk = true;
    return f;
}

bool SameFiles(const QString& a, const QString& b)
{
    return Run({ QStringLiteral("cmp"), QStringLiteral("-s"), a, b }).bOk;
}

double Mb(long nKb) { return static_cast<double>(nKb) / 1024.0; }

// The figures a child wrote, as numbers; empty when the child failed or wrote other than nCount.
QList<QByteArray> ChildFigures(const QStringList& lstArgs, const QString& strFigures, int nCount)
{
    QFile::remove(strFigures);
    const RunResult run = Run(lstArgs);
    QFile figures(strFigures);
    if (!run.bOk || !figures.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lst = figures.readAll().trimmed().split(' ');
    return lst.size() == nCount ? lst : QList<QByteArray>();
}

struct RecordFigures {
    bool bOk = false;
    double fRate = 0;
    double fStoreMs = 0, fStoreMaxMs = 0, fStoreCpuMs = 0, fPassMaxMs = 0, fCompressCpuMs = 0;
    long nBareKb = 0, nPoolKb = 0, nPeakKb = 0, nSpilledKb = 0;
    long NetKb() const { return nPeakKb - nPoolKb; }
};

RecordFigures RecordChild(const QString& strProgram, const QString& strContent, const QSize& size,
    const QString& strSource, const QString& strFigures)
{
    const QList<QByteArray> lst
        = ChildFigures({ strProgram, QStringLiteral("--record"), strContent, strSource,
                           QString::number(size.width()), QString::number(size.height()),
                           QStringLiteral("512"), strFigures },
            strFigures, 10);
    RecordFigures f;
    if (lst.isEmpty())
        return f;
    f.fRate = lst[0].toDouble();
    f.fStoreMs = lst[1].toDouble();
    f.fStoreMaxMs = lst[2].toDouble();
    f.fStoreCpuMs = lst[3].toDouble();
    f.fPassMaxMs = lst[4].toDouble();
    f.nBareKb = lst[5].toLong();
    f.nPoolKb = lst[6].toLong();
    f.nPeakKb = lst[7].toLong();
    f.nSpilledKb = lst[8].toLong();
    f.fCompressCpuMs = lst[9].toDouble();
    f.bOk = true;
    return f;
}

struct OpenFigures {
    bool bOk = false;
    double fSeconds = 0;
    long nBareKb = 0, nPeakKb = 0;
    int nFrames = 0;
    QByteArray hash;
};

OpenFigures OpenChild(const QString& strProgram, const QString& strGif, const QString& strFigures)
{
    const QList<QByteArray> lst
        = ChildFigures({ strProgram, QStringLiteral("--open"), strGif, strFigures }, strFigures, 5);
    OpenFigures f;
    if (lst.isEmpty())
        return f;
    f.fSeconds = lst[0].toDouble();
    f.nBareKb = lst[1].toLong();
    f.nPeakKb = lst[2].toLong();
    f.nFrames = lst[3].toInt();
    f.hash = lst[4];
    f.bOk = true;
    return f;
}

const char* Verdict(bool bMet) { return bMet ? "met" : "NOT met"; }

int RunBench(const QString& strCorpus, const QString& strBaseline, int nRuns)
{
    QTemporaryDir tmp;
    if (!tmp.isValid())
        return 1;
    const QString strSource = tmp.filePath(QStringLiteral("source"));
    for (const char* pName : { "desktop", "terminal" }) {
        const QString strName = QString::fromLatin1(pName);
        QDir().mkpath(strSource + QLatin1Char('/') + strName);
        if (!ExtractFrames(strCorpus + QLatin1Char('/') + strName + QStringLiteral("/frames.mkv"),
                strSource + QLatin1Char('/') + strName)) {
            std::fprintf(stderr, "bench_framememory: cannot extract %s\n", pName);
            return 1;
        }
    }
    const QList<QSize> lstSizes { QSize(1280, 720), QSize(1920, 1080) };
    for (const QSize& size : lstSizes) {
        const QString strDir
            = tmp.filePath(QStringLiteral("video-%1x%2").arg(size.width()).arg(size.height()));
        QDir().mkpath(strDir);
        if (!Run({ QStringLiteral("ffmpeg"), QStringLiteral("-v"), QStringLiteral("error"),
                     QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                     QStringLiteral("mandelbrot=size=%1x%2:rate=25:maxiter=200")
                         .arg(size.width())
                         .arg(size.height()),
                     QStringLiteral("-frames:v"), QStringLiteral("512"), QStringLiteral("-pix_fmt"),
                     QStringLiteral("rgb24"), strDir + QStringLiteral("/%04d.png") })
                 .bOk) {
            std::fprintf(stderr, "bench_framememory: cannot make the video frames\n");
            return 1;
        }
    }
    const auto source = [&](const Case& c) {
        if (c.strContent == QLatin1String("video"))
            return tmp.filePath(
                QStringLiteral("video-%1x%2").arg(c.size.width()).arg(c.size.height()));
        return strSource;
    };

    const QSize k720(1280, 720), k1080(1920, 1080);
    const QList<Case> lstCases {
        { QStringLiteral("desktop"), k720, 512, 100, QStringLiteral("-"), true },
        { QStringLiteral("video"), k720, 512, 100, QStringLiteral("-"), true },
        { QStringLiteral("desktop"), k1080, 512, 100, QStringLiteral("-"), true },
        { QStringLiteral("video"), k1080, 512, 100, QStringLiteral("-"), true },
        { QStringLiteral("desktop"), k1080, 512, 50, QStringLiteral("-"), false },
        { QStringLiteral("desktop"), k720, 128, 70, QStringLiteral("c"), false },
        { QStringLiteral("video"), k720, 128, 150, QStringLiteral("-"), false },
        { QStringLiteral("video"), k720, 128, 70, QStringLiteral("ca"), false },
        { QStringLiteral("desktop"), k720, 128, 100, QStringLiteral("ca"), false },
        { QStringLiteral("desktop"), k720, 96, 150, QStringLiteral("a"), false },
        { QStringLiteral("fixture"), QSize(), 70, 75, QStringLiteral("c"), false },
        { QStringLiteral("fixture"), QSize(), 70, 100, QStringLiteral("a"), false },
        { QStringLiteral("fixture"), QSize(), 70, 50, QStringLiteral("ca"), false },
    };
    const QString strOurs = QCoreApplication::applicationFilePath();
    const bool bBaseline = !strBaseline.isEmpty();
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    const auto sizeText = [](const QSize& size) {
        return QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
    };
    const QString strFigures = tmp.filePath(QStringLiteral("fig"));
    bool bAllOk = true;
    std::printf("%d threads; memory in MB\n", CxThreadCount());

    // Recording: one run each (a recording takes its 20 s whatever the machine does).
    std::printf("\n== Record: 512 frames at 25 fps, paced as the capture loop, one run each ==\n");
    std::printf(
        "%-9s %-7s %5s | %6s %6s %7s %6s %5s | %6s %6s %6s %7s %6s %5s %5s %6s | %5s | %s\n",
        "size", "content", "pool", "base", "net", "fps", "store", "max", "ours", "net", "spill",
        "fps", "store", "max", "cpu", "thread", "net",
        "goals (1080: net < 1 GB, store < 2 ms, rate 2 %)");
    for (const QSize& size : { k720, k1080 }) {
        for (const QString& strContent : { QStringLiteral("desktop"), QStringLiteral("video") }) {
            const Case c { strContent, size, 512, 100, QStringLiteral("-"), true };
            RecordFigures base;
            if (bBaseline)
                base = RecordChild(strBaseline, strContent, size, source(c), strFigures);
            const RecordFigures ours
                = RecordChild(strOurs, strContent, size, source(c), strFigures);
            if (!ours.bOk || (bBaseline && !base.bOk)) {
                std::printf(
                    "%-9s %-7s FAILED RUN\n", qPrintable(sizeText(size)), qPrintable(strContent));
                bAllOk = false;
                continue;
            }
            QString strGoals = QStringLiteral("-");
            if (size == k1080)
                strGoals
                    = QStringLiteral("%1, %2, %3")
                          .arg(QString::fromLatin1(Verdict(Mb(ours.NetKb()) < 1024)),
                              QString::fromLatin1(Verdict(ours.fStoreMs < 2)),
                              QString::fromLatin1(Verdict(std::abs(ours.fRate / 25 - 1) <= 0.02)));
            std::printf("%-9s %-7s %5.0f | %6.0f %6.0f %7.3f %6.2f %5.1f | %6.0f %6.0f %6.0f %7.3f "
                        "%6.2f %5.1f %5.2f %6.2f | %5.2f | %s\n",
                qPrintable(sizeText(size)), qPrintable(strContent), Mb(ours.nPoolKb),
                Mb(base.nPeakKb), Mb(base.NetKb()), base.fRate, base.fStoreMs, base.fStoreMaxMs,
                Mb(ours.nPeakKb), Mb(ours.NetKb()), Mb(ours.nSpilledKb), ours.fRate, ours.fStoreMs,
                ours.fStoreMaxMs, ours.fStoreCpuMs, ours.fCompressCpuMs,
                ratio(ours.NetKb(), base.NetKb()), qPrintable(strGoals));
            std::fflush(stdout);
        }
    }
    std::printf("pool = resident for the synthetic grabs' sources; base, ours = peak resident at "
                "the 512th frame; net = peak - pool; spill = written to the spill file; fps = "
                "stored frames per second; store, max = wall ms of storing a frame (mean, "
                "largest), cpu = the capture thread's processor ms per frame in the store, "
                "thread = the processor ms per frame of the store's own thread, which compresses "
                "what the capture hands over; ratio ours / base\n");

    // Create.
    std::printf("\n== Create: the fastest of %d runs ==\n", nRuns);
    std::printf(
        "%-9s %-8s %5s %-4s | %8s | %7s %6s %6s %6s | %7s %6s %6s %6s | %5s %5s %5s %5s | %s\n",
        "size", "content", "scale", "opts", "input", "base", "own", "s", "cpu s", "ours", "own",
        "s", "cpu s", "peak", "own", "time", "cpu", "GIF");
    QList<Case> lstOpened; // the cases whose GIF Open GIF reads
    for (const Case& c : lstCases) {
        const QString strTag = QStringLiteral("%1-%2-%3-%4")
                                   .arg(c.strContent)
                                   .arg(c.size.width())
                                   .arg(static_cast<double>(c.fRatio))
                                   .arg(c.strOptions);
        const QString strOursGif = tmp.filePath(strTag + QStringLiteral("-ours.gif"));
        const QString strBaseGif = tmp.filePath(strTag + QStringLiteral("-base.gif"));
        const int nCaseRuns = c.bTable ? nRuns : 1;
        Figures ours, base;
        for (int k = 0; k < nCaseRuns; ++k) {
            if (!strBaseline.isEmpty()) {
                const Figures f = RunChild(
                    strBaseline, c, source(c), strBaseGif, tmp.filePath(QStringLiteral("fig")));
                if (!base.bOk || (f.bOk && f.fSeconds < base.fSeconds))
                    base = f;
            }
            const Figures f
                = RunChild(strOurs, c, source(c), strOursGif, tmp.filePath(QStringLiteral("fig")));
            if (!ours.bOk || (f.bOk && f.fSeconds < ours.fSeconds))
                ours = f;
        }
        const QString strSize = c.strContent == QLatin1String("fixture")
            ? QStringLiteral("mixed")
            : QStringLiteral("%1x%2").arg(c.size.width()).arg(c.size.height());
        QString strVerdict = QStringLiteral("-");
        if (!ours.bOk || (!strBaseline.isEmpty() && !base.bOk)) {
            strVerdict = QStringLiteral("FAILED RUN");
            bAllOk = false;
        } else if (!strBaseline.isEmpty()) {
            const bool bSame = SameFiles(strBaseGif, strOursGif) && ours.progress == base.progress;
            strVerdict = bSame ? QStringLiteral("identical") : QStringLiteral("DIFFERENT");
            bAllOk = bAllOk && bSame;
        }
        const long nBaseOwn = base.nPeakKb - base.nInputKb;
        const long nOursOwn = ours.nPeakKb - ours.nInputKb;
        QString strGoals;
        if (c.bTable && c.size == k1080 && bBaseline)
            strGoals
                = QStringLiteral("; peak < 1.5 GB %1, time <= 1.1x %2")
                      .arg(QString::fromLatin1(Verdict(Mb(ours.nPeakKb) < 1536)),
                          QString::fromLatin1(Verdict(ratio(ours.fSeconds, base.fSeconds) <= 1.1)));
        else if (c.bTable && bBaseline)
            strGoals = QStringLiteral("; time <= 1.1x %1")
                           .arg(QString::fromLatin1(
                               Verdict(ratio(ours.fSeconds, base.fSeconds) <= 1.1)));
        std::printf("%-9s %-8s %4g%% %-4s | %8.0f | %7.0f %6.0f %6.2f %6.1f | %7.0f %6.0f %6.2f "
                    "%6.1f | %5.2f %5.2f %5.2f %5.2f | %s%s%s\n",
            qPrintable(strSize), qPrintable(c.strContent), static_cast<double>(c.fRatio),
            qPrintable(c.strOptions), Mb(ours.nInputKb), Mb(base.nPeakKb), Mb(nBaseOwn),
            base.fSeconds, base.fCpu, Mb(ours.nPeakKb), Mb(nOursOwn), ours.fSeconds, ours.fCpu,
            ratio(ours.nPeakKb, base.nPeakKb), ratio(nOursOwn, nBaseOwn),
            ratio(ours.fSeconds, base.fSeconds), ratio(ours.fCpu, base.fCpu),
            qPrintable(strVerdict), qPrintable(strGoals),
            c.bTable ? "" : " (compared only, one run)");
        std::fflush(stdout);
        if (c.bTable && ours.bOk
            && QFile::rename(strOursGif, tmp.filePath(strTag + QStringLiteral("-open.gif"))))
            lstOpened.append(c);
        QFile::remove(strOursGif);
        QFile::remove(strBaseGif);
    }
    std::printf("MB: input = resident before Create (the frames); base, ours = peak resident "
                "during it, frames included; own = peak - input. s = wall time, cpu s = "
                "processor time of all threads; ratios ours / base\n");

    // Open GIF, on the GIFs Create wrote.
    std::printf(
        "\n== Open GIF: the GIFs of 512 frames Create wrote, the fastest of %d runs ==\n", nRuns);
    std::printf("%-9s %-7s %6s | %6s %6s | %6s %6s | %5s %5s | %s\n", "size", "content", "GIF",
        "base", "s", "ours", "s", "peak", "time", "frames");
    for (const Case& c : lstOpened) {
        const QString strGif = tmp.filePath(QStringLiteral("%1-%2-%3-%4-open.gif")
                                                .arg(c.strContent)
                                                .arg(c.size.width())
                                                .arg(static_cast<double>(c.fRatio))
                                                .arg(c.strOptions));
        OpenFigures ours, base;
        for (int k = 0; k < nRuns; ++k) {
            if (bBaseline) {
                const OpenFigures f = OpenChild(strBaseline, strGif, strFigures);
                if (!base.bOk || (f.bOk && f.fSeconds < base.fSeconds))
                    base = f;
            }
            const OpenFigures f = OpenChild(strOurs, strGif, strFigures);
            if (!ours.bOk || (f.bOk && f.fSeconds < ours.fSeconds))
                ours = f;
        }
        QString strVerdict = QStringLiteral("%1").arg(ours.nFrames);
        if (!ours.bOk || (bBaseline && !base.bOk)) {
            strVerdict = QStringLiteral("FAILED RUN");
            bAllOk = false;
        } else if (bBaseline) {
            const bool bSame = ours.hash == base.hash && ours.nFrames == base.nFrames;
            strVerdict += bSame ? QStringLiteral(", the same") : QStringLiteral(", DIFFERENT");
            bAllOk = bAllOk && bSame;
        }
        std::printf("%-9s %-7s %6.1f | %6.0f %6.2f | %6.0f %6.2f | %5.2f %5.2f | %s\n",
            qPrintable(sizeText(c.size)), qPrintable(c.strContent),
            Mb(static_cast<long>(QFileInfo(strGif).size() / 1024)), Mb(base.nPeakKb), base.fSeconds,
            Mb(ours.nPeakKb), ours.fSeconds, ratio(ours.nPeakKb, base.nPeakKb),
            ratio(ours.fSeconds, base.fSeconds), qPrintable(strVerdict));
        std::fflush(stdout);
        QFile::remove(strGif);
    }
    std::printf("GIF = its size; base, ours = peak resident of a process that opens it (Qt and "
                "the frames), s = the read's wall time; frames: read, and whether both trees' "
                "frames show the same pixels and delays; ratios ours / base\n");
    return bAllOk ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc > 1 && std::strcmp(argv[1], "--case") == 0) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return RunCase(argc, argv);
    }
    if (argc > 1 && std::strcmp(argv[1], "--record") == 0) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return RunRecord(argc, argv);
    }
    if (argc > 1 && std::strcmp(argv[1], "--open") == 0) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return RunOpen(argc, argv);
    }
    if (!StartRunner()) {
        std::fprintf(stderr, "bench_framememory: cannot start the launcher process\n");
        return 1;
    }
    QCoreApplication app(argc, argv);
    QStringList lstArgs = QCoreApplication::arguments().mid(1);
    QString strBaseline;
    int nRuns = 3;
    QString strCorpus;
    while (!lstArgs.isEmpty()) {
        const QString strArg = lstArgs.takeFirst();
        if (strArg == QLatin1String("--baseline") && !lstArgs.isEmpty())
            strBaseline = QFileInfo(lstArgs.takeFirst()).absoluteFilePath();
        else if (strArg == QLatin1String("--runs") && !lstArgs.isEmpty())
            nRuns = std::max(1, lstArgs.takeFirst().toInt());
        else
            strCorpus = strArg;
    }
    if (strCorpus.isEmpty()) {
        std::fprintf(stderr, "usage: bench_framememory CORPUS [--baseline OTHER] [--runs N]\n");
        return 2;
    }
    return RunBench(strCorpus, strBaseline, nRuns);
}
