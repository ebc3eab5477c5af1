// The tavrel-encode command: inputs in order, its options, and a one-line reason with a non-zero
// exit status when it cannot do the job.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/support/frames.h"
#include "tests/support/sanitizer.h"

#include "../support/runtool.h"

namespace {

using Result = ToolResult;

// fnChild runs in the child process before the tool starts. Limits and dropped powers set there
// reach the tool without touching the test itself.
Result RunTool(const QStringList& lstArgs, bool bOneCore = false,
    const std::function<void()>& fnChild = {},
    const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    return RunBuiltTool(QStringLiteral("tavrel-encode"), lstArgs, bOneCore, fnChild, env);
}

// The tool's lines that are not progress.
QStringList Reasons(const QByteArray& stderrText)
{
    // Progress lines end in a percent sign, so "tavrel-encode: 91%" is dropped and "tavrel-encode:
    // out of memory" is kept. Lines without the tool's prefix are passed over here;
    // speaksOnlyInItsOwnLines() is the test that rejects them.
    QStringList lst;
    for (const QString& strLine : QString::fromUtf8(stderrText).split(QLatin1Char('\n')))
        if (strLine.startsWith(QStringLiteral("tavrel-encode: "))
            && !strLine.endsWith(QLatin1Char('%')))
            lst.append(strLine);
    return lst;
}

QByteArray ReadAll(const QString& strPath)
{
    QFile file(strPath);
    // A file that cannot be opened reads as empty, which differs from the non-empty old contents
    // the callers compare with, so a lost file fails their checks.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool WriteAll(const QString& strPath, const QByteArray& data)
{
    QFile file(strPath);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Folder of nFrames frames full of colours, so even small frames give a file of some size.
bool WriteNoisyFrames(const QString& strFolder, int nFrames, int w, int h)
{
    if (!QDir().mkpath(strFolder))
        return false;
    // The fixed seed gives the same frames on every run, so file sizes do not vary between runs.
    QRandomGenerator rng(42);
    for (int i = 0; i < nFrames; ++i) {
        QImage img(w, h, QImage::Format_RGB32);
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                img.setPixel(x, y,
                    qRgb((x * 4 + i * 9) % 256, (y * 5 + static_cast<int>(rng.bounded(40))) % 256,
                        (x * y + i) % 256));
        // Numbers are padded to three digits, as in "007.png", so that the order of names is the
        // order of frames for up to 1000 of them.
        if (!img.save(strFolder + QStringLiteral("/%1.png").arg(i, 3, 10, QLatin1Char('0'))))
            return false;
    }
    return true;
}

// In the child: root's power to pass over file permissions goes, so a read-only folder refuses
// root as it refuses everybody else.
void LowerFilePowers()
{
    // Root gets every power in the bounding set back when it starts a program, so they go from
    // there too.
    prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
    // Dropping from the bounding set needs a privilege that an ordinary user lacks. There the call
    // simply fails, which does no harm because file permissions bind that user already.
    prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
    // Version 3 of the interface passes its 64 capability bits as two 32-bit parts, hence the
    // array of two. The process number 0 means the caller itself.
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[2] {};
    if (syscall(SYS_capget, &header, data) != 0)
        return;
    // The two capabilities have the numbers 1 and 2, so the mask is 2 | 4 = 6 and lies wholly in
    // the first part.
    const unsigned mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    // The sets were read first so that only these bits change and every other power stays as it
    // was.
    data[0].effective &= ~mask;
    data[0].permitted &= ~mask;
    data[0].inheritable &= ~mask;
    syscall(SYS_capset, &header, data);
}

// The delay of the first graphic control extension of a file written by the encoder.
int FirstDelay(const QString& strPath)
{
    QFile file(strPath);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray data = file.readAll();
    // The three bytes are the extension's introducer, its label and its block size of 4. One byte
    // of flags follows at i + 3, then the delay in hundredths of a second with the low byte first:
    // 0C 00 gives 12.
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
    void speaksOnlyInItsOwnLines();
    void printsItsVersion();
    void failedWriteKeepsTheOldFile_data();
    void failedWriteKeepsTheOldFile();
    void outOfMemoryEndsWithOneLine();

private:
    // Shared by all tests and removed with the test object. Files made in one test are still there
    // in the next, so each test uses names of its own.
    QTemporaryDir dir;
    QString strFolder;
};

void TestTavrelEncode::initTestCase()
{
    // The tool is expected beside the test program. Checking this first gives one clear failure
    // instead of one in each test.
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
    // Must be passed over in silence: the folder holds four files, and encodesFolderInNameOrder()
    // expects three frames.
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
    // Red, green, blue is the order a, b, c, although c.bmp was written first. A frame of one
    // colour comes through the palette unchanged, so the images can be compared exactly.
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
    // Half of 20 by 10 is 10 by 5. Blue comes first because c.bmp was named first: files given one
    // by one keep their order and are not sorted.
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
    // The same arguments as before except for the output name; the last one, true, holds the tool
    // to one core.
    QCOMPARE(RunTool({ QStringLiteral("--scale"), QStringLiteral("75"), QStringLiteral("-o"),
                         strOne, strNoisy },
                 true)
                 .nExit,
        0);
    QFile all(strAll), one(strOne);
    QVERIFY(all.open(QIODevice::ReadOnly));
    QVERIFY(one.open(QIODevice::ReadOnly));
    const QByteArray bytes = all.readAll();
    // At 75 percent, 64 by 48 becomes 48 by 36, so 24 frames have 41472 pixels. More than a byte
    // for each shows that the frames really were hard to compress, and that two empty files do not
    // pass as equal.
    QVERIFY(bytes.size() > 24 * 48 * 36);
    QCOMPARE(bytes, one.readAll());
}

void TestTavrelEncode::failsWithOneLineReason_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("outputExpected");
    // The rows that get this far share one path, and the test checks after each that no file has
    // appeared there.
    const QString strOut
        = QDir::tempPath() + QStringLiteral("/tavrel-encode-test-never-written.gif");
    QTest::newRow("missing input")
        << QStringList { QStringLiteral("-o"), strOut, QStringLiteral("/nonexistent/x.png") }
        << QStringLiteral("tavrel-encode: cannot read /nonexistent/x.png") << false;
    // Words in capitals such as FOLDER stand for paths that the test function fills in, since it
    // makes the files itself.
    QTest::newRow("unwritable output")
        << QStringList { QStringLiteral("-o"), QStringLiteral("/nonexistent/out.gif"),
               QStringLiteral("FOLDER") }
        << QStringLiteral("tavrel-encode: cannot write /nonexistent/out.gif") << false;
    QTest::newRow("bad delay") << QStringList { QStringLiteral("--delay"), QStringLiteral("soon"),
        QStringLiteral("-o"), strOut, QStringLiteral("FOLDER") }
                               << QStringLiteral("tavrel-encode: --delay") << false;
    QTest::newRow("no output") << QStringList { QStringLiteral("FOLDER") }
                               << QStringLiteral("tavrel-encode: no output") << false;
    // The file is 700 by 2 pixels, and 10000 percent is a factor of 100, which gives 70000 by 200.
    // GIF stores each side in 16 bits, so 65535 is the most it can hold.
    QTest::newRow("frame too large for a GIF once scaled")
        << QStringList { QStringLiteral("--scale"), QStringLiteral("10000"), QStringLiteral("-o"),
               strOut, QStringLiteral("WIDE") }
        << QStringLiteral("tavrel-encode: cannot encode WIDE: 70000x200 pixels") << false;
    QTest::newRow("unreadable image")
        << QStringList { QStringLiteral("-o"), strOut, QStringLiteral("BROKEN") }
        << QStringLiteral("tavrel-encode: cannot read ") << false;
    // Two of the four inputs are unreadable. The reason must name the earlier one, whichever of
    // them the tool happens to find first.
    QTest::newRow("the first unreadable image in input order")
        << QStringList { QStringLiteral("-o"), strOut, QStringLiteral("FOLDER/a.png"),
               QStringLiteral("BROKEN"), QStringLiteral("FOLDER/b.png"), QStringLiteral("LATE") }
        << QStringLiteral("tavrel-encode: cannot read BROKEN: ") << false;
}

void TestTavrelEncode::failsWithOneLineReason()
{
    QFETCH(QStringList, args);
    QFETCH(QString, reason);
    const QString strBroken = dir.filePath(QStringLiteral("broken.png"));
    QFile broken(strBroken);
    QVERIFY(broken.open(QIODevice::WriteOnly));
    // Starts as a PNG does and then breaks off, so the file exists and opens but cannot be
    // decoded.
    broken.write("\x89PNG but nothing after");
    broken.close();
    // Replaces the word wherever it occurs inside an argument, so "FOLDER/a.png" becomes a full
    // path too.
    args.replaceInStrings(QStringLiteral("FOLDER"), strFolder);
    args.replaceInStrings(QStringLiteral("BROKEN"), strBroken);
    reason.replace(QStringLiteral("BROKEN"), strBroken);
    const QString strLate = dir.filePath(QStringLiteral("late.png"));
    // copy() does not overwrite, so from the second row on it fails and the file left by the first
    // row is used.
    QVERIFY(QFile::copy(strBroken, strLate) || QFile::exists(strLate));
    args.replaceInStrings(QStringLiteral("LATE"), strLate);
    const QString strWide = dir.filePath(QStringLiteral("wide.png"));
    QVERIFY(Filled(700, 2, qRgb(9, 9, 9)).save(strWide));
    args.replaceInStrings(QStringLiteral("WIDE"), strWide);
    reason.replace(QStringLiteral("WIDE"), strWide);
    const Result result = RunTool(args);
    QVERIFY(result.nExit > 0);
    // One line of the tool's own besides progress.
    const QStringList lstReasons = Reasons(result.stderrText);
    QCOMPARE(lstReasons.size(), 1);
    // Only the beginning is compared, because the text after it may come from the system or the
    // image reader.
    QVERIFY2(lstReasons[0].startsWith(reason), qPrintable(lstReasons[0]));
    QVERIFY(
        !QFile::exists(QDir::tempPath() + QStringLiteral("/tavrel-encode-test-never-written.gif")));
}

void TestTavrelEncode::speaksOnlyInItsOwnLines()
{
    // More frames than progress figures between 10 and 90, so mapped frames share a figure; run
    // as a user's shell would, without a display or a runtime folder.
    const QString strMany = dir.filePath(QStringLiteral("many"));
    // There are 81 whole figures from 10 to 90 and 100 frames, so some frames cannot bring a new
    // figure.
    QVERIFY(WriteNoisyFrames(strMany, 100, 4, 4));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* pName : { "XDG_RUNTIME_DIR", "DISPLAY", "QT_QPA_PLATFORM" })
        env.remove(QString::fromLatin1(pName));
    const Result result
        = RunTool({ QStringLiteral("-o"), dir.filePath(QStringLiteral("many.gif")), strMany },
            false, {}, env);
    QCOMPARE(result.nExit, 0);
    QList<int> lstFigures;
    for (const QString& strLine : QString::fromUtf8(result.stderrText).split(QLatin1Char('\n'))) {
        if (strLine.isEmpty())
            continue;
        // Anchored at both ends, so a warning from a library, or a line with anything beside the
        // figure, fails the test.
        const QRegularExpressionMatch match
            = QRegularExpression(QStringLiteral("^tavrel-encode: (\\d+)%$")).match(strLine);
        QVERIFY2(match.hasMatch(), qPrintable(strLine));
        lstFigures.append(match.captured(1).toInt());
    }
    QVERIFY(!lstFigures.isEmpty());
    QCOMPARE(lstFigures.first(), 1);
    QCOMPARE(lstFigures.last(), 100);
    // Strictly rising: a figure that several frames share may be printed only once.
    for (qsizetype i = 1; i < lstFigures.size(); ++i)
        QVERIFY2(lstFigures[i] > lstFigures[i - 1],
            qPrintable(QStringLiteral("%1 after %2").arg(lstFigures[i]).arg(lstFigures[i - 1])));
    QCOMPARE(DecodeAll(dir.filePath(QStringLiteral("many.gif"))).size(), 100);
}

void TestTavrelEncode::printsItsVersion()
{
    const Result result = RunTool({ QStringLiteral("--version") });
    QCOMPARE(result.nExit, 0);
    // Accepts two or three numbers, such as 1.2 or 1.2.3, followed by a line end and nothing more.
    QVERIFY2(QRegularExpression(QStringLiteral("^tavrel-encode \\d+\\.\\d+(\\.\\d+)?\n$"))
                 .match(QString::fromUtf8(result.stdoutText))
                 .hasMatch(),
        result.stdoutText.constData());
    QCOMPARE(result.stderrText, QByteArray());
}

void TestTavrelEncode::failedWriteKeepsTheOldFile_data()
{
    QTest::addColumn<QString>("strHow");
    QTest::addColumn<QString>("strReason");
    // A file size limit fails every write past it as a full disk would (with its own reason).
    QTest::newRow("write fails part way")
        << "limit" << QString::fromLocal8Bit(std::strerror(EFBIG));
    QTest::newRow("read-only folder") << "readonly" << QStringLiteral("no writable folder");
}

void TestTavrelEncode::failedWriteKeepsTheOldFile()
{
    QFETCH(QString, strHow);
    QFETCH(QString, strReason);
    const QString strFrames = dir.filePath(QStringLiteral("keep-frames"));
    // The second row finds the frames made by the first and uses them again.
    if (!QFileInfo::exists(strFrames))
        QVERIFY(WriteNoisyFrames(strFrames, 4, 64, 48));
    // Qt replaces the capital X's with random characters, so each row has a folder of its own
    // whose permissions can be changed freely.
    QTemporaryDir outDir(dir.filePath(QStringLiteral("out-XXXXXX")));
    const QString strOut = outDir.filePath(QStringLiteral("old.gif"));
    const QByteArray old("an older file that must survive a failed encode");
    QVERIFY(WriteAll(strOut, old));

    std::function<void()> fnChild;
    if (strHow == QLatin1String("limit")) {
        fnChild = [] {
            // Going past the limit raises this signal, which by default kills the process.
            // Ignored, it lets the write fail with EFBIG instead, and the setting carries over
            // when the tool is started.
            std::signal(SIGXFSZ, SIG_IGN);
            // 4096 bytes, far less than four noisy frames of 64 by 48 pixels take, so some of the
            // output is written before the failure.
            rlimit small { 4096, 4096 };
            setrlimit(RLIMIT_FSIZE, &small);
        };
    } else {
        // The folder can still be entered and read but takes no new files. The old file's own
        // permissions are not changed.
        QVERIFY(
            QFile::setPermissions(outDir.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        fnChild = LowerFilePowers;
    }
    const Result result = RunTool({ QStringLiteral("-o"), strOut, strFrames }, false, fnChild);
    // Given back before the checks, since a failing one returns at once and the temporary folder
    // could then not be emptied.
    QFile::setPermissions(
        outDir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QCOMPARE(result.nExit, 1);
    const QStringList lstReasons = Reasons(result.stderrText);
    QCOMPARE(lstReasons.size(), 1);
    QVERIFY2(
        lstReasons[0].startsWith(QStringLiteral("tavrel-encode: cannot write %1: ").arg(strOut))
            && lstReasons[0].contains(strReason),
        qPrintable(lstReasons[0]));
    QCOMPARE(ReadAll(strOut), old);
    // Nothing half-written is left beside it.
    QCOMPARE(QDir(outDir.path()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("old.gif") });
}

void TestTavrelEncode::outOfMemoryEndsWithOneLine()
{
    // The sanitizer reserves a huge range of addresses at start-up, so under this limit the tool
    // would not even get going.
    if (UnderAddressSanitizer())
        QSKIP("AddressSanitizer needs far more address space than the limit leaves");
    // Three frames of 10000 x 10000 pixels once scaled: each fits in a frame, together they need
    // far more than the limit allows. The same tool encodes them unscaled under the same limit.
    const QString strFrames = dir.filePath(QStringLiteral("oom-frames"));
    QVERIFY(WriteNoisyFrames(strFrames, 3, 100, 100));
    const QString strOut = dir.filePath(QStringLiteral("oom.gif"));
    const QByteArray old("kept when memory runs out");
    QVERIFY(WriteAll(strOut, old));
    const auto fnLimit = [] {
        // 1 GiB, about 1074 million bytes. A scaled frame at four bytes a pixel takes 400 million,
        // so two fit and three, at 1200 million, do not. The cast comes first so that the shift is
        // done in the wider type.
        const rlim_t nBytes = rlim_t(1) << 30;
        rlimit small { nBytes, nBytes };
        setrlimit(RLIMIT_AS, &small);
    };
    const Result big = RunTool({ QStringLiteral("--scale"), QStringLiteral("10000"),
                                   QStringLiteral("-o"), strOut, strFrames },
        false, fnLimit);
    QCOMPARE(big.nExit, 1);
    // The whole list is compared, so a second reason or a different wording fails.
    QCOMPARE(
        Reasons(big.stderrText), QStringList { QStringLiteral("tavrel-encode: out of memory") });
    QCOMPARE(ReadAll(strOut), old);

    // The counterpart to the run above: the same limit without scaling succeeds, so it was the
    // size of the frames and not the limit alone that ended the first run.
    const Result small = RunTool({ QStringLiteral("-o"), strOut, strFrames }, false, fnLimit);
    QCOMPARE(small.nExit, 0);
    QCOMPARE(DecodeAll(strOut).size(), 3);
}

QTEST_MAIN(TestTavrelEncode)
#include "tst_tavrelencode.moc"
