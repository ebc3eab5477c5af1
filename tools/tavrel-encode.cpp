// tavrel-encode: encodes image files into a looping GIF through the recording encoder, the same
// code path as the application's Create button (frames without captions, the output scale, one
// shared palette, error diffusion).
//
//   tavrel-encode [--delay CS] [--scale PERCENT] -o OUT.gif INPUT...
//   tavrel-encode --version | --help
//
// INPUT is an image file, or a folder whose PNG, JPEG and BMP files are taken in name order.
// Progress goes to standard error, rising to 100 % once OUT.gif is in place; exit status 0 on
// success, 1 with a one-line reason otherwise (out of memory included). An existing OUT.gif is
// only ever replaced by a complete file.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>

#include <cstdio>
#include <malloc.h>
#include <memory>
#include <new>
#include <vector>

#include "recording/cxparallel.h"
#include "recording/cxrecordingencoder.h"

namespace {

int Fail(const QString& strReason)
{
    std::fprintf(stderr, "tavrel-encode: %s\n", qPrintable(strReason));
    return 1;
}

// The image files named by the inputs, in order; a folder contributes its PNG, JPEG and BMP files
// in name order. Sets strError and returns false for an input that does not exist.
bool CollectInputs(const QStringList& lstArgs, QStringList& lstFiles, QString& strError)
{
    for (const QString& strArg : lstArgs) {
        const QFileInfo info(strArg);
        if (info.isDir()) {
            const QDir dir(strArg);
            const QStringList lstNames
                = dir.entryList({ QStringLiteral("*.png"), QStringLiteral("*.jpg"),
                                    QStringLiteral("*.jpeg"), QStringLiteral("*.bmp") },
                    QDir::Files | QDir::Readable, QDir::Name | QDir::IgnoreCase);
            for (const QString& strName : lstNames)
                lstFiles.append(dir.filePath(strName));
        } else if (info.exists()) {
            lstFiles.append(strArg);
        } else {
            strError = QStringLiteral("cannot read %1: no such file or folder").arg(strArg);
            return false;
        }
    }
    return true;
}

// The size of every file as its header gives it, read on all cores; invalid for a file whose
// header cannot be read (reading it then fails with the reason).
std::vector<QSize> ReadSizes(const QStringList& lstFiles)
{
    std::vector<QSize> vecSizes(static_cast<size_t>(lstFiles.size()));
    CxParallelFor(static_cast<int>(lstFiles.size()),
        [&](int i) { vecSizes[static_cast<size_t>(i)] = QImageReader(lstFiles[i]).size(); });
    return vecSizes;
}

// A frame that would be larger than the encoder takes once scaled is refused before any work,
// instead of the whole recording being scaled for a write that cannot be or memory that is not
// there.
bool CheckScaledSizes(const QStringList& lstFiles, const std::vector<QSize>& vecSizes, float fRatio,
    QString& strError)
{
    for (size_t i = 0; i < vecSizes.size(); ++i) {
        if (!vecSizes[i].isValid())
            continue;
        const QSize size = CxRecordingEncoder::ScaledSize(vecSizes[i], fRatio);
        if (CxRecordingEncoder::FitsInFrame(size.width(), size.height()))
            continue;
        const QString strLimit = size.width() > 0xffff || size.height() > 0xffff
            ? QStringLiteral("more than the 65535 a side a GIF frame can have")
            : QStringLiteral("more than the %1 a frame can have")
                  .arg(CxRecordingEncoder::kMaxFramePixels);
        strError = QStringLiteral("cannot encode %1: %2x%3 pixels, %4")
                       .arg(lstFiles[static_cast<qsizetype>(i)])
                       .arg(size.width())
                       .arg(size.height())
                       .arg(strLimit);
        return false;
    }
    return true;
}

// Progress lines: each figure once, rising, ending at 100 when the file is in place.
class Progress {
public:
    void Report(int nPercent)
    {
        if (nPercent <= nLast)
            return;
        nLast = nPercent;
        std::fprintf(stderr, "tavrel-encode: %d%%\n", nPercent);
    }

private:
    int nLast = 0;
};

// The tool speaks only in its own lines; what Qt would print about the session it runs in (no
// runtime folder as root, a missing platform plugin setting) is of no use to its user.
void DropQtMessages(QtMsgType, const QMessageLogContext&, const QString&) { }

int Run(int argc, char* argv[]);

} // namespace

int main(int argc, char* argv[])
{
    qInstallMessageHandler(DropQtMessages);
    // Every frame passes through buffers of a few megabytes (decoding, conversion, scaling) that
    // the allocator would otherwise map and unmap one by one, each page faulted in afresh; kept
    // in the heap, a freed buffer serves the next frame. The memory goes back when the tool ends.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    try {
        return Run(argc, argv);
    } catch (const std::bad_alloc&) {
        return Fail(QStringLiteral("out of memory"));
    }
}

namespace {

int Run(int argc, char* argv[])
{
    // Files are only decoded, never shown: no display or platform is needed.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tavrel-encode"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TAVREL_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Encodes image files into a looping GIF."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption optDelay(QStringLiteral("delay"),
        QStringLiteral("Display time of every frame in 1/100 s (default 5)."), QStringLiteral("CS"),
        QStringLiteral("5"));
    const QCommandLineOption optScale(QStringLiteral("scale"),
        QStringLiteral("Output size in percent of the input (default 100)."),
        QStringLiteral("PERCENT"), QStringLiteral("100"));
    const QCommandLineOption optOutput(
        QStringList { QStringLiteral("o"), QStringLiteral("output") },
        QStringLiteral("The GIF file to write (replaced if it exists)."),
        QStringLiteral("OUT.gif"));
    parser.addOptions({ optDelay, optScale, optOutput });
    parser.addPositionalArgument(QStringLiteral("INPUT"),
        QStringLiteral("Image files in order, or folders of PNG/JPEG/BMP files."),
        QStringLiteral("INPUT..."));
    if (!parser.parse(QCoreApplication::arguments()))
        return Fail(parser.errorText());
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version"))) {
        std::printf("tavrel-encode %s\n", TAVREL_VERSION);
        return 0;
    }

    bool bOk = false;
    const int nDelay = parser.value(optDelay).toInt(&bOk);
    if (!bOk || nDelay < 0 || nDelay > 0xffff)
        return Fail(QStringLiteral("--delay wants a whole number from 0 to 65535"));
    const float fRatio = parser.value(optScale).toFloat(&bOk);
    if (!bOk || !(fRatio > 0) || fRatio > 10000)
        return Fail(QStringLiteral("--scale wants a percentage above 0 and at most 10000"));
    const QString strOutput = parser.value(optOutput);
    if (strOutput.isEmpty())
        return Fail(QStringLiteral("no output file (-o OUT.gif)"));
    if (parser.positionalArguments().isEmpty())
        return Fail(QStringLiteral("no input images"));

    // Refused before any work when the file cannot be created where it is asked for.
    const QFileInfo outDir(QFileInfo(strOutput).absolutePath());
    if (!outDir.isDir() || !outDir.isWritable())
        return Fail(QStringLiteral("cannot write %1: no writable folder %2")
                        .arg(strOutput, outDir.filePath()));

    QStringList lstFiles;
    QString strError;
    if (!CollectInputs(parser.positionalArguments(), lstFiles, strError))
        return Fail(strError);
    if (lstFiles.isEmpty())
        return Fail(QStringLiteral("no PNG, JPEG or BMP files in the inputs"));
    if (lstFiles.size() > CxRecordingEncoder::kMaxFrames) {
        std::fprintf(stderr, "tavrel-encode: %lld images; only the first %d are encoded\n",
            static_cast<long long>(lstFiles.size()), CxRecordingEncoder::kMaxFrames);
        lstFiles.resize(CxRecordingEncoder::kMaxFrames);
    }

    if (!CheckScaledSizes(lstFiles, ReadSizes(lstFiles), fRatio, strError))
        return Fail(strError);

    Progress progress;
    progress.Report(1);
    // Each file is decoded once, on a worker thread, as the encoder asks for it, and its full-size
    // picture let go once scaled. The first file that cannot be read, in input order, is the one
    // reported: the encoder has asked for every file before it by then.
    std::vector<QString> vecReadErrors(static_cast<size_t>(lstFiles.size()));
    const auto read = [&](int i, QImage& img) {
        QImageReader reader(lstFiles[i]);
        img = reader.read();
        if (!img.isNull())
            return true;
        vecReadErrors[static_cast<size_t>(i)] = reader.errorString();
        return false;
    };
    // The old OUT.gif is replaced only by a complete new one: the encoder writes beside it and
    // renames.
    const bool bWritten = CxRecordingEncoder::EncodePictures(
        static_cast<int>(lstFiles.size()), read, nDelay, fRatio, strOutput,
        CxRecordingEncoder::ReplaceFile, [&](int nPercent) { progress.Report(nPercent); },
        &strError);
    for (qsizetype i = 0; !bWritten && i < lstFiles.size(); ++i) {
        if (!vecReadErrors[static_cast<size_t>(i)].isEmpty())
            return Fail(QStringLiteral("cannot read %1: %2")
                            .arg(lstFiles[i], vecReadErrors[static_cast<size_t>(i)]));
    }
    if (!bWritten) {
        if (strError == QLatin1String("out of memory"))
            return Fail(strError);
        return Fail(QStringLiteral("cannot write %1: %2").arg(strOutput, strError));
    }
    progress.Report(100);
    return 0;
}

} // namespace
