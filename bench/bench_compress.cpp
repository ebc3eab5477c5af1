// bench_compress CORPUS [COLORS...]: compresses the GIFs users compress with tavrel-compress (the
// same code path as the preview's Compress menu) and with two peers, and prints time, peak
// memory, output size and PSNR against the input's composed frames, with the ratios against the
// goals: bytes at most 0.9x the smaller peer's with PSNR at most 0.5 dB below that peer's, time
// and memory no more than ffmpeg's, lossless at 256 colours when the input fits 256 colours.
// Below 256 colours a second row of ours runs with --finer-colors (the Compress menu's "Finer
// Colours"), with its own goals: PSNR at least ffmpeg's, bytes at most 1.1x ours without the
// option, time no more than ffmpeg's.
//
// Inputs: CORPUS/*/*.gif, for each CORPUS/*/frames.mkv the GIF our recording encoder makes of its
// frames (tavrel-encode --delay 10), and a 1280x720 recording of 60 frames drawn here (a shaded
// backdrop, windows with text, a blue mug and red text moving), encoded the same way. Colours:
// 256 128 64 32 16 unless given. Peers:
//   ffmpeg:      ffmpeg -i IN.gif -filter_complex "[0:v]split[a][b];
//                [a]palettegen=max_colors=N:stats_mode=full[p];
//                [b][p]paletteuse=dither=none:diff_mode=rectangle" OUT.gif
//   ImageMagick, one shared palette: the coalesced frames montaged into one picture,
//                +dither -colors N -unique-colors makes the palette; then
//                convert IN.gif -coalesce +dither -remap PALETTE -layers Optimize OUT.gif
//                (time is the sum of its steps, memory the largest step's).
// Each output is decoded with Qt's reader and compared screen by screen at the input frames'
// start times. The last column checks that compression changed nothing that is seen: "exact"
// when every screen equals the input's, "remap" when every input colour is shown as one output
// colour everywhere, "DIFFERS" otherwise.
//
// bench_compress --scaling [--runs N] [COLORS]: how the time of a run grows with the length of a
// recording. A moving pattern of 512 frames at 640x480 and at 1920x1080 is drawn here and encoded
// with tavrel-encode (--delay 4; kept in bench-data/ beside this program), and its first 64, 128,
// 256 and 512 frames are compressed to COLORS (256 unless given) colours by tavrel-compress and
// by ffmpeg (the palettegen + paletteuse line above). Each row gives the fastest of N runs
// (default 3) with its peak memory, our time per frame against the 64-frame row of that size
// (goal: at most 1.3x) and our time against ffmpeg's (goal: below 1x).
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "benchrun.h"

namespace {

// A GIF's screens in order, read one at a time, with the time each one starts showing.
class ScreenReader {
public:
    explicit ScreenReader(const QString& strPath)
        : reader(strPath)
    {
    }

    // Moves to the next screen; false at the end.
    bool Next()
    {
        QImage img = reader.read();
        if (img.isNull())
            return false;
        nStart = nEnd;
        nEnd = nStart + qMax(reader.nextImageDelay(), 0);
        image = img.convertToFormat(QImage::Format_ARGB32);
        return true;
    }

    QImageReader reader;
    QImage image;
    long nStart = 0;
    long nEnd = 0;
};

struct Comparison {
    double fPsnr = NAN;
    bool bExact = false;
    bool bRemap = false;
};

// Compares the output's screen shown at each input screen's start with that screen.
Comparison Compare(const QString& strInput, const QString& strOutput)
{
    ScreenReader in(strInput), out(strOutput);
    Comparison result;
    if (!out.Next())
        return result;
    bool bMore = true;
    double fSquares = 0, fSamples = 0;
    bool bExact = true, bRemap = true;
    QHash<QRgb, QRgb> mapping;
    QRgb lastFrom = 1, lastTo = 1; // no pixel is 1: alpha 0 pixels are made 0
    while (in.Next()) {
        while (bMore && out.nEnd <= in.nStart && out.nEnd > out.nStart)
            bMore = out.Next();
        if (!bMore || out.image.size() != in.image.size())
            return result;
        for (int y = 0; y < in.image.height(); ++y) {
            const QRgb* a = reinterpret_cast<const QRgb*>(in.image.constScanLine(y));
            const QRgb* b = reinterpret_cast<const QRgb*>(out.image.constScanLine(y));
            for (int x = 0; x < in.image.width(); ++x) {
                // Transparent pixels count as black whatever colour they carry.
                const QRgb pa = qAlpha(a[x]) ? a[x] : 0, pb = qAlpha(b[x]) ? b[x] : 0;
                // Runs of one colour are common: look the pair up only when it changes.
                if (bRemap && (pa != lastFrom || pb != lastTo)) {
                    const auto it = mapping.constFind(pa);
                    if (it == mapping.constEnd())
                        mapping.insert(pa, pb);
                    else if (*it != pb)
                        bRemap = false;
                    lastFrom = pa;
                    lastTo = pb;
                }
                if (pa == pb)
                    continue;
                bExact = false;
                const double dr = qRed(pa) - qRed(pb);
                const double dg = qGreen(pa) - qGreen(pb);
                const double db = qBlue(pa) - qBlue(pb);
                fSquares += dr * dr + dg * dg + db * db;
            }
        }
        fSamples += 3.0 * in.image.width() * in.image.height();
    }
    result.fPsnr = fSquares == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 * fSamples / fSquares);
    result.bExact = bExact;
    result.bRemap = bRemap;
    return result;
}

// Number of distinct colours of the input's screens, up to 257.
int ScreenColors(const QString& strPath)
{
    ScreenReader in(strPath);
    QSet<QRgb> colors;
    while (in.Next() && colors.size() <= 256)
        for (int y = 0; y < in.image.height() && colors.size() <= 256; ++y) {
            const QRgb* a = reinterpret_cast<const QRgb*>(in.image.constScanLine(y));
            for (int x = 0; x < in.image.width(); ++x)
                colors.insert(qAlpha(a[x]) ? a[x] : 0);
        }
    return int(colors.size());
}

struct Row {
    QString strTool;
    RunResult run;
    qint64 nBytes = 0;
    Comparison cmp;
};

void AddRun(RunResult& total, const RunResult& step)
{
    total.bOk = (total.fSeconds == 0 || total.bOk) && step.bOk;
    total.fSeconds += step.fSeconds;
    total.nPeakKB = qMax(total.nPeakKB, step.nPeakKB);
}

// ImageMagick with one palette built over every coalesced frame.
RunResult RunMagick(const QString& strIn, int nColors, const QString& strOut, QTemporaryDir& tmp)
{
    const QString strCoalesced = tmp.filePath(QStringLiteral("coalesced.miff"));
    const QString strSheet = tmp.filePath(QStringLiteral("sheet.miff"));
    const QString strPalette = tmp.filePath(QStringLiteral("palette.png"));
    RunResult total;
    AddRun(total,
        Run({ QStringLiteral("/usr/bin/convert"), strIn, QStringLiteral("-coalesce"),
            strCoalesced }));
    AddRun(total,
        Run({ QStringLiteral("/usr/bin/montage"), strCoalesced, QStringLiteral("-geometry"),
            QStringLiteral("+0+0"), QStringLiteral("-background"), QStringLiteral("none"),
            strSheet }));
    AddRun(total,
        Run({ QStringLiteral("/usr/bin/convert"), strSheet, QStringLiteral("+dither"),
            QStringLiteral("-colors"), QString::number(nColors), QStringLiteral("-unique-colors"),
            strPalette }));
    AddRun(total,
        Run({ QStringLiteral("/usr/bin/convert"), strIn, QStringLiteral("-coalesce"),
            QStringLiteral("+dither"), QStringLiteral("-remap"), strPalette,
            QStringLiteral("-layers"), QStringLiteral("Optimize"), strOut }));
    QFile::remove(strCoalesced);
    QFile::remove(strSheet);
    return total;
}

RunResult RunFfmpeg(const QString& strIn, int nColors, const QString& strOut)
{
    return Run({ QStringLiteral("ffmpeg"), QStringLiteral("-v"), QStringLiteral("error"),
        QStringLiteral("-y"), QStringLiteral("-i"), strIn, QStringLiteral("-filter_complex"),
        QStringLiteral("[0:v]split[a][b];[a]palettegen=max_colors=%1:stats_mode=full[p];"
                       "[b][p]paletteuse=dither=none:diff_mode=rectangle")
            .arg(nColors),
        strOut });
}

const char* SeenText(const Comparison& cmp)
{
    return cmp.bExact ? "exact" : cmp.bRemap ? "remap" : "DIFFERS";
}

void PrintRow(const QString& strInput, int nColors, const Row& row)
{
    std::printf("%-28s %3d  %-12s %7.2f s %7.1f MB %9.1f KB %7.2f dB  %s%s\n", qPrintable(strInput),
        nColors, qPrintable(row.strTool), row.run.fSeconds, row.run.nPeakKB / 1024.0,
        row.nBytes / 1024.0, row.cmp.fPsnr, SeenText(row.cmp),
        row.run.bOk ? "" : "  (reported an error)");
}

// The finer row against its goals: PSNR at least ffmpeg's, bytes at most 1.1x ours without the
// option, time no more than ffmpeg's.
void PrintFinerGoals(
    const QString& strName, int nColors, const Row& finer, const Row& ours, const Row& ffmpeg)
{
    const double fPsnr = std::isinf(finer.cmp.fPsnr) && std::isinf(ffmpeg.cmp.fPsnr)
        ? 0
        : finer.cmp.fPsnr - ffmpeg.cmp.fPsnr;
    const double fSize = double(finer.nBytes) / double(ours.nBytes);
    const double fTime = finer.run.fSeconds / ffmpeg.run.fSeconds;
    std::printf(
        "%-28s %3d  finer vs ffmpeg PSNR %+.2f dB%s  time %.2fx%s  | vs ours size %.2fx%s\n",
        qPrintable(strName), nColors, fPsnr, fPsnr >= 0 ? "" : " (goal 0 missed)", fTime,
        fTime <= 1 ? "" : " (missed)", fSize, fSize <= 1.1 ? "" : " (goal 1.1x missed)");
}

void BenchInput(const QString& strCompressor, const QString& strName, const QString& strIn,
    const QList<int>& lstColors, QTemporaryDir& tmp)
{
    const int nInputColors = ScreenColors(strIn);
    std::printf("%s: %lld KB, %s colours on screen\n", qPrintable(strName),
        static_cast<long long>(QFileInfo(strIn).size() / 1024),
        nInputColors > 256 ? "more than 256" : qPrintable(QString::number(nInputColors)));
    for (int nColors : lstColors) {
        const bool bFiner = nColors < 256;
        std::vector<Row> vecRows(bFiner ? 4 : 3);
        const QString strOurs = tmp.filePath(QStringLiteral("ours.gif"));
        const QString strFfmpeg = tmp.filePath(QStringLiteral("ffmpeg.gif"));
        const QString strMagick = tmp.filePath(QStringLiteral("magick.gif"));
        const QString strFiner = tmp.filePath(QStringLiteral("finer.gif"));
        vecRows[0].strTool = QStringLiteral("tavrel");
        vecRows[0].run = Run({ strCompressor, QString::number(nColors), strIn, strOurs });
        vecRows[1].strTool = QStringLiteral("ffmpeg");
        vecRows[1].run = RunFfmpeg(strIn, nColors, strFfmpeg);
        vecRows[2].strTool = QStringLiteral("imagemagick");
        vecRows[2].run = RunMagick(strIn, nColors, strMagick, tmp);
        QStringList lstOutputs { strOurs, strFfmpeg, strMagick };
        if (bFiner) {
            vecRows[3].strTool = QStringLiteral("tavrel finer");
            vecRows[3].run = Run({ strCompressor, QStringLiteral("--finer-colors"),
                QString::number(nColors), strIn, strFiner });
            lstOutputs.append(strFiner);
        }
        for (size_t k = 0; k < vecRows.size(); ++k) {
            vecRows[k].nBytes = QFileInfo(lstOutputs[int(k)]).size();
            vecRows[k].cmp = Compare(strIn, lstOutputs[int(k)]);
            PrintRow(strName, nColors, vecRows[k]);
            QFile::remove(lstOutputs[int(k)]);
        }

        const Row& ours = vecRows[0];
        const Row& ffmpeg = vecRows[1];
        const Row& smaller = vecRows[1].nBytes <= vecRows[2].nBytes ? vecRows[1] : vecRows[2];
        const double fSize = double(ours.nBytes) / double(smaller.nBytes);
        const double fPsnr = std::isinf(ours.cmp.fPsnr) && std::isinf(smaller.cmp.fPsnr)
            ? 0
            : ours.cmp.fPsnr - smaller.cmp.fPsnr;
        const double fTime = ours.run.fSeconds / ffmpeg.run.fSeconds;
        const double fMemory = double(ours.run.nPeakKB) / double(ffmpeg.run.nPeakKB);
        const bool bLosslessDue = nColors == 256 && nInputColors <= 256;
        std::printf("%-28s %3d  vs %-10s size %.2fx%s  PSNR %+.2f dB%s  | vs ffmpeg time %.2fx%s  "
                    "memory %.2fx%s%s\n",
            qPrintable(strName), nColors, qPrintable(smaller.strTool), fSize,
            fSize <= 0.9 ? "" : " (goal 0.9x missed)", fPsnr,
            fPsnr >= -0.5 ? "" : " (goal -0.5 missed)", fTime, fTime <= 1 ? "" : " (missed)",
            fMemory, fMemory <= 1 ? "" : " (missed)",
            bLosslessDue ? (ours.cmp.bExact ? "  | lossless" : "  | NOT LOSSLESS") : "");
        if (bFiner)
            PrintFinerGoals(strName, nColors, vecRows[3], ours, ffmpeg);
        std::printf("\n");
        std::fflush(stdout);
    }
}

// The generated recording: 60 frames of 1280x720 as PNG files in strDir. A shaded backdrop with
// a fine grain (like a photograph, and like the dithered colours of a real recording), a window
// whose text scrolls, a shaded blue mug and a red title crossing the screen: the colours that a
// palette keeping only the most distinct ones loses. Returns false when a frame cannot be saved.
bool DrawRecording(const QString& strDir)
{
    const int w = 1280, h = 720;
    QImage backdrop(w, h, QImage::Format_RGB32);
    {
        QPainter p(&backdrop);
        QLinearGradient sky(0, 0, 0, h);
        sky.setColorAt(0, QColor(40, 90, 160));
        sky.setColorAt(0.6, QColor(230, 170, 110));
        sky.setColorAt(1, QColor(60, 110, 50));
        p.fillRect(backdrop.rect(), sky);
        QRadialGradient sun(QPointF(980, 200), 260);
        sun.setColorAt(0, QColor(255, 240, 200, 230));
        sun.setColorAt(1, QColor(255, 200, 120, 0));
        p.fillRect(backdrop.rect(), sun);
    }
    uint32_t nSeed = 12345;
    for (int y = 0; y < h; ++y) {
        QRgb* pRow = reinterpret_cast<QRgb*>(backdrop.scanLine(y));
        for (int x = 0; x < w; ++x) {
            nSeed = nSeed * 1664525u + 1013904223u;
            const int d = int(nSeed >> 29) - 4;
            pRow[x] = qRgb(qBound(0, qRed(pRow[x]) + d, 255), qBound(0, qGreen(pRow[x]) + d, 255),
                qBound(0, qBlue(pRow[x]) + d, 255));
        }
    }
    QFont font(QStringLiteral("WenQuanYi Micro Hei"));
    for (int f = 0; f < 60; ++f) {
        QImage frame = backdrop;
        QPainter p(&frame);
        p.setRenderHint(QPainter::Antialiasing);
        // A window with a title bar and lines of text scrolling one line every third frame.
        const QRect rcWindow(80, 80, 560, 400);
        p.fillRect(rcWindow.adjusted(6, 6, 6, 6), QColor(0, 0, 0, 90));
        p.fillRect(rcWindow, QColor(246, 246, 242));
        QLinearGradient title(rcWindow.topLeft(), rcWindow.topRight());
        title.setColorAt(0, QColor(30, 80, 170));
        title.setColorAt(1, QColor(120, 170, 230));
        p.fillRect(QRect(rcWindow.topLeft(), QSize(rcWindow.width(), 28)), title);
        font.setPixelSize(15);
        p.setFont(font);
        p.setClipRect(rcWindow.adjusted(8, 34, -8, -8));
        for (int i = 0; i < 20; ++i) {
            const int nLine = i + f / 3;
            p.setPen(nLine % 7 == 0 ? QColor(20, 120, 40) : QColor(30, 30, 30));
            p.drawText(rcWindow.left() + 12, rcWindow.top() + 52 + 18 * i,
                QStringLiteral("%1  compress the recording to %2 colours, frame %3")
                    .arg(nLine, 3)
                    .arg(16 << (nLine % 5))
                    .arg(nLine * 7 % 101));
        }
        p.setClipping(false);
        // A shaded blue mug crossing the lower half.
        const QRectF rcMug(700 + 6 * f, 420, 150, 190);
        QLinearGradient glaze(rcMug.topLeft(), rcMug.topRight());
        glaze.setColorAt(0, QColor(20, 40, 120));
        glaze.setColorAt(0.35, QColor(70, 120, 230));
        glaze.setColorAt(1, QColor(15, 30, 90));
        p.setPen(QPen(QColor(10, 20, 70), 14));
        p.drawArc(QRectF(rcMug.right() - 30, rcMug.top() + 40, 80, 90), -90 * 16, 180 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(glaze);
        p.drawRoundedRect(rcMug, 18, 18);
        // A red title moving up and across.
        font.setPixelSize(64);
        font.setBold(true);
        p.setFont(font);
        p.setPen(QColor(210, 30, 40));
        p.drawText(QPointF(660 - 4 * f, 140 + 2 * f), QStringLiteral("Tavrel 1280x720"));
        font.setBold(false);
        p.end();
        if (!frame.save(
                QStringLiteral("%1/%2.png").arg(strDir).arg(f + 1, 4, 10, QLatin1Char('0'))))
            return false;
    }
    return true;
}

/* ---- scaling with the recording's length ------------------------------------------------- */

// Frame f of the moving pattern: a diagonal gradient (which the encoder's error diffusion turns
// into noise that changes wherever something moves over it), rows of bars of changing length like
// lines of text, and a disc and a box that travel across the screen.
QImage PatternFrame(int w, int h, int f)
{
    QImage img(w, h, QImage::Format_RGB32);
    QPainter p(&img);
    QLinearGradient gradient(0, 0, w, h);
    gradient.setColorAt(0, QColor(30, 60, 120));
    gradient.setColorAt(1, QColor(200, 210, 230));
    p.fillRect(img.rect(), gradient);
    for (int line = 0; line < h / 24; ++line)
        p.fillRect(
            w / 20, 40 + line * 22, w / 8 + (line * 97 + f * 7) % (w / 3), 10, QColor(40, 40, 40));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(230, 120, 60));
    p.drawEllipse((f * 11) % (w - w / 3), (f * 5) % (h - h / 3), w / 3, h / 3);
    p.fillRect((w - 200 - f * 3 % w + w) % w, h / 2, 200, 150, QColor(20, 160, 90));
    p.end();
    return img;
}

// Draws nFrames frames of w x h into strDir as 0000.png, ... on every core; their paths in order.
QStringList DrawPattern(int w, int h, int nFrames, const QString& strDir)
{
    QStringList lstFiles;
    for (int f = 0; f < nFrames; ++f)
        lstFiles << strDir + QStringLiteral("/%1.png").arg(f, 4, 10, QLatin1Char('0'));
    std::atomic<int> next { 0 };
    std::atomic<bool> bOk { true };
    std::vector<std::thread> vecThreads;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
        vecThreads.emplace_back([&] {
            for (int f; (f = next++) < nFrames;)
                // Light compression: the files are read once and thrown away.
                if (!PatternFrame(w, h, f).save(lstFiles[f], "PNG", 80))
                    bOk = false;
        });
    for (std::thread& thread : vecThreads)
        thread.join();
    return bOk ? lstFiles : QStringList();
}

// The GIF tavrel-encode makes of the pattern's first nFrames frames of w x h, made once and kept in
// strDataDir; the frames are drawn into frames the first time one is needed. Empty on failure.
QString ScalingInput(const QString& strEncoder, QStringList& lstFrames, const QTemporaryDir& frames,
    QSize size, int nFrames, int nAllFrames, const QString& strDataDir)
{
    const QString strGif = strDataDir
        + QStringLiteral("/scaling-%1x%2-%3.gif").arg(size.width()).arg(size.height()).arg(nFrames);
    if (QFileInfo::exists(strGif))
        return strGif;
    if (lstFrames.isEmpty()) {
        std::printf("drawing %dx%d frames and encoding them ...\n", size.width(), size.height());
        std::fflush(stdout);
        lstFrames = DrawPattern(size.width(), size.height(), nAllFrames, frames.path());
        if (lstFrames.isEmpty())
            return QString();
    }
    const QStringList lstArgs { strEncoder, QStringLiteral("--delay"), QStringLiteral("4"),
        QStringLiteral("-o"), strGif };
    return Run(lstArgs + lstFrames.mid(0, nFrames)).bOk ? strGif : QString();
}

// The fastest of nRuns runs (the machine may be busy with other work), with that run's memory.
template <typename Fn> RunResult Fastest(int nRuns, Fn fnRun)
{
    RunResult best;
    for (int r = 0; r < nRuns; ++r) {
        const RunResult run = fnRun();
        if (!run.bOk)
            return run;
        if (r == 0 || run.fSeconds < best.fSeconds)
            best = run;
    }
    return best;
}

int BenchScaling(const QString& strCompressor, const QString& strEncoder, int nColors, int nRuns)
{
    const QString strDataDir
        = QCoreApplication::applicationDirPath() + QStringLiteral("/bench-data");
    QDir().mkpath(strDataDir);
    QTemporaryDir tmp;
    const QString strOurs = tmp.filePath(QStringLiteral("ours.gif"));
    const QString strFfmpeg = tmp.filePath(QStringLiteral("ffmpeg.gif"));
    const QList<int> lstCounts { 64, 128, 256, 512 };
    std::printf("%d hardware threads, %d colours, fastest of %d runs\n\n",
        int(std::thread::hardware_concurrency()), nColors, nRuns);
    std::printf("%-9s %6s %8s | %7s %8s %8s %6s | %8s %9s | %9s\n", "size", "frames", "input MB",
        "ours s", "ours MB", "ms/frame", "vs 64", "ffmpeg s", "ffmpeg MB", "vs ffmpeg");
    bool bAllMet = true;
    for (const QSize size : { QSize(640, 480), QSize(1920, 1080) }) {
        QStringList lstFrames;
        QTemporaryDir frames;
        double fPerFrame64 = 0;
        for (int nFrames : lstCounts) {
            const QString strIn = ScalingInput(
                strEncoder, lstFrames, frames, size, nFrames, lstCounts.back(), strDataDir);
            if (strIn.isEmpty()) {
                std::fprintf(stderr, "bench_compress: cannot make the %dx%d input\n", size.width(),
                    size.height());
                return 1;
            }
            const RunResult ours = Fastest(nRuns, [&] {
                return Run({ strCompressor, QString::number(nColors), strIn, strOurs });
            });
            const RunResult ffmpeg
                = Fastest(nRuns, [&] { return RunFfmpeg(strIn, nColors, strFfmpeg); });
            const double fPerFrame = ours.fSeconds * 1000 / nFrames;
            if (nFrames == lstCounts.front())
                fPerFrame64 = fPerFrame;
            const double fScale = fPerFrame / fPerFrame64;
            const double fVsFfmpeg = ours.fSeconds / ffmpeg.fSeconds;
            const bool bRan = ours.bOk && ffmpeg.bOk;
            const bool bMet = bRan && fScale <= 1.3 && fVsFfmpeg < 1;
            bAllMet = bAllMet && bMet;
            std::printf("%4dx%-4d %6d %8.1f | %7.2f %8.1f %8.1f %5.2fx | %8.2f %9.1f | %8.2fx%s\n",
                size.width(), size.height(), nFrames, QFileInfo(strIn).size() / 1048576.0,
                ours.fSeconds, ours.nPeakKB / 1024.0, fPerFrame, fScale, ffmpeg.fSeconds,
                ffmpeg.nPeakKB / 1024.0, fVsFfmpeg,
                !bRan      ? "  (a run failed)"
                    : bMet ? ""
                           : "  (goal missed)");
            std::fflush(stdout);
            QFile::remove(strOurs);
            QFile::remove(strFfmpeg);
        }
    }
    std::printf("\n%s\n", bAllMet ? "every goal met" : "some goal missed");
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    // Before anything is loaded: the children's peak memory is then their own.
    if (!StartRunner()) {
        std::fprintf(stderr, "bench_compress: cannot start the launcher process\n");
        return 1;
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList lstArgs = QCoreApplication::arguments();
    if (lstArgs.size() < 2) {
        std::fprintf(stderr,
            "usage: bench_compress CORPUS [COLORS...]\n"
            "       bench_compress --scaling [--runs N] [COLORS]\n");
        return 2;
    }
    QList<int> lstColors;
    for (int i = 2; i < lstArgs.size(); ++i)
        lstColors.append(lstArgs[i].toInt());
    if (lstColors.isEmpty())
        lstColors = { 256, 128, 64, 32, 16 };

    const QString strBin = QCoreApplication::applicationDirPath();
    const QString strCompressor = strBin + QStringLiteral("/tavrel-compress");
    const QString strEncoder = strBin + QStringLiteral("/tavrel-encode");
    for (const QString& strTool : { strCompressor, strEncoder })
        if (!QFileInfo(strTool).isExecutable()) {
            std::fprintf(stderr, "bench_compress: %s is missing\n", qPrintable(strTool));
            return 1;
        }
    if (lstArgs[1] == QLatin1String("--scaling")) {
        QStringList lstRest = lstArgs.mid(2);
        int nRuns = 3;
        const int nRunsAt = int(lstRest.indexOf(QStringLiteral("--runs")));
        if (nRunsAt >= 0 && nRunsAt + 1 < lstRest.size()) {
            nRuns = std::max(1, lstRest[nRunsAt + 1].toInt());
            lstRest.remove(nRunsAt, 2);
        }
        const int nColors = lstRest.isEmpty() ? 256 : lstRest[0].toInt();
        return BenchScaling(strCompressor, strEncoder, nColors, nRuns);
    }
    std::printf("%d hardware threads\n\n", int(std::thread::hardware_concurrency()));

    QTemporaryDir tmp;
    const QDir corpus(lstArgs[1]);
    for (const QString& strDir : corpus.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QDir dir(corpus.filePath(strDir));
        for (const QString& strGif :
            dir.entryList({ QStringLiteral("*.gif") }, QDir::Files, QDir::Name))
            BenchInput(strCompressor, strDir + QLatin1Char('/') + strGif, dir.filePath(strGif),
                lstColors, tmp);

        if (!dir.exists(QStringLiteral("frames.mkv")))
            continue;
        // The file users compress: what our recording encoder made of the same frames.
        const QString strFrames = tmp.filePath(QStringLiteral("frames-") + strDir);
        QDir().mkpath(strFrames);
        const bool bExtracted
            = ExtractFrames(dir.filePath(QStringLiteral("frames.mkv")), strFrames);
        const QString strEncoded = tmp.filePath(strDir + QStringLiteral("-encoded.gif"));
        const RunResult encode = Run({ strEncoder, QStringLiteral("--delay"), QStringLiteral("10"),
            QStringLiteral("-o"), strEncoded, strFrames });
        QDir(strFrames).removeRecursively();
        if (!bExtracted || !encode.bOk) {
            std::fprintf(
                stderr, "bench_compress: cannot encode the frames of %s\n", qPrintable(strDir));
            continue;
        }
        BenchInput(
            strCompressor, strDir + QStringLiteral(" (tavrel-encode)"), strEncoded, lstColors, tmp);
    }

    const QString strDrawn = tmp.filePath(QStringLiteral("frames-generated"));
    QDir().mkpath(strDrawn);
    const QString strGenerated = tmp.filePath(QStringLiteral("generated.gif"));
    const bool bDrawn = DrawRecording(strDrawn);
    const RunResult encode = bDrawn
        ? Run({ strEncoder, QStringLiteral("--delay"), QStringLiteral("10"), QStringLiteral("-o"),
            strGenerated, strDrawn })
        : RunResult();
    QDir(strDrawn).removeRecursively();
    if (!encode.bOk) {
        std::fprintf(stderr, "bench_compress: cannot draw and encode the generated recording\n");
        return 1;
    }
    BenchInput(strCompressor, QStringLiteral("generated 1280x720 (tavrel-encode)"), strGenerated,
        lstColors, tmp);
    return 0;
}
