// The tavrel-encode command: inputs in order, its options, and a one-line reason with a non-zero
// exit status when it cannot do the job.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include "../support/runtool.h"

namespace {

using Result = ToolResult;

Result RunTool(const QStringList& lstArgs, bool bOneCore = false)
{
    return RunBuiltTool(QStringLiteral("tavrel-encode"), lstArgs, bOneCore);
}

QImage Filled(int w, int h, QRgb rgb)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(rgb);
    return img;
}

QList<QImage> DecodeAll(const QString& strPath)
{
    QImageReader reader(strPath);
    QList<QImage> lst;
    for (QImage img = reader.read(); !img.isNull(); img = reader.read())
        lst.append(img.convertToFormat(QImage::Format_RGB32));
    return lst;
}

// The delay of the first graphic control extension of a file written by the encoder.
int FirstDelay(const QString& strPath)
{
    QFile file(strPath);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray data = file.readAll();
    const qsizetype i = data.indexOf(QByteArray("\x21\xF9\x04", 3));
    return i < 0 ? -1 : static_cast<uchar>(data[i + 4]) | (static_cast<uchar>(data[i + 5]) << 8);
}

} // namespace

class TestTavrelEncode : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void encodesFolderInNameOrder();
    void encodesFilesInGivenOrderAndScales();
    void givesTheSameFileOnOneCoreAsOnAll();
    void failsWithOneLineReason_data();
    void failsWithOneLineReason();

private:
    QTemporaryDir dir;
    QString strFolder;
};

void TestTavrelEncode::initTestCase()
{
    QVERIFY(
        QFile::exists(QCoreApplication::applicationDirPath() + QStringLiteral("/tavrel-encode")));
    strFolder = dir.filePath(QStringLiteral("frames"));
    QVERIFY(QDir().mkpath(strFolder));
    // Written out of name order, in three formats, with a file that is not an image beside them.
    QVERIFY(Filled(20, 10, qRgb(0, 0, 255)).save(strFolder + QStringLiteral("/c.bmp")));
    QVERIFY(Filled(20, 10, qRgb(255, 0, 0)).save(strFolder + QStringLiteral("/a.png")));
    QVERIFY(Filled(20, 10, qRgb(0, 255, 0)).save(strFolder + QStringLiteral("/b.png")));
    QFile notes(strFolder + QStringLiteral("/notes.txt"));
    QVERIFY(notes.open(QIODevice::WriteOnly));
    notes.write("not a frame");
}

void TestTavrelEncode::encodesFolderInNameOrder()
{
    const QString strOut = dir.filePath(QStringLiteral("folder.gif"));
    const Result result = RunTool({ QStringLiteral("--delay"), QStringLiteral("12"),
        QStringLiteral("-o"), strOut, strFolder });
    QCOMPARE(result.nExit, 0);
    QVERIFY(result.stderrText.contains("91%"));
    const QList<QImage> lstFrames = DecodeAll(strOut);
    QCOMPARE(lstFrames.size(), 3);
    QCOMPARE(lstFrames[0], Filled(20, 10, qRgb(255, 0, 0)));
    QCOMPARE(lstFrames[1], Filled(20, 10, qRgb(0, 255, 0)));
    QCOMPARE(lstFrames[2], Filled(20, 10, qRgb(0, 0, 255)));
    QCOMPARE(FirstDelay(strOut), 12);
}

void TestTavrelEncode::encodesFilesInGivenOrderAndScales()
{
    const QString strOut = dir.filePath(QStringLiteral("files.gif"));
    QFile old(strOut);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("an older file, replaced");
    old.close();
    const Result result
        = RunTool({ QStringLiteral("--scale"), QStringLiteral("50"), QStringLiteral("-o"), strOut,
            strFolder + QStringLiteral("/c.bmp"), strFolder + QStringLiteral("/a.png") });
    QCOMPARE(result.nExit, 0);
    const QList<QImage> lstFrames = DecodeAll(strOut);
    QCOMPARE(lstFrames.size(), 2);
    QCOMPARE(lstFrames[0], Filled(10, 5, qRgb(0, 0, 255)));
    QCOMPARE(lstFrames[1], Filled(10, 5, qRgb(255, 0, 0)));
    QCOMPARE(FirstDelay(strOut), 5); // the default
}

void TestTavrelEncode::givesTheSameFileOnOneCoreAsOnAll()
{
    // Thousands of colours, so the palette is reduced and the error diffused everywhere; the
    // frames are mapped and compressed on several threads unless the tool has one core.
    const QString strNoisy = dir.filePath(QStringLiteral("noisy"));
    QVERIFY(QDir().mkpath(strNoisy));
    QRandomGenerator rng(42);
    for (int i = 0; i < 24; ++i) {
        QImage img(64, 48, QImage::Format_RGB32);
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                img.setPixel(x, y,
                    qRgb((x * 4 + i * 9) % 256, (y * 5 + static_cast<int>(rng.bounded(40))) % 256,
                        (x * y + i) % 256));
        QVERIFY(img.save(strNoisy + QStringLiteral("/%1.png").arg(i, 2, 10, QLatin1Char('0'))));
    }
    const QString strAll = dir.filePath(QStringLiteral("all-cores.gif"));
    const QString strOne = dir.filePath(QStringLiteral("one-core.gif"));
    QCOMPARE(RunTool({ QStringLiteral("--scale"), QStringLiteral("75"), QStringLiteral("-o"),
                         strAll, strNoisy })
                 .nExit,
        0);
    QCOMPARE(RunTool({ QStringLiteral("--scale"), QStringLiteral("75"), QStringLiteral("-o"),
                         strOne, strNoisy },
                 true)
                 .nExit,
        0);
    QFile all(strAll), one(strOne);
    QVERIFY(all.open(QIODevice::ReadOnly));
    QVERIFY(one.open(QIODevice::ReadOnly));
    const QByteArray bytes = all.readAll();
    QVERIFY(bytes.size() > 24 * 48 * 36);
    QCOMPARE(bytes, one.readAll());
}

void TestTavrelEncode::failsWithOneLineReason_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("outputExpected");
    const QString strOut
        = QDir::tempPath() + QStringLiteral("/tavrel-encode-test-never-written.gif");
    QTest::newRow("missing input")
        << QStringList { QStringLiteral("-o"), strOut, QStringLiteral("/nonexistent/x.png") }
        << QStringLiteral("tavrel-encode: cannot read /nonexistent/x.png") << false;
    QTest::newRow("unwritable output")
        << QStringList { QStringLiteral("-o"), QStringLiteral("/nonexistent/out.gif"),
               QStringLiteral("FOLDER") }
        << QStringLiteral("tavrel-encode: cannot write /nonexistent/out.gif") << false;
    QTest::newRow("bad delay") << QStringList { QStringLiteral("--delay"), QStringLiteral("soon"),
        QStringLiteral("-o"), strOut, QStringLiteral("FOLDER") }
                               << QStringLiteral("tavrel-encode: --delay") << false;
    QTest::newRow("no output") << QStringList { QStringLiteral("FOLDER") }
                               << QStringLiteral("tavrel-encode: no output") << false;
    QTest::newRow("frame too large for a GIF once scaled")
        << QStringList { QStringLiteral("--scale"), QStringLiteral("10000"), QStringLiteral("-o"),
               strOut, QStringLiteral("WIDE") }
        << QStringLiteral("tavrel-encode: cannot encode WIDE: 70000x200 pixels") << false;
    QTest::newRow("unreadable image")
        << QStringList { QStringLiteral("-o"), strOut, QStringLiteral("BROKEN") }
        << QStringLiteral("tavrel-encode: cannot read ") << false;
}

void TestTavrelEncode::failsWithOneLineReason()
{
    QFETCH(QStringList, args);
    QFETCH(QString, reason);
    const QString strBroken = dir.filePath(QStringLiteral("broken.png"));
    QFile broken(strBroken);
    QVERIFY(broken.open(QIODevice::WriteOnly));
    broken.write("\x89PNG but nothing after");
    broken.close();
    args.replaceInStrings(QStringLiteral("FOLDER"), strFolder);
    args.replaceInStrings(QStringLiteral("BROKEN"), strBroken);
    const QString strWide = dir.filePath(QStringLiteral("wide.png"));
    QVERIFY(Filled(700, 2, qRgb(9, 9, 9)).save(strWide));
    args.replaceInStrings(QStringLiteral("WIDE"), strWide);
    reason.replace(QStringLiteral("WIDE"), strWide);
    const Result result = RunTool(args);
    QVERIFY(result.nExit > 0);
    // One line of the tool's own besides progress (the platform may add warnings of its own).
    QStringList lstReasons;
    for (const QString& strLine : QString::fromUtf8(result.stderrText).split(QLatin1Char('\n')))
        if (strLine.startsWith(QStringLiteral("tavrel-encode: "))
            && !strLine.endsWith(QLatin1Char('%')))
            lstReasons.append(strLine);
    QCOMPARE(lstReasons.size(), 1);
    QVERIFY2(lstReasons[0].startsWith(reason), qPrintable(lstReasons[0]));
    QVERIFY(
        !QFile::exists(QDir::tempPath() + QStringLiteral("/tavrel-encode-test-never-written.gif")));
}

QTEST_MAIN(TestTavrelEncode)
#include "tst_tavrelencode.moc"
