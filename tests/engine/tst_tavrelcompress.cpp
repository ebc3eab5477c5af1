// The tavrel-compress command as a script sees it: its exit status (0 done, 1 the engine reported
// an error, 2 wrong arguments), the usage line, the engine's messages on standard error and the
// file it writes.

#include "enginetest.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "../support/runtool.h"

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
            << QByteArray("sorbex:   warning: trailing garbage after GIF ignored\n") << true;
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
        QCOMPARE(QFile::exists(strOutput), bWritten);
        if (bWritten)
            QVERIFY(QFile(strOutput).size() > 13);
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
