// The worker's encoding when memory runs out: it fails like any failed encoding. The worker still
// reports the end, writes no file and keeps its frames, and the program goes on. Run in a child
// process of this test (the same program, started with --child) under a small address-space
// limit, so the rest of the machine and this process keep their memory.
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <cstdio>
#include <cstring>
#include <sys/resource.h>

#include "recording/gifthread.h"
#include "recording/tempgif.h"
#include "tests/support/frames.h"
#include "tests/support/sanitizer.h"

namespace {

// Runs in the child: three frames whose scaled copies (16000 x 16000 each) fit in a frame but not
// in the limit, not even one of them: the encoder holds only the frames in flight, so on a
// machine of one core a copy that fitted alone would be encoded. Prints what a caller would see,
// one fact a line.
int RunChild(int argc, char* argv[])
{
    QGuiApplication app(argc, argv);
    const float fRatio = QString::fromLatin1(argv[2]).toFloat();
    GifThread thread;
    for (int i = 0; i < 3; ++i)
        thread.lstImg.append(NewFrame(Filled(100, 100, qRgb(60 * i, 120, 200)), 7));
    QSignalSpy spyProgress(&thread, &GifThread::sendEncodeIngMsgToMain);
    QSignalSpy spyDone(&thread, &GifThread::sendEncodeEndMsgToMain);
    thread.start();
    thread.revEncodeMsgFromMain(fRatio);
    const bool bEnded = spyDone.wait(120000);
    std::printf("ended %d\n", bEnded ? 1 : 0);
    if (bEnded) {
        const int nFileID = spyDone.first().first().toInt();
        std::printf("file %d\n", QFile::exists(TempGifPath(nFileID)) ? 1 : 0);
    }
    std::printf("frames %d\n", int(thread.lstImg.size()));
    std::printf(
        "first progress %d\n", spyProgress.isEmpty() ? -1 : spyProgress.first().first().toInt());
    // Still running and answering: a capture after the failure is served.
    QSignalSpy spyIng(&thread, &GifThread::sendCaptureIngMsgToMain);
    thread.revCaptureMsgFromMain(0, 0, 8, 8, 25);
    std::printf("captures after %d\n", spyIng.wait(30000) ? 1 : 0);
    thread.revEndThread();
    std::printf("quit %d\n", thread.wait(30000) ? 1 : 0);
    std::fflush(stdout);
    return 0;
}

} // namespace

class TestEncodeOutOfMemory : public QObject {
    Q_OBJECT
private slots:
    void failedEncodingReportsTheEndAndKeepsFrames_data()
    {
        QTest::addColumn<QString>("strRatio");
        QTest::addColumn<int>("nFile");
        QTest::newRow("fits: the control") << "100" << 1;
        QTest::newRow("out of memory") << "16000" << 0;
    }

    void failedEncodingReportsTheEndAndKeepsFrames()
    {
        if (UnderAddressSanitizer())
            QSKIP("AddressSanitizer needs far more address space than the limit leaves");
        QFETCH(QString, strRatio);
        QFETCH(int, nFile);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        child.setProcessEnvironment(env);
        child.setChildProcessModifier([] {
            const rlim_t nBytes = rlim_t(1) << 30;
            const rlimit limit { nBytes, nBytes };
            setrlimit(RLIMIT_AS, &limit);
        });
        child.start(
            QCoreApplication::applicationFilePath(), { QStringLiteral("--child"), strRatio });
        QVERIFY(child.waitForFinished(180000));
        const QByteArray out = child.readAllStandardOutput();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
            qPrintable(QString::fromUtf8(out + child.readAllStandardError())));
        QCOMPARE(QString::fromUtf8(out),
            QStringLiteral("ended 1\nfile %1\nframes 3\nfirst progress 1\ncaptures after 1\n"
                           "quit 1\n")
                .arg(nFile));
    }
};

int main(int argc, char* argv[])
{
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0)
        return RunChild(argc, argv);
    QGuiApplication app(argc, argv);
    TestEncodeOutOfMemory test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_encodeoutofmemory.moc"
