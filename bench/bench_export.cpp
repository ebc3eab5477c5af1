// Save As's other formats on real recordings: bytes, PSNR against the source frames and time of
// each writer, against ffmpeg's command line making the same format from the same frames at the
// same settings, and against the GIF (tavrel-encode, then tavrel-compress at 256 colours).
//
//   bench_export CORPUS     (the folder holding desktop/ and terminal/ with their frames.mkv)
//
// A 1280x720 sequence is made from the desktop frames, scaled by ffmpeg. Our time is the writer's
// alone, from frames in memory; ffmpeg's includes reading the PNG files, which is a small part of
// its encoding time.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImageReader>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>
#include <thread>

#include "../tests/export/probe.h"
#include "benchrun.h"
#include "export/exportsource.h"
#include "export/mp4writer.h"
#include "export/webmwriter.h"
#include "export/webpwriter.h"

namespace {

// The result of one file: both programs' files get the same three figures, so a row can be set
// against ffmpeg's or against the GIF's. A missing or undecodable file shows as 0 bytes or 0 dB.
struct Figures {
    qint64 nBytes = 0;
    double fPsnr = 0; // mean over the frames
    double fSeconds = 0;
};

// Decoded frames with the time each ends at (ms); formats that merge repeated frames into one
// longer one are compared by what shows at each source frame's time.
struct Timeline {
    QList<QImage> lstFrames;
    // Runs parallel to lstFrames and holds running totals, not durations: frames shown for 100 and
    // 200 ms give 100 and 300. MeanPsnr indexes both lists with the same k, so they must stay
    // equally long.
    QList<int> lstEndMs;
};

// Walks source and decoded frames together in one pass; k never moves back because the source
// times only rise. lstSource must not be empty, as its size is the divisor; BenchSequence returns
// early in that case.
double MeanPsnr(const QList<QImage>& lstSource, const Timeline& decoded)
{
    if (decoded.lstFrames.isEmpty())
        return 0;
    double fSum = 0;
    int k = 0;
    for (int i = 0; i < lstSource.size(); ++i) {
        const int nAt = 100 * i;
        // An end time is exclusive. With ends at 100, 400 and 500, source frames 1 to 3 (100 to
        // 300 ms) all meet decoded frame 1, and source frame 4 at 400 ms moves on to frame 2. The
        // size test holds the last frame for source times beyond the end.
        while (k + 1 < decoded.lstFrames.size() && decoded.lstEndMs[k] <= nAt)
            ++k;
        // The cap keeps frames with little or no error from swamping the mean, so 99.00 dB in the
        // output means every frame reached it. The copy cuts off the padding that Decode's
        // rounding to even sides can leave at the right and bottom.
        fSum += std::min(99.0,
            probe::Psnr(lstSource[i],
                decoded.lstFrames[k]
                    .copy(QRect(QPoint(0, 0), lstSource[i].size()))
                    .convertToFormat(QImage::Format_ARGB32)));
    }
    return fSum / double(lstSource.size());
}

// Brings each format to the same Timeline, in source frame times of 100 ms. A file that can't be
// read gives an empty one, which MeanPsnr turns into 0 dB.
Timeline Decode(const QString& strPath, const QString& strKind, const QSize& size)
{
    Timeline t;
    if (strKind == QLatin1String("gif")) {
        QImageReader reader(strPath);
        int nEnd = 0;
        for (QImage img = reader.read(); !img.isNull(); img = reader.read()) {
            // Asked after the read, the reader gives the time the frame just read stays on screen,
            // so the sum is that frame's end.
            nEnd += reader.nextImageDelay();
            t.lstFrames << img.convertToFormat(QImage::Format_ARGB32);
            t.lstEndMs << nEnd;
        }
    } else if (strKind.startsWith(QLatin1String("webp"))) {
        QFile file(strPath);
        if (file.open(QIODevice::ReadOnly)) {
            const probe::WebpFacts facts = probe::Webp(file.readAll());
            t.lstFrames = facts.lstFrames;
            t.lstEndMs = facts.lstEndMs;
        }
    } else {
        // Rounds each side up to even, since 4:2:0 video keeps one colour sample per 2x2 pixels:
        // 801 becomes 802, 800 stays 800.
        const QSize coded((size.width() + 1) & ~1, (size.height() + 1) & ~1);
        t.lstFrames = probe::VideoFrames(strPath, coded.width(), coded.height());
        // The video's own timestamps are not read: frame i is taken to end at 100 * (i + 1), which
        // pairs it with source frame i. This holds only while the file has one frame for each
        // source frame.
        for (int i = 0; i < t.lstFrames.size(); ++i)
            t.lstEndMs << 100 * (i + 1);
    }
    return t;
}

// Decoding happens here, after the clock has stopped, so fSeconds is passed in and covers the
// making of the file only.
Figures Measure(
    const QString& strPath, const QString& strKind, const QList<QImage>& lstSource, double fSeconds)
{
    Figures f;
    f.fSeconds = fSeconds;
    f.nBytes = QFileInfo(strPath).size();
    f.fPsnr = MeanPsnr(lstSource, Decode(strPath, strKind, lstSource.first().size()));
    return f;
}

// Output options, to be placed between ffmpeg's input and the output path. Mp4Writer and
// WebmWriter are built without settings in this program, so the comparison is fair only while the
// numbers here agree with the writers' own.
QStringList FfmpegArgs(const QString& strKind)
{
    // The quality of 75 has its counterpart in the WebpWriter(false, 75) of BenchSequence; change
    // both together.
    if (strKind == QLatin1String("webp lossy"))
        return { QStringLiteral("-c:v"), QStringLiteral("libwebp_anim"),
            QStringLiteral("-lossless"), QStringLiteral("0"), QStringLiteral("-quality"),
            QStringLiteral("75"), QStringLiteral("-compression_level"), QStringLiteral("4"),
            QStringLiteral("-loop"), QStringLiteral("0") };
    if (strKind == QLatin1String("webp lossless"))
        return { QStringLiteral("-c:v"), QStringLiteral("libwebp_anim"),
            QStringLiteral("-lossless"), QStringLiteral("1"), QStringLiteral("-compression_level"),
            QStringLiteral("4"), QStringLiteral("-loop"), QStringLiteral("0") };
    if (strKind == QLatin1String("mp4"))
        return { QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"),
            QStringLiteral("medium"), QStringLiteral("-crf"), QStringLiteral("26"),
            QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p") };
    // Any kind not matched above ends here. For libvpx-vp9 the zero bitrate is what makes -crf a
    // constant quality; with a bitrate set, it would only bound the quality.
    return { QStringLiteral("-c:v"), QStringLiteral("libvpx-vp9"), QStringLiteral("-crf"),
        QStringLiteral("36"), QStringLiteral("-b:v"), QStringLiteral("0"),
        QStringLiteral("-deadline"), QStringLiteral("good"), QStringLiteral("-cpu-used"),
        QStringLiteral("4"), QStringLiteral("-row-mt"), QStringLiteral("1"),
        QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p") };
}

// Ratios are this row over the peer: 2 s against 4 s prints 0.50x, so below 1 is faster or
// smaller, while a positive PSNR difference is better. GIF/this runs the other way: a GIF ten
// times as large prints 10.0x.
void PrintRow(const char* strWhat, const Figures& f, const Figures* pPeer, const Figures& gif)
{
    std::printf("  %-22s %10lld B  %6.2f dB  %7.2f s", strWhat, static_cast<long long>(f.nBytes),
        f.fPsnr, f.fSeconds);
    if (pPeer)
        std::printf("  | time %.2fx ffmpeg, PSNR %+.2f dB, bytes %.2fx",
            f.fSeconds / pPeer->fSeconds, f.fPsnr - pPeer->fPsnr,
            double(f.nBytes) / double(pPeer->nBytes));
    // Compares addresses, not values: the GIF's own row passes one object as both f and gif and so
    // gets no ratio to itself. The size test avoids a division by zero.
    if (f.nBytes > 0 && &f != &gif)
        std::printf("  | GIF/this %.1fx", double(gif.nBytes) / double(f.nBytes));
    std::printf("\n");
    std::fflush(stdout);
}

// Makes the GIF first because every later row is printed against it; without it the whole sequence
// is dropped.
void BenchSequence(
    const QString& strName, const QString& strFrames, const QString& strBin, QTemporaryDir& tmp)
{
    QList<QImage> lstSource;
    // Sorting by name gives the frame order only because the numbers are padded with zeros.
    for (const QString& strFile :
        QDir(strFrames).entryList({ QStringLiteral("*.png") }, QDir::Files, QDir::Name))
        lstSource << QImage(strFrames + QLatin1Char('/') + strFile)
                         .convertToFormat(QImage::Format_ARGB32);
    if (lstSource.isEmpty())
        return;
    std::printf("%s: %lld frames of %dx%d, 10 per second\n", qPrintable(strName),
        static_cast<long long>(lstSource.size()), lstSource.first().width(),
        lstSource.first().height());

    const QString strEncoded = tmp.filePath(strName + QStringLiteral("-encoded.gif"));
    const QString strGif = tmp.filePath(strName + QStringLiteral(".gif"));
    const RunResult encode
        = Run({ strBin + QStringLiteral("/tavrel-encode"), QStringLiteral("--delay"),
            QStringLiteral("10"), QStringLiteral("-o"), strEncoded, strFrames });
    const RunResult compress = Run(
        { strBin + QStringLiteral("/tavrel-compress"), QStringLiteral("256"), strEncoded, strGif });
    if (!encode.bOk || !compress.bOk) {
        std::printf("  cannot make the GIF\n");
        return;
    }
    // The GIF takes two programs, so its time is the sum of both runs, including their reading of
    // files.
    const Figures gif
        = Measure(strGif, QStringLiteral("gif"), lstSource, encode.fSeconds + compress.fSeconds);
    PrintRow("gif (encode+compress)", gif, nullptr, gif);

    for (const QString& strKind : { QStringLiteral("webp lossless"), QStringLiteral("webp lossy"),
             QStringLiteral("mp4"), QStringLiteral("webm") }) {
        const QString strSuffix
            = strKind.startsWith(QLatin1String("webp")) ? QStringLiteral("webp") : strKind;
        // Named by suffix alone, so the second webp kind and the next sequence overwrite these
        // files. Each must be measured before the loop goes on.
        const QString strOurs = tmp.filePath(QStringLiteral("ours.") + strSuffix);
        const QString strTheirs = tmp.filePath(QStringLiteral("ffmpeg.") + strSuffix);
        std::unique_ptr<ExportWriter> pWriter;
        if (strKind == QLatin1String("webp lossless"))
            pWriter = std::make_unique<WebpWriter>(true);
        else if (strKind == QLatin1String("webp lossy"))
            pWriter = std::make_unique<WebpWriter>(false, 75);
        else if (strKind == QLatin1String("mp4"))
            pWriter = std::make_unique<Mp4Writer>();
        else
            pWriter = std::make_unique<WebmWriter>();
        // The delay of 10 for each frame, ffmpeg's -framerate 10 and the 100 ms steps of MeanPsnr
        // and Decode describe the same pace and have to change together. Source and writer are
        // built before the timer starts, so their setup is not counted.
        ImageListSource src(lstSource, QList<int>(lstSource.size(), 10));
        QString strError;
        QElapsedTimer timer;
        timer.start();
        const bool bOk = pWriter->Write(src, strOurs, {}, &strError);
        const double fOurs = double(timer.nsecsElapsed()) / 1e9;
        // Without -y, ffmpeg would not overwrite the file left by an earlier kind or sequence.
        QStringList lstArgs { QStringLiteral("ffmpeg"), QStringLiteral("-v"),
            QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-framerate"),
            QStringLiteral("10"), QStringLiteral("-i"), strFrames + QStringLiteral("/%04d.png") };
        lstArgs << FfmpegArgs(strKind) << strTheirs;
        const RunResult theirs = Run(lstArgs);
        // A comparison needs both files, so one failure skips the kind, and the remaining kinds
        // still run.
        if (!bOk || !theirs.bOk) {
            std::printf("  %s: failed (%s)\n", qPrintable(strKind), qPrintable(strError));
            continue;
        }
        const Figures peer = Measure(strTheirs, strKind, lstSource, theirs.fSeconds);
        const Figures ours = Measure(strOurs, strKind, lstSource, fOurs);
        PrintRow(qPrintable(strKind), ours, &peer, gif);
        PrintRow(qPrintable(QStringLiteral("  ffmpeg ") + strKind), peer, nullptr, gif);
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char* argv[])
{
    // Comes before Qt and the frames are loaded, while this process is still small; the Run calls
    // below start their programs after it.
    if (!StartRunner()) {
        std::fprintf(stderr, "bench_export: cannot start the launcher process\n");
        return 1;
    }
    // Has to be set before QGuiApplication is constructed, which reads it. Offscreen lets the
    // benchmark run without a display, and a platform chosen by the user is kept.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList lstArgs = QCoreApplication::arguments();
    if (lstArgs.size() < 2) {
        std::fprintf(stderr, "usage: bench_export CORPUS\n");
        return 2;
    }
    const QString strBin = QCoreApplication::applicationDirPath();
    std::printf("%d hardware threads\n\n", int(std::thread::hardware_concurrency()));
    // Shared by all sequences and deleted with its contents when main returns.
    QTemporaryDir tmp;
    const QDir corpus(lstArgs[1]);
    for (const QString& strName : { QStringLiteral("desktop"), QStringLiteral("terminal") }) {
        const QString strFrames = tmp.filePath(strName);
        QDir().mkpath(strFrames);
        if (ExtractFrames(corpus.filePath(strName + QStringLiteral("/frames.mkv")), strFrames))
            BenchSequence(strName, strFrames, strBin, tmp);
    }
    const QString strHd = tmp.filePath(QStringLiteral("desktop-1280x720"));
    QDir().mkpath(strHd);
    // The same desktop recording stretched to the larger size, so the rows show how time and bytes
    // grow with the picture. Numbering from 1 with four digits matches the pattern BenchSequence
    // hands to ffmpeg.
    if (Run({ QStringLiteral("ffmpeg"), QStringLiteral("-v"), QStringLiteral("error"),
                QStringLiteral("-i"), corpus.filePath(QStringLiteral("desktop/frames.mkv")),
                QStringLiteral("-vf"), QStringLiteral("scale=1280:720:flags=lanczos"),
                QStringLiteral("-pix_fmt"), QStringLiteral("rgb24"),
                QStringLiteral("-start_number"), QStringLiteral("1"),
                strHd + QStringLiteral("/%04d.png") })
            .bOk)
        BenchSequence(QStringLiteral("desktop-1280x720"), strHd, strBin, tmp);
    // Reached whatever the single kinds did: a failed one is told by its printed line, not by the
    // exit code.
    return 0;
}
