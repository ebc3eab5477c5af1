// bench_compress CORPUS [COLORS...]: compresses the GIFs users compress with tavrel-compress (the
// same code path as the preview's Compress menu) and with two peers, and prints time, peak
// memory, output size and PSNR against the input's composed frames, with the ratios against the
// goals: bytes at most 0.9x the smaller peer's with PSNR at most 0.5 dB below that peer's, time
// and memory no more than ffmpeg's, lossless at 256 colours when the input fits 256 colours.
//
// Inputs: CORPUS/*/*.gif, and for each CORPUS/*/frames.mkv the GIF our recording encoder makes
// of its frames (tavrel-encode --delay 10). Colours: 256 128 64 32 16 unless given. Peers:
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

void BenchInput(const QString& strCompressor, const QString& strName, const QString& strIn,
    const QList<int>& lstColors, QTemporaryDir& tmp)
{
    const int nInputColors = ScreenColors(strIn);
    std::printf("%s: %lld KB, %s colours on screen\n", qPrintable(strName),
        static_cast<long long>(QFileInfo(strIn).size() / 1024),
        nInputColors > 256 ? "more than 256" : qPrintable(QString::number(nInputColors)));
    for (int nColors : lstColors) {
        std::vector<Row> vecRows(3);
        const QString strOurs = tmp.filePath(QStringLiteral("ours.gif"));
        const QString strFfmpeg = tmp.filePath(QStringLiteral("ffmpeg.gif"));
        const QString strMagick = tmp.filePath(QStringLiteral("magick.gif"));
        vecRows[0].strTool = QStringLiteral("tavrel");
        vecRows[0].run = Run({ strCompressor, QString::number(nColors), strIn, strOurs });
        vecRows[1].strTool = QStringLiteral("ffmpeg");
        vecRows[1].run = RunFfmpeg(strIn, nColors, strFfmpeg);
        vecRows[2].strTool = QStringLiteral("imagemagick");
        vecRows[2].run = RunMagick(strIn, nColors, strMagick, tmp);
        const QStringList lstOutputs { strOurs, strFfmpeg, strMagick };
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
                    "memory %.2fx%s%s\n\n",
            qPrintable(strName), nColors, qPrintable(smaller.strTool), fSize,
            fSize <= 0.9 ? "" : " (goal 0.9x missed)", fPsnr,
            fPsnr >= -0.5 ? "" : " (goal -0.5 missed)", fTime, fTime <= 1 ? "" : " (missed)",
            fMemory, fMemory <= 1 ? "" : " (missed)",
            bLosslessDue ? (ours.cmp.bExact ? "  | lossless" : "  | NOT LOSSLESS") : "");
        std::fflush(stdout);
    }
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
    return 0;
}
