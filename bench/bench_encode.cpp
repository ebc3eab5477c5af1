// bench_encode CORPUS [SEQUENCE...]: times the recording encoder (through tavrel-encode, the same
// code path as the application) against ImageMagick and ffmpeg at 100% and 50%, and prints time,
// peak memory, output size and PSNR against the source frames for each. The sequences (all by
// default):
//   terminal  CORPUS/terminal/frames.mkv: 640x480, a terminal (few flat colours)
//   desktop   CORPUS/desktop/frames.mkv: 800x600, windows moving over a photographic wallpaper
//   photo     1280x720, made here: a clean strip of the desktop's wallpaper enlarged to 1280x2560
//             and panned downwards 18 rows a frame, with a little temporal grain as a camera adds
//   video     1280x720, made here: ffmpeg's mandelbrot source zooming in (smooth gradients of
//             many hues that change every frame)
// All are 100 frames at 10 frames/s, extracted losslessly to PNG files first.
//
// Every tool runs as a child process on the same PNG frames, timed from start to exit (tavrel and
// ffmpeg: the fastest of three runs), its peak resident memory taken from wait4. The peers get one
// shared 256-colour palette and Floyd-Steinberg error diffusion, as the encoder does:
//   ImageMagick: convert -delay 10 FRAMES... [-scale 50%] -dither FloydSteinberg -colors 256
//                +remap -loop 0 OUT.gif    (+remap: one colour map for the whole sequence)
//   ffmpeg:      ffmpeg -framerate 10 -i %04d.png -filter_complex
//                "[0:v][scale=iw/2:ih/2:flags=area,]split[a][b];
//                 [a]palettegen=max_colors=256:stats_mode=full[p];
//                 [b][p]paletteuse=dither=floyd_steinberg" -loop 0 OUT.gif
// PSNR is over all channels of all frames, each GIF decoded with Qt's reader (which composes
// frames as a viewer shows them); at 50% the reference is the 2x2 mean of the source.
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "benchrun.h"

namespace {

// The fastest of nRuns runs: on a shared machine a single run measures the load as much as the
// program.
RunResult BestOf(int nRuns, const QStringList& lstArgs)
{
    RunResult best = Run(lstArgs);
    for (int k = 1; k < nRuns && best.bOk; ++k) {
        const RunResult run = Run(lstArgs);
        if (!run.bOk)
            return run;
        if (run.fSeconds < best.fSeconds)
            best = run;
    }
    return best;
}

// The 2x2 mean of a picture with even sides, rounded.
QImage HalfSize(const QImage& img)
{
    QImage half(img.width() / 2, img.height() / 2, QImage::Format_RGB32);
    for (int y = 0; y < half.height(); ++y) {
        for (int x = 0; x < half.width(); ++x) {
            int r = 0, g = 0, b = 0;
            for (int k = 0; k < 4; ++k) {
                const QRgb c = img.pixel(2 * x + (k & 1), 2 * y + (k >> 1));
                r += qRed(c), g += qGreen(c), b += qBlue(c);
            }
            half.setPixel(x, y, qRgb((r + 2) / 4, (g + 2) / 4, (b + 2) / 4));
        }
    }
    return half;
}

// PSNR in dB of the GIF's frames against the reference frames; NaN when the frame count or a
// size differs.
double Psnr(const QString& strGif, const std::vector<QImage>& vecRef)
{
    QImageReader reader(strGif);
    double fSquares = 0;
    double fSamples = 0;
    size_t i = 0;
    for (QImage img = reader.read(); !img.isNull(); img = reader.read(), ++i) {
        if (i >= vecRef.size())
            return NAN;
        img = img.convertToFormat(QImage::Format_RGB32);
        const QImage& ref = vecRef[i];
        if (img.size() != ref.size())
            return NAN;
        for (int y = 0; y < img.height(); ++y) {
            const QRgb* a = reinterpret_cast<const QRgb*>(img.constScanLine(y));
            const QRgb* b = reinterpret_cast<const QRgb*>(ref.constScanLine(y));
            for (int x = 0; x < img.width(); ++x) {
                const double dr = qRed(a[x]) - qRed(b[x]);
                const double dg = qGreen(a[x]) - qGreen(b[x]);
                const double db = qBlue(a[x]) - qBlue(b[x]);
                fSquares += dr * dr + dg * dg + db * db;
            }
        }
        fSamples += 3.0 * img.width() * img.height();
    }
    if (i != vecRef.size())
        return NAN;
    return fSquares == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / (fSquares / fSamples));
}

struct Row {
    QString strTool;
    RunResult run;
    qint64 nBytes = 0;
    double fPsnr = NAN;
};

void PrintRow(const QString& strSequence, int nScale, const Row& row)
{
    std::printf("%-9s %4d%%  %-12s %8.2f s %8.1f MB %10.1f KB %8.2f dB%s\n",
        qPrintable(strSequence), nScale, qPrintable(row.strTool), row.run.fSeconds,
        row.run.nPeakKB / 1024.0, row.nBytes / 1024.0, row.fPsnr, row.run.bOk ? "" : "   (failed)");
}

// Runs of tavrel and ffmpeg per figure, the fastest kept (ImageMagick, slower by far, runs once).
constexpr int kRuns = 3;

// The ffmpeg arguments that read or make a sequence's frames (the output pattern follows them).
QStringList SourceArgs(const QString& strCorpus, const QString& strSequence)
{
    if (strSequence == QLatin1String("photo"))
        return { QStringLiteral("-i"), strCorpus + QStringLiteral("/desktop/frames.mkv"),
            QStringLiteral("-vf"),
            QStringLiteral("select=eq(n\\,0),crop=300:600:290:0,scale=1280:2560:flags=bicubic,"
                           "loop=loop=99:size=1:start=0,crop=1280:720:x=0:y=n*18,"
                           "noise=alls=4:allf=t"),
            QStringLiteral("-frames:v"), QStringLiteral("100") };
    if (strSequence == QLatin1String("video"))
        return { QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("mandelbrot=size=1280x720:rate=10:maxiter=500"),
            QStringLiteral("-frames:v"), QStringLiteral("100") };
    return { QStringLiteral("-i"),
        strCorpus + QLatin1Char('/') + strSequence + QStringLiteral("/frames.mkv") };
}

bool BenchSequence(const QString& strEncoder, const QString& strCorpus, const QString& strSequence)
{
    QTemporaryDir tmp;
    const QString strFrames = tmp.filePath(QStringLiteral("frames"));
    QDir().mkpath(strFrames);
    const RunResult extract = Run(
        QStringList { QStringLiteral("ffmpeg"), QStringLiteral("-v"), QStringLiteral("error") }
        + SourceArgs(strCorpus, strSequence)
        + QStringList { QStringLiteral("-pix_fmt"), QStringLiteral("rgb24"),
            QStringLiteral("-start_number"), QStringLiteral("1"),
            strFrames + QStringLiteral("/%04d.png") });
    QStringList lstFrames;
    for (const QString& strName :
        QDir(strFrames).entryList({ QStringLiteral("*.png") }, QDir::Files, QDir::Name))
        lstFrames.append(strFrames + QLatin1Char('/') + strName);
    if (!extract.bOk || lstFrames.isEmpty()) {
        std::fprintf(
            stderr, "bench_encode: cannot extract the frames of %s\n", qPrintable(strSequence));
        return false;
    }
    std::vector<QImage> vecFull, vecHalf;
    for (const QString& strFrame : lstFrames) {
        vecFull.push_back(QImage(strFrame).convertToFormat(QImage::Format_RGB32));
        vecHalf.push_back(HalfSize(vecFull.back()));
    }
    std::printf("%s: %lld frames of %dx%d\n", qPrintable(strSequence),
        static_cast<long long>(lstFrames.size()), vecFull[0].width(), vecFull[0].height());

    for (int nScale : { 100, 50 }) {
        const QString strTag = QString::number(nScale);
        std::vector<Row> vecRows(3);
        vecRows[0].strTool = QStringLiteral("tavrel");
        const QString strOurs = tmp.filePath(QStringLiteral("ours-%1.gif").arg(strTag));
        vecRows[0].run = BestOf(kRuns,
            { strEncoder, QStringLiteral("--delay"), QStringLiteral("10"),
                QStringLiteral("--scale"), strTag, QStringLiteral("-o"), strOurs, strFrames });

        vecRows[1].strTool = QStringLiteral("imagemagick");
        const QString strMagick = tmp.filePath(QStringLiteral("magick-%1.gif").arg(strTag));
        QStringList lstConvert { QStringLiteral("convert"), QStringLiteral("-delay"),
            QStringLiteral("10") };
        lstConvert += lstFrames;
        if (nScale != 100)
            lstConvert << QStringLiteral("-scale") << QStringLiteral("%1%").arg(nScale);
        lstConvert << QStringLiteral("-dither") << QStringLiteral("FloydSteinberg")
                   << QStringLiteral("-colors") << QStringLiteral("256") << QStringLiteral("+remap")
                   << QStringLiteral("-loop") << QStringLiteral("0") << strMagick;
        vecRows[1].run = Run(lstConvert);

        vecRows[2].strTool = QStringLiteral("ffmpeg");
        const QString strFfmpeg = tmp.filePath(QStringLiteral("ffmpeg-%1.gif").arg(strTag));
        const QString strScale
            = nScale == 100 ? QString() : QStringLiteral("scale=iw/2:ih/2:flags=area,");
        vecRows[2].run = BestOf(kRuns,
            { QStringLiteral("ffmpeg"), QStringLiteral("-v"), QStringLiteral("error"),
                QStringLiteral("-y"), QStringLiteral("-framerate"), QStringLiteral("10"),
                QStringLiteral("-start_number"), QStringLiteral("1"), QStringLiteral("-i"),
                strFrames + QStringLiteral("/%04d.png"), QStringLiteral("-filter_complex"),
                QStringLiteral("[0:v]%1split[a][b];[a]palettegen=max_colors=256:stats_mode=full[p];"
                               "[b][p]paletteuse=dither=floyd_steinberg")
                    .arg(strScale),
                QStringLiteral("-loop"), QStringLiteral("0"), strFfmpeg });

        const QStringList lstOutputs { strOurs, strMagick, strFfmpeg };
        for (size_t k = 0; k < vecRows.size(); ++k) {
            vecRows[k].nBytes = QFileInfo(lstOutputs[static_cast<int>(k)]).size();
            vecRows[k].fPsnr
                = Psnr(lstOutputs[static_cast<int>(k)], nScale == 100 ? vecFull : vecHalf);
            PrintRow(strSequence, nScale, vecRows[k]);
        }
        // Each peer against tavrel: time and memory as peer / tavrel (above 1: tavrel is faster
        // or smaller), size likewise, PSNR as tavrel minus peer.
        const Row& ours = vecRows[0];
        for (size_t k = 1; k < vecRows.size(); ++k) {
            const Row& peer = vecRows[k];
            std::printf(
                "%-9s %4d%%  vs %-12s time %.1fx  memory %.2fx  size %.2fx  PSNR %+.2f dB\n",
                qPrintable(strSequence), nScale, qPrintable(peer.strTool),
                peer.run.fSeconds / ours.run.fSeconds,
                static_cast<double>(peer.run.nPeakKB) / static_cast<double>(ours.run.nPeakKB),
                static_cast<double>(peer.nBytes) / static_cast<double>(ours.nBytes),
                ours.fPsnr - peer.fPsnr);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    // Before anything is loaded: the children's peak memory is then their own.
    if (!StartRunner()) {
        std::fprintf(stderr, "bench_encode: cannot start the launcher process\n");
        return 1;
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList lstArgs = QCoreApplication::arguments();
    static const QStringList lstKnown { QStringLiteral("terminal"), QStringLiteral("desktop"),
        QStringLiteral("photo"), QStringLiteral("video") };
    QStringList lstSequences = lstArgs.mid(2);
    if (lstSequences.isEmpty())
        lstSequences = lstKnown;
    for (const QString& strSequence : std::as_const(lstSequences)) {
        if (!lstKnown.contains(strSequence)) {
            std::fprintf(stderr, "bench_encode: unknown sequence %s\n", qPrintable(strSequence));
            return 2;
        }
    }
    if (lstArgs.size() < 2) {
        std::fprintf(stderr,
            "usage: bench_encode CORPUS [terminal|desktop|photo|video...]   (CORPUS holds "
            "terminal/frames.mkv and desktop/frames.mkv)\n");
        return 2;
    }
    const QString strEncoder
        = QCoreApplication::applicationDirPath() + QStringLiteral("/tavrel-encode");
    if (!QFileInfo(strEncoder).isExecutable()) {
        std::fprintf(stderr, "bench_encode: %s is missing\n", qPrintable(strEncoder));
        return 1;
    }
    std::printf("%d hardware threads\n", static_cast<int>(std::thread::hardware_concurrency()));
    bool bOk = true;
    for (const QString& strSequence : std::as_const(lstSequences))
        bOk = BenchSequence(strEncoder, lstArgs[1], strSequence) && bOk;
    return bOk ? 0 : 1;
}
