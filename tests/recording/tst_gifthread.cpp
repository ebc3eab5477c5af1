#include "recording/cursoroverlay.h"
#include "recording/gifthread.h"
#include "recording/tempgif.h"
#include "tests/support/patternsource.h"
#include "tests/support/screenfixture.h"

#include <QCursor>
#include <QFile>
#include <QGuiApplication>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <cstdlib>

#if __has_include(<xcb/xfixes.h>)
#include <xcb/xfixes.h>
#define TAVREL_TEST_XFIXES 1
#endif
#include <QSignalSpy>
#include <QTest>

#include <memory>

// The worker on its own: commands are its public slots, reports are watched with signal spies,
// and frames are compared with known pixels put on the X screen.
class TestGifThread : public QObject {
    Q_OBJECT

private slots:
    void grabsTheScreenRectangle();
    void frameDelayFollowsRate_data();
    void frameDelayFollowsRate();
    void startFreesPreviousFrames();
    void everyCaptureEndsWithOneReport();
    void quitWhileCapturingFreesFrames();
    void encodeReportsProgressAndId();
    void quitDuringEncodingStopsTheLoop();
    void pacerSleepsUntilTheNextFrameIsDue_data();
    void pacerSleepsUntilTheNextFrameIsDue();
    void pointerIsDrawnWhenAskedFor_data();
    void pointerIsDrawnWhenAskedFor();
    void handedSourceServesOneCapture_data();
    void handedSourceServesOneCapture();
    void handedSourceStopsAtTheGifLimit();
    void handedSourceOfAnUntakenCaptureGoesWithItsEnd();

private:
    // Starts a capture of rc at nRate and ends it once nFrames frames were reported.
    static void Record(GifThread& thread, const QRect& rc, int nRate, int nFrames);
};

namespace {

// Far from where other tests' windows open, so tests running side by side do not cover it.
const QPoint kPatternAt(1100, 20);

struct RunningThread {
    GifThread thread;
    RunningThread() { thread.start(); }
    ~RunningThread()
    {
        thread.revEndThread();
        thread.wait();
    }
};

} // namespace

void TestGifThread::Record(GifThread& thread, const QRect& rc, int nRate, int nFrames)
{
    QSignalSpy spyIng(&thread, &GifThread::sendCaptureIngMsgToMain);
    QSignalSpy spyEnd(&thread, &GifThread::sendCaptureEndMsgToMain);
    thread.revCaptureMsgFromMain(rc.x(), rc.y(), rc.width(), rc.height(), nRate);
    QTRY_VERIFY_WITH_TIMEOUT(spyIng.size() >= nFrames, 20000);
    thread.revEndCaptureMsgFromMain();
    QTRY_COMPARE_WITH_TIMEOUT(spyEnd.size(), 1, 5000);
}

void TestGifThread::grabsTheScreenRectangle()
{
    const QImage pattern = MakeTestPattern(QSize(120, 90));
    std::unique_ptr<QWidget> window(ShowPatternOnScreen(pattern, kPatternAt));
    QVERIFY(SameRgb(GrabScreen(QRect(kPatternAt, pattern.size())), pattern));

    RunningThread worker;
    QSignalSpy spyIng(&worker.thread, &GifThread::sendCaptureIngMsgToMain);
    QSignalSpy spyEnd(&worker.thread, &GifThread::sendCaptureEndMsgToMain);
    // A rectangle inside the pattern, so an offset or a size mix-up shows as different pixels.
    const QRect rc(kPatternAt + QPoint(10, 7), QSize(80, 60));
    Record(worker.thread, rc, 25, 3);
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(spyEnd.first().first().toInt(), int(worker.thread.lstImg.size()));
    QVERIFY(worker.thread.lstImg.size() >= 3);
    for (int i = 0; i < spyIng.size(); ++i)
        QCOMPARE(spyIng.at(i).first().toInt(), i + 1);
    const QImage expected = pattern.copy(QRect(QPoint(10, 7), QSize(80, 60)));
    for (CxFrame* frame : worker.thread.lstImg) {
        QVERIFY(frame->HasPicture());
        QVERIFY(SameRgb(frame->Image(), expected));
    }
}

void TestGifThread::frameDelayFollowsRate_data()
{
    QTest::addColumn<int>("nRate");
    QTest::addColumn<int>("nDelay");
    QTest::newRow("25 per second") << 25 << 4;
    QTest::newRow("20 per second") << 20 << 5;
    QTest::newRow("15 per second") << 15 << 6;
    QTest::newRow("10 per second") << 10 << 10;
    QTest::newRow("5 per second") << 5 << 20;
    QTest::newRow("3 per second") << 3 << 33;
    QTest::newRow("1 per second") << 1 << 100;
    QTest::newRow("stored rate 12") << 12 << 8;
    QTest::newRow("damaged rate 0 captures at 20") << 0 << 5;
    QTest::newRow("damaged rate -4 captures at 20") << -4 << 5;
}

void TestGifThread::frameDelayFollowsRate()
{
    QFETCH(int, nRate);
    QFETCH(int, nDelay);
    RunningThread worker;
    Record(worker.thread, QRect(0, 0, 16, 16), nRate, 2);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(worker.thread.lstImg.size() >= 2);
    for (CxFrame* frame : worker.thread.lstImg)
        QCOMPARE(frame->nDelay, nDelay);
}

void TestGifThread::startFreesPreviousFrames()
{
    RunningThread worker;
    Record(worker.thread, QRect(0, 0, 16, 16), 25, 4);
    if (QTest::currentTestFailed())
        return;
    // A frame of a size no grab produces: it must be gone when the next recording starts.
    auto* foreign = new CxFrame;
    foreign->SetPicture(QImage(3, 3, QImage::Format_RGB32));
    worker.thread.lstImg.prepend(foreign);

    QSignalSpy spyIng(&worker.thread, &GifThread::sendCaptureIngMsgToMain);
    Record(worker.thread, QRect(0, 0, 20, 10), 25, 1);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(spyIng.first().first().toInt(), 1);
    for (CxFrame* frame : worker.thread.lstImg)
        QCOMPARE(frame->PictureSize(), QSize(20, 10));
}

void TestGifThread::everyCaptureEndsWithOneReport()
{
    RunningThread worker;
    QSignalSpy spyEnd(&worker.thread, &GifThread::sendCaptureEndMsgToMain);
    // At 1 frame per second the loop sleeps long enough that the end command arrives before it
    // has taken up the capture command.
    for (int i = 1; i <= 3; ++i) {
        worker.thread.revCaptureMsgFromMain(0, 0, 8, 8, 1);
        worker.thread.revEndCaptureMsgFromMain();
        QTRY_COMPARE_WITH_TIMEOUT(spyEnd.size(), i, 5000);
        QCOMPARE(spyEnd.last().first().toInt(), int(worker.thread.lstImg.size()));
    }
    // A report that came twice for one capture would have arrived before the next one.
    Record(worker.thread, QRect(0, 0, 8, 8), 25, 2);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(spyEnd.size(), 4);
}

void TestGifThread::quitWhileCapturingFreesFrames()
{
    GifThread thread;
    QSignalSpy spyIng(&thread, &GifThread::sendCaptureIngMsgToMain);
    QSignalSpy spyEnd(&thread, &GifThread::sendCaptureEndMsgToMain);
    thread.start();
    thread.revCaptureMsgFromMain(0, 0, 32, 32, 25);
    QTRY_VERIFY_WITH_TIMEOUT(spyIng.size() >= 3, 10000);
    thread.revEndThread();
    QVERIFY(thread.wait(10000));
    QVERIFY(thread.lstImg.isEmpty());
    // Reports still queued are delivered now; none of them may be an end report, and no grab
    // can follow because the loop has returned.
    QCoreApplication::processEvents();
    QCOMPARE(spyEnd.size(), 0);
    QVERIFY(thread.isFinished());
}

void TestGifThread::encodeReportsProgressAndId()
{
    RunningThread worker;
    Record(worker.thread, QRect(0, 0, 24, 24), 25, 2);
    if (QTest::currentTestFailed())
        return;
    QSignalSpy spyProgress(&worker.thread, &GifThread::sendEncodeIngMsgToMain);
    QSignalSpy spyDone(&worker.thread, &GifThread::sendEncodeEndMsgToMain);
    QSignalSpy spyEnd(&worker.thread, &GifThread::sendCaptureEndMsgToMain);
    worker.thread.revEncodeMsgFromMain(50.0f);
    QVERIFY(spyDone.wait(30000));
    QVERIFY(!spyProgress.isEmpty());
    QCOMPARE(spyProgress.first().first().toInt(), 1);
    const int nFileID = spyDone.first().first().toInt();
    QVERIFY2(nFileID >= 1000 && nFileID <= 9998, qPrintable(QString::number(nFileID)));

    // The worker is idle again and answers the next capture, with no end report of its own for
    // the encoding in between.
    Record(worker.thread, QRect(0, 0, 8, 8), 25, 1);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(spyEnd.size(), 1);
    QFile::remove(TempGifPath(nFileID));
}

void TestGifThread::quitDuringEncodingStopsTheLoop()
{
    GifThread thread;
    thread.start();
    Record(thread, QRect(0, 0, 24, 24), 25, 2);
    if (QTest::currentTestFailed()) {
        thread.revEndThread();
        thread.wait();
        return;
    }
    // The quit command lands while the encoding runs: sent from the worker's own first progress
    // report, before the encoder has started.
    connect(
        &thread, &GifThread::sendEncodeIngMsgToMain, &thread,
        [&thread](int nPercent) {
            if (nPercent == 1)
                thread.revEndThread();
        },
        Qt::DirectConnection);
    QSignalSpy spyDone(&thread, &GifThread::sendEncodeEndMsgToMain);
    thread.revEncodeMsgFromMain(100.0f);
    // The loop must leave by itself; the window waits for it without a time limit.
    const bool bStopped = thread.wait(30000);
    if (!bStopped) {
        thread.revEndThread();
        thread.wait();
    }
    QVERIFY2(bStopped, "the worker went on after a quit sent during encoding");
    QCOMPARE(spyDone.size(), 1);
    QVERIFY(thread.lstImg.isEmpty());
    QFile::remove(TempGifPath(spyDone.first().first().toInt()));
}

void TestGifThread::pacerSleepsUntilTheNextFrameIsDue_data()
{
    // Each row is a run of passes at a 40 ms period starting at 0: when each pass ended, and
    // the sleep the loop must take after it (milliseconds, as nanoseconds are too long to read).
    QTest::addColumn<QList<int>>("lstPassEnds");
    QTest::addColumn<QList<int>>("lstSleeps");
    QTest::newRow("grab shorter than the period") << QList<int> { 10 } << QList<int> { 30 };
    QTest::newRow("grab as long as the period") << QList<int> { 40 } << QList<int> { 0 };
    QTest::newRow("grab longer than the period") << QList<int> { 55 } << QList<int> { 0 };
    QTest::newRow("steady 10 ms grabs keep a 40 ms beat")
        << QList<int> { 10, 50, 90 } << QList<int> { 30, 30, 30 };
    // Woken 2 ms late at 42: the next sleep is 2 ms shorter, so frame 3 is due at 80 again.
    QTest::newRow("a late wake-up is made up")
        << QList<int> { 10, 52, 90 } << QList<int> { 30, 28, 30 };
    // The pass ending at 55 overran its period: the beat starts again there, not in a burst.
    QTest::newRow("after an overrun the beat starts again")
        << QList<int> { 55, 65, 105 } << QList<int> { 0, 30, 30 };
    QTest::newRow("idle passes take no time")
        << QList<int> { 0, 40, 80 } << QList<int> { 40, 40, 40 };
}

void TestGifThread::pacerSleepsUntilTheNextFrameIsDue()
{
    QFETCH(QList<int>, lstPassEnds);
    QFETCH(QList<int>, lstSleeps);
    const qint64 nMs = 1000000;
    CxPacer pacer(0);
    QList<int> lstGot;
    for (int nEnd : lstPassEnds)
        lstGot << int(pacer.SleepAfterPass(nEnd * nMs, 40 * nMs) / nMs);
    QCOMPARE(lstGot, lstSleeps);
}

namespace {

#ifdef TAVREL_TEST_XFIXES
// The server's own view of the pointer: its image (premultiplied ARGB) and where that image's
// top-left pixel lies on the screen.
struct ServerPointer {
    QImage img;
    QPoint ptTopLeft;
    QPoint ptPosition;
};

ServerPointer ReadServerPointer()
{
    xcb_connection_t* c
        = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
    ServerPointer pointer;
    xcb_xfixes_query_version_reply_t* version
        = xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 2, 0), nullptr);
    std::free(version);
    xcb_xfixes_get_cursor_image_reply_t* reply
        = xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr);
    if (reply == nullptr)
        return pointer;
    pointer.ptPosition = QPoint(reply->x, reply->y);
    pointer.ptTopLeft = QPoint(reply->x - reply->xhot, reply->y - reply->yhot);
    const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply);
    pointer.img = QImage(reply->width, reply->height, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < reply->height; ++y)
        for (int x = 0; x < reply->width; ++x)
            pointer.img.setPixel(x, y, pixels[y * reply->width + x]);
    std::free(reply);
    return pointer;
}
#endif

} // namespace

void TestGifThread::pointerIsDrawnWhenAskedFor_data()
{
    // The pattern lies at kPatternAt, 160x120; the capture rectangle is its middle.
    QTest::addColumn<bool>("bRecordCursor");
    QTest::addColumn<QPoint>("ptPointer");
    QTest::addColumn<bool>("bTouches");
    const QPoint ptInside = kPatternAt + QPoint(70, 50);
    QTest::newRow("off: the frame is the screen") << false << ptInside << false;
    QTest::newRow("on: drawn at the hot spot") << true << ptInside << true;
    QTest::newRow("on: outside the rectangle") << true << kPatternAt + QPoint(150, 110) << false;
    // The hot spot a little left of the rectangle: only the image's right part is in it.
    QTest::newRow("on: across the left edge") << true << kPatternAt + QPoint(16, 50) << true;
}

void TestGifThread::pointerIsDrawnWhenAskedFor()
{
#ifndef TAVREL_TEST_XFIXES
    QSKIP("built without the XFixes headers");
#else
    QFETCH(bool, bRecordCursor);
    QFETCH(QPoint, ptPointer);
    QFETCH(bool, bTouches);
    QVERIFY(CursorOverlay::PointerImageOffered());
    const QImage pattern = MakeTestPattern(QSize(160, 120));
    std::unique_ptr<QWidget> window(ShowPatternOnScreen(pattern, kPatternAt));
    const QRect rc(kPatternAt + QPoint(20, 20), QSize(120, 80));
    QCursor::setPos(ptPointer);
    QTRY_COMPARE(ReadServerPointer().ptPosition, ptPointer);
    const ServerPointer pointer = ReadServerPointer();
    QVERIFY(!pointer.img.isNull());

    RunningThread worker;
    worker.thread.SetRecordCursor(bRecordCursor);
    Record(worker.thread, rc, 25, 1);
    if (QTest::currentTestFailed())
        return;
    const QImage frame
        = worker.thread.lstImg.first()->Image().convertToFormat(QImage::Format_RGB32);
    const QImage screen = pattern.copy(rc.translated(-kPatternAt));
    QCOMPARE(frame.size(), screen.size());
    const QRect rcBox = QRect(pointer.ptTopLeft - rc.topLeft(), pointer.img.size());
    int nChanged = 0;
    for (int y = 0; y < frame.height(); ++y) {
        for (int x = 0; x < frame.width(); ++x) {
            const QRgb s = screen.pixel(x, y);
            const QRgb f = frame.pixel(x, y);
            if (!bRecordCursor || !rcBox.contains(x, y)) {
                // Outside the pointer's box, or with the option off, exactly the screen.
                QCOMPARE(f & 0xffffffu, s & 0xffffffu);
                continue;
            }
            // The pointer's premultiplied pixel over the screen: c + s * (255 - alpha) / 255.
            const QRgb c = pointer.img.pixel(x - rcBox.x(), y - rcBox.y());
            const int a = qAlpha(c);
            const auto over = [a](int nC, int nS) { return nC + (nS * (255 - a) + 127) / 255; };
            const int r = over(qRed(c), qRed(s));
            const int g = over(qGreen(c), qGreen(s));
            const int b = over(qBlue(c), qBlue(s));
            // QPainter's blend rounds its own way: one step either side.
            QVERIFY2(qAbs(qRed(f) - r) <= 1 && qAbs(qGreen(f) - g) <= 1 && qAbs(qBlue(f) - b) <= 1,
                qPrintable(QStringLiteral("pixel %1,%2").arg(x).arg(y)));
            if ((f & 0xffffffu) != (s & 0xffffffu))
                ++nChanged;
        }
    }
    // The rows that expect the pointer must see it, or the comparison above proved nothing.
    QCOMPARE(nChanged > 0, bTouches);
#endif
}

void TestGifThread::handedSourceServesOneCapture_data()
{
    QTest::addColumn<int>("nRate");
    QTest::addColumn<int>("nDelay");
    QTest::addColumn<bool>("bRecordCursor");
    QTest::newRow("25 per second") << 25 << 4 << false;
    QTest::newRow("10 per second") << 10 << 10 << false;
    QTest::newRow("3 per second") << 3 << 33 << false;
    // The X server's pointer belongs to the X server's pixels, not to a handed source's.
    QTest::newRow("pointer asked for") << 10 << 10 << true;
}

void TestGifThread::handedSourceServesOneCapture()
{
    QFETCH(int, nRate);
    QFETCH(int, nDelay);
    QFETCH(bool, bRecordCursor);
    if (bRecordCursor && !CursorOverlay::PointerImageOffered())
        QSKIP("the X server does not offer the pointer's image");
    // The X screen shows one pattern, the handed source another, so each frame says where it
    // came from.
    const QImage onScreen = MakeTestPattern(QSize(120, 90));
    std::unique_ptr<QWidget> window(ShowPatternOnScreen(onScreen, kPatternAt));
    const QImage imgCast = MakeTestPattern(QSize(1280, 800)).mirrored(true, true);
    const QRect rc(kPatternAt + QPoint(10, 7), QSize(80, 60));
    QCursor::setPos(rc.center());
    QTRY_COMPARE(QCursor::pos(), rc.center());
    auto pLog = std::make_shared<CxSourceLog>();

    RunningThread worker;
    worker.thread.SetRecordCursor(bRecordCursor);
    worker.thread.SetCaptureSource(std::make_unique<PatternSource>(imgCast, pLog));
    // The source is gone by the time the end is reported (looked at as the report is sent),
    // and it went in the worker's thread.
    std::atomic<bool> bGoneAtEnd { false };
    const QMetaObject::Connection atEnd = connect(
        &worker.thread, &GifThread::sendCaptureEndMsgToMain, this,
        [&] { bGoneAtEnd = pLog->bDestroyed.load(); }, Qt::DirectConnection);
    Record(worker.thread, rc, nRate, 2);
    disconnect(atEnd);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(bGoneAtEnd.load());
    QCOMPARE(pLog->pDestroyedIn.load(), &worker.thread);
    for (QThread* pThread : pLog->GrabThreads())
        QCOMPARE(pThread, &worker.thread);
    for (const QRect& rcAsked : pLog->Asked())
        QCOMPARE(rcAsked, rc);
    QCOMPARE(int(worker.thread.lstImg.size()), int(pLog->Asked().size()));
    const QImage expected = imgCast.copy(rc);
    for (CxFrame* frame : worker.thread.lstImg) {
        QVERIFY(SameRgb(frame->Image(), expected));
        QCOMPARE(frame->nDelay, nDelay);
    }

    // The next capture, handed nothing, reads the X screen again, with the X server's pointer
    // when it was asked for: so the frames above were left without it by choice.
    Record(worker.thread, rc, nRate, 1);
    if (QTest::currentTestFailed())
        return;
    const QImage screen = onScreen.copy(rc.translated(-kPatternAt));
    for (CxFrame* frame : worker.thread.lstImg)
        QCOMPARE(!SameRgb(frame->Image(), screen), bRecordCursor);
}

void TestGifThread::handedSourceStopsAtTheGifLimit()
{
    auto pLog = std::make_shared<CxSourceLog>();
    RunningThread worker;
    QSignalSpy spyEnd(&worker.thread, &GifThread::sendCaptureEndMsgToMain);
    worker.thread.SetCaptureSource(
        std::make_unique<PatternSource>(MakeTestPattern(QSize(64, 64)), pLog));
    // A rate no menu offers, so the limit is reached in well under a second.
    worker.thread.revCaptureMsgFromMain(4, 4, 8, 8, 1000);
    QTRY_COMPARE_WITH_TIMEOUT(spyEnd.size(), 1, 30000);
    QCOMPARE(spyEnd.first().first().toInt(), GifThread::kMaxFrames);
    QCOMPARE(int(worker.thread.lstImg.size()), GifThread::kMaxFrames);
    QCOMPARE(int(pLog->Asked().size()), GifThread::kMaxFrames);
    QCOMPARE(pLog->pDestroyedIn.load(), &worker.thread);
}

void TestGifThread::handedSourceOfAnUntakenCaptureGoesWithItsEnd()
{
    auto pLog = std::make_shared<CxSourceLog>();
    RunningThread worker;
    QSignalSpy spyEnd(&worker.thread, &GifThread::sendCaptureEndMsgToMain);
    worker.thread.SetCaptureSource(
        std::make_unique<PatternSource>(MakeTestPattern(QSize(64, 64)), pLog));
    // At 1 frame per second the end arrives before the loop has taken the capture up.
    worker.thread.revCaptureMsgFromMain(0, 0, 8, 8, 1);
    worker.thread.revEndCaptureMsgFromMain();
    QTRY_COMPARE_WITH_TIMEOUT(spyEnd.size(), 1, 5000);
    QVERIFY(pLog->bDestroyed.load());
    QCOMPARE(pLog->pDestroyedIn.load(), &worker.thread);
    QVERIFY(pLog->Asked().isEmpty());
}

QTEST_MAIN(TestGifThread)
#include "tst_gifthread.moc"
