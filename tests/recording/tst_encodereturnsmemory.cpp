// After an encoding the process gives the memory of the encoding's scaled copies back to the
// system, as the program is set up to at start: what stays resident is the frames and little
// more, however many encodings ran.
#include <QFile>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

#include "recording/gifthread.h"
#include "recording/sparememory.h"
#include "recording/tempgif.h"
#include "tests/support/frames.h"
#include "tests/support/sanitizer.h"

namespace {

// The process's resident memory in KB, from the kernel's own account.
qint64 ResidentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

} // namespace

class TestEncodeReturnsMemory : public QObject {
    Q_OBJECT
private slots:
    void encodingsLeaveNoMemoryBehind()
    {
        if (UnderAddressSanitizer())
            QSKIP("AddressSanitizer's allocator holds freed memory in its quarantine");
        GifThread thread;
        // 60 frames of 640 x 360 with detail, which the encoding scales to 1280 x 720: its
        // 24-bit copies alone take 166 MB, spread over the threads that map them.
        for (int i = 0; i < 60; ++i) {
            QImage img = Filled(640, 360, qRgb(4 * i, 100, 200));
            for (int y = 0; y < img.height(); y += 7)
                for (int x = 0; x < img.width(); x += 3)
                    img.setPixel(x, y, qRgb(x % 256, y % 256, i));
            thread.lstImg.append(NewFrame(img, 10));
        }
        QSignalSpy spyDone(&thread, &GifThread::sendEncodeEndMsgToMain);
        thread.start();
        const qint64 nBeforeKb = ResidentKb();
        QVERIFY(nBeforeKb > 0);
        for (int nRun = 1; nRun <= 3; ++nRun) {
            thread.revEncodeMsgFromMain(200.0f);
            QVERIFY(spyDone.wait(120000));
            QFile::remove(TempGifPath(spyDone.takeFirst().first().toInt()));
            const qint64 nGrowthKb = ResidentKb() - nBeforeKb;
            // Kept, the copies' memory stays at 90 to 170 MB after each run.
            QVERIFY2(nGrowthKb < 40 * 1024,
                qPrintable(QStringLiteral("run %1 left %2 KB").arg(nRun).arg(nGrowthKb)));
        }
        thread.revEndThread();
        QVERIFY(thread.wait(30000));
    }
};

int main(int argc, char* argv[])
{
    ReturnLargeBlocksAtOnce(); // as the program's start does
    QGuiApplication app(argc, argv);
    TestEncodeReturnsMemory test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_encodereturnsmemory.moc"
