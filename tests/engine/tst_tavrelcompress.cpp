// The tavrel-compress command as a script sees it: its exit status (0 done, 1 the engine reported
// an error, 2 wrong arguments), the usage line, the engine's messages on standard error and the
// file it writes.

#include "enginetest.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

#include "../support/runtool.h"

// Under AddressSanitizer an address-space limit would stop the tool before it starts (the
// sanitizer reserves terabytes); the sanitizer's own allocation limits stand in for it.
#if defined(__SANITIZE_ADDRESS__)
#define TST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TST_ASAN 1
#endif
#endif

using namespace enginetest;

namespace {

using Result = ToolResult;

Result RunTool(const QStringList& lstArgs, bool bOneCore = false)
{
    return RunBuiltTool(QStringLiteral("tavrel-compress"), lstArgs, bOneCore);
}

// A two-frame 16 x 16 GIF of 64 colours.
QByteArray SmallGif()
{
    Gif_Stream* stream = makeStream(16, 16, makeColormap(64));
    for (int k = 0; k < 2; ++k) {
        Gif_Image* image = makeUnfilledImage(0, 0, 16, 16);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                image->rows[y][x] = uint8_t((x * 4 + y + k) % 64);
        Gif_AddImage(stream, image);
    }
    const QByteArray data = writeStream(stream);
    Gif_DeleteStream(stream);
    return data;
}

// A two-frame GIF of noise in 200 colours, a few kilobytes per frame.
QByteArray NoisyGif(int nWidth, int nHeight)
{
    Gif_Stream* stream = makeStream(nWidth, nHeight, makeColormap(200));
    for (unsigned k = 0; k < 2; ++k)
        Gif_AddImage(stream, makeNoisyImage(nWidth, nHeight, 200, 11 + k));
    const QByteArray data = writeStream(stream);
    Gif_DeleteStream(stream);
    return data;
}

// A GIF89a header and logical screen of width x height with a two-colour global table.
QByteArray Header(int nWidth, int nHeight)
{
    return bytes({ 'G', 'I', 'F', '8', '9', 'a', nWidth & 0xff, nWidth >> 8, nHeight & 0xff,
               nHeight >> 8, 0x80, 0, 0 })
        + bytes({ 0, 0, 0, 255, 255, 255 });
}

// An image descriptor at (left, top) of width x height, no local table, with image data that
// holds one pixel of colour 0, the background (code size 2: clear, 0, end), and the trailer.
QByteArray OnePixelImage(int nLeft, int nTop, int nWidth, int nHeight)
{
    return bytes({ 0x2C, nLeft & 0xff, nLeft >> 8, nTop & 0xff, nTop >> 8, nWidth & 0xff,
               nWidth >> 8, nHeight & 0xff, nHeight >> 8, 0 })
        + bytes({ 2, 2, 0x44, 0x01, 0, 0x3B });
}

// Identical frames of one 8 x 8 picture in four colours, one for each delay given.
QByteArray StillFrames(const QList<int>& lstDelays)
{
    Gif_Stream* stream = makeStream(8, 8, makeColormap(4));
    QByteArray pixels;
    for (int i = 0; i < 64; ++i)
        pixels.append(char(i / 3 % 4));
    for (int nDelay : lstDelays) {
        Gif_Image* image = makeImage(0, 0, 8, 8, pixels);
        image->delay = uint16_t(nDelay);
        Gif_AddImage(stream, image);
    }
    const QByteArray data = writeStream(stream);
    Gif_DeleteStream(stream);
    return data;
}

// The GIF in the file, read back by the engine's reader; null when it is not one.
Gif_Stream* ReadGif(const QString& strPath)
{
    FILE* file = fopen(QFile::encodeName(strPath).constData(), "rb");
    if (!file)
        return nullptr;
    Gif_Stream* stream = Gif_ReadFile(file);
    fclose(file);
    return stream;
}

// What the tool runs under: nothing, a file-size limit (with the signal that would kill it at
// the limit ignored, so that the write fails as on a full disk), or a memory bound of 1 GiB.
enum Limit { NoLimit, FileSizeLimit, MemoryLimit };
const rlim_t kFileSizeLimit = 1024;

Result RunLimited(const QStringList& lstArgs, Limit limit)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    std::function<void()> fnChild;
    if (limit == FileSizeLimit) {
        fnChild = [] {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit lim { kFileSizeLimit, kFileSizeLimit };
            setrlimit(RLIMIT_FSIZE, &lim);
        };
    } else if (limit == MemoryLimit) {
#ifdef TST_ASAN
        // No allocation above 1 GiB, and no more than 1 GiB resident: a refused allocation
        // returns null, which the engine reports as "Out of memory!".
        QString strOptions = env.value(QStringLiteral("ASAN_OPTIONS"));
        if (!strOptions.isEmpty())
            strOptions += QLatin1Char(':');
        env.insert(QStringLiteral("ASAN_OPTIONS"),
            strOptions
                + QStringLiteral("allocator_may_return_null=1:max_allocation_size_mb=1024:"
                                 "hard_rss_limit_mb=1024"));
#else
        fnChild = [] {
            const rlimit lim { rlim_t(1) << 30, rlim_t(1) << 30 };
            setrlimit(RLIMIT_AS, &lim);
        };
#endif
    }
    return RunBuiltTool(QStringLiteral("tavrel-compress"), lstArgs, false, fnChild, env);
}

} // namespace

class TestTavrelCompress : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir;

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QVERIFY(writeFile(dir.filePath("in.gif"), SmallGif()));
        QVERIFY(writeFile(dir.filePath("trailing.gif"), SmallGif() + "!"));
    }

    void exitsWithTheRunsResult_data()
    {
        QTest::addColumn<QString>("strColors");
        QTest::addColumn<QString>("strInput");
        QTest::addColumn<int>("nExit");
        QTest::addColumn<QByteArray>("message"); // what standard error contains
        QTest::addColumn<bool>("bWritten");
        QTest::newRow("16 colours") << "16"
                                    << "in.gif" << 0 << QByteArray() << true;
        QTest::newRow("256 colours") << "256"
                                     << "in.gif" << 0 << QByteArray() << true;
        QTest::newRow("2 colours") << "2"
                                   << "in.gif" << 0 << QByteArray() << true;
        QTest::newRow("missing input")
            << "64"
            << "missing.gif" << 1 << QByteArray("missing.gif: No such file or directory\n")
            << false;
        QTest::newRow("trailing garbage")
            << "64"
            << "trailing.gif" << 1
            << QByteArray("tavrel-compress:   warning: trailing garbage after GIF ignored\n")
            << true;
    }

    void exitsWithTheRunsResult()
    {
        QFETCH(QString, strColors);
        QFETCH(QString, strInput);
        QFETCH(int, nExit);
        QFETCH(QByteArray, message);
        QFETCH(bool, bWritten);
        const QString strOutput = dir.filePath("out.gif");
        QFile::remove(strOutput);
        const Result result = RunTool({ strColors, dir.filePath(strInput), strOutput });
        QCOMPARE(result.nExit, nExit);
        if (message.isEmpty())
            QVERIFY2(!result.stderrText.contains("error"), result.stderrText);
        else
            QVERIFY2(result.stderrText.contains(message), result.stderrText);
        // Every line speaks under the tool's name, never the engine's.
        for (const QByteArray& line : result.stderrText.split('\n'))
            QVERIFY2(line.isEmpty() || line.startsWith("tavrel-compress: "), result.stderrText);
        QCOMPARE(QFile::exists(strOutput), bWritten);
        if (bWritten)
            QVERIFY(QFile(strOutput).size() > 13);
    }

    void replacesOutputOnlyWithACompleteFile_data()
    {
        QTest::addColumn<QByteArray>("gif"); // IN.gif
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("nExit");
        // All of standard error; %IN and %OUT stand for the paths given.
        QTest::addColumn<QByteArray>("messages");
        QTest::addColumn<int>("nFrames"); // in the new OUT.gif; 0: the old one is left as it was

        const QByteArray noisy = NoisyGif(160, 120);
        QTest::newRow("complete") << noisy << int(NoLimit) << 0 << QByteArray() << 2;
        QTest::newRow("write fails part way")
            << noisy << int(FileSizeLimit) << 1
            << QByteArray("tavrel-compress: %OUT: File too large\n") << 0;
        // A header and a screen, nothing else: a GIF without a single image.
        QTest::newRow("no image") << Header(4, 4).left(13) << int(NoLimit) << 1
                                  << QByteArray("tavrel-compress: %IN: no images\n") << 0;
        // The frames are the same size, so the last third of the file is inside the second
        // frame's image data.
        QTest::newRow("cut off in an image")
            << noisy.left(noisy.size() * 2 / 3) << int(NoLimit) << 1
            << QByteArray("tavrel-compress: While reading '%IN' frame #1:\n"
                          "tavrel-compress:   error: not enough image data for image size\n")
            << 2;
        QTest::newRow("65000x65000 image")
            << Header(65000, 65000) + OnePixelImage(0, 0, 65000, 65000) << int(MemoryLimit) << 1
            << QByteArray("tavrel-compress: %IN: logical screen 65000x65000 is too large (more "
                          "than 268435456 pixels)\n")
            << 0;
        QTest::newRow("one pixel at (60000, 60000)")
            << Header(1, 1) + OnePixelImage(60000, 60000, 1, 1) << int(MemoryLimit) << 1
            << QByteArray("tavrel-compress: %IN: frames span 60001x60001 pixels, too large "
                          "(more than 268435456 pixels)\n")
            << 0;
        // As wide as a GIF gets, but small: compressed, not refused.
        QTest::newRow("65535x1 screen")
            << Header(65535, 1) + OnePixelImage(65534, 0, 1, 1) << int(MemoryLimit) << 0
            << QByteArray("tavrel-compress: warning: trivial adaptive palette (only 1 colors in "
                          "source)\n")
            << 1;
    }

    void replacesOutputOnlyWithACompleteFile()
    {
        QFETCH(QByteArray, gif);
        QFETCH(int, limit);
        QFETCH(int, nExit);
        QFETCH(QByteArray, messages);
        QFETCH(int, nFrames);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString strInput = folder.filePath("in.gif"), strOutput = folder.filePath("out.gif");
        QVERIFY(writeFile(strInput, gif));
        const QByteArray old("an earlier OUT.gif");
        QVERIFY(writeFile(strOutput, old));

        const Result result = RunLimited({ "16", strInput, strOutput }, Limit(limit));
        QCOMPARE(result.nExit, nExit);

        // Nothing is left beside OUT.gif, whatever happened.
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files),
            QStringList({ QStringLiteral("in.gif"), QStringLiteral("out.gif") }));
        QFile file(strOutput);
        QVERIFY(file.open(QIODevice::ReadOnly));
        if (nFrames == 0) {
            QCOMPARE(file.readAll(), old);
        } else {
            Gif_Stream* out = ReadGif(strOutput);
            QVERIFY(out);
            const int nRead = out->nimages, nErrors = out->errors;
            Gif_DeleteStream(out);
            QCOMPARE(nRead, nFrames);
            QCOMPARE(nErrors, 0);
        }
        messages.replace("%IN", QFile::encodeName(strInput));
        messages.replace("%OUT", QFile::encodeName(strOutput));
        QCOMPARE(result.stderrText, messages);
    }

    void keepsTheTimeOfMergedFrames_data()
    {
        QTest::addColumn<QList<int>>("lstDelays"); // of identical frames
        QTest::addColumn<QList<int>>("lstShown"); // the delays of the frames written
        QTest::newRow("short delays") << QList<int> { 10, 20, 30 } << QList<int> { 60 };
        QTest::newRow("summing to 65535") << QList<int> { 30000, 35535 } << QList<int> { 65535 };
        QTest::newRow("summing past 65535")
            << QList<int> { 40000, 30000, 20000 } << QList<int> { 40000, 50000 };
        QTest::newRow("longest delay, then more")
            << QList<int> { 65535, 1, 2 } << QList<int> { 65535, 3 };
    }

    void keepsTheTimeOfMergedFrames()
    {
        QFETCH(QList<int>, lstDelays);
        QFETCH(QList<int>, lstShown);
        QVERIFY(writeFile(dir.filePath("still.gif"), StillFrames(lstDelays)));
        const QString strOutput = dir.filePath("still-out.gif");
        const Result result = RunTool({ "16", dir.filePath("still.gif"), strOutput });
        QCOMPARE(result.nExit, 0);
        Gif_Stream* out = ReadGif(strOutput);
        QVERIFY(out);
        QList<int> lstWritten;
        for (int i = 0; i < out->nimages; ++i)
            lstWritten.append(out->images[i]->delay);
        Gif_DeleteStream(out);
        QCOMPARE(lstWritten, lstShown);
    }

    void answersHelpAndVersion_data()
    {
        QTest::addColumn<QStringList>("lstArgs");
        QTest::addColumn<QString>("strPattern"); // the whole of standard output
        const QString strHelp = QStringLiteral(
            "^Compresses a GIF .*\nusage: tavrel-compress COLORS IN.gif OUT.gif\n.*$");
        QTest::newRow("--help") << QStringList { "--help" } << strHelp;
        QTest::newRow("--help after operands")
            << QStringList { "16", "in.gif", "out.gif", "--help" } << strHelp;
        QTest::newRow("--version") << QStringList { "--version" }
                                   << QStringLiteral("^tavrel-compress \\d+\\.\\d+\\S*\\n$");
    }

    void answersHelpAndVersion()
    {
        QFETCH(QStringList, lstArgs);
        QFETCH(QString, strPattern);
        const QString strOutput = dir.filePath("out.gif");
        QFile::remove(strOutput);
        for (QString& strArg : lstArgs)
            if (strArg.endsWith(".gif"))
                strArg = dir.filePath(strArg);
        const Result result = RunTool(lstArgs);
        QCOMPARE(result.nExit, 0);
        QCOMPARE(result.stderrText, QByteArray());
        const QRegularExpression pattern(
            strPattern, QRegularExpression::DotMatchesEverythingOption);
        QVERIFY2(pattern.match(QString::fromUtf8(result.stdoutText)).hasMatch(), result.stdoutText);
        QVERIFY(!QFile::exists(strOutput));
    }

    void namesAnOutputItCannotWrite()
    {
        const QString strOutput = dir.filePath("no-such-folder/out.gif");
        const Result result = RunTool({ "16", dir.filePath("in.gif"), strOutput });
        QCOMPARE(result.nExit, 1);
        QCOMPARE(result.stderrText,
            "tavrel-compress: cannot write " + QFile::encodeName(strOutput)
                + ": No such file or directory\n");
    }

    void givesTheSameFileOnOneCoreAsOnAll()
    {
        // Twelve noisy frames, so that decoding is shared out among threads.
        Gif_Stream* stream = makeStream(96, 64, makeColormap(200));
        for (unsigned k = 0; k < 12; ++k)
            Gif_AddImage(stream, makeNoisyImage(96, 64, 200, 5 + k));
        const QByteArray gif = writeStream(stream);
        Gif_DeleteStream(stream);
        QVERIFY(writeFile(dir.filePath("noisy.gif"), gif));

        const QString strAll = dir.filePath("all.gif"), strOne = dir.filePath("one.gif");
        QCOMPARE(RunTool({ "48", dir.filePath("noisy.gif"), strAll }).nExit, 0);
        QCOMPARE(RunTool({ "48", dir.filePath("noisy.gif"), strOne }, true).nExit, 0);
        QFile all(strAll), one(strOne);
        QVERIFY(all.open(QIODevice::ReadOnly) && one.open(QIODevice::ReadOnly));
        const QByteArray bytesAll = all.readAll();
        QVERIFY(bytesAll.size() > 1000);
        QVERIFY(bytesAll == one.readAll());
    }

    void refusesBadArgumentsWithUsage_data()
    {
        QTest::addColumn<QStringList>("lstArgs");
        QTest::addColumn<QByteArray>("reason");
        QTest::newRow("no arguments") << QStringList() << QByteArray("missing operand");
        QTest::newRow("no output")
            << QStringList { "64", "in.gif" } << QByteArray("missing operand");
        QTest::newRow("one colour")
            << QStringList { "1", "in.gif", "out.gif" } << QByteArray("COLORS must be");
        QTest::newRow("257 colours")
            << QStringList { "257", "in.gif", "out.gif" } << QByteArray("COLORS must be");
        QTest::newRow("not a number")
            << QStringList { "many", "in.gif", "out.gif" } << QByteArray("COLORS must be");
        QTest::newRow("trailing letters")
            << QStringList { "64k", "in.gif", "out.gif" } << QByteArray("COLORS must be");
        QTest::newRow("too many") << QStringList { "64", "in.gif", "out.gif", "x" }
                                  << QByteArray("too many operands");
    }

    void refusesBadArgumentsWithUsage()
    {
        QFETCH(QStringList, lstArgs);
        QFETCH(QByteArray, reason);
        for (QString& strArg : lstArgs)
            if (strArg.endsWith(".gif"))
                strArg = dir.filePath(strArg);
        const QString strOutput = dir.filePath("out.gif");
        QFile::remove(strOutput);
        const Result result = RunTool(lstArgs);
        QCOMPARE(result.nExit, 2);
        QVERIFY2(result.stderrText.contains(reason), result.stderrText);
        QVERIFY2(result.stderrText.contains("usage: tavrel-compress COLORS IN.gif OUT.gif\n"),
            result.stderrText);
        QVERIFY(!QFile::exists(strOutput));
    }
};

QTEST_GUILESS_MAIN(TestTavrelCompress)
#include "tst_tavrelcompress.moc"
