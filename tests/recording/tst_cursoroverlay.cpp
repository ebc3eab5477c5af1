#include "recording/cursoroverlay.h"
#include "recording/gifthread.h"
#include "tests/support/pointerfixture.h"
#include "tests/support/screenfixture.h"

#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <memory>

// The mouse pointer in recorded frames: blending and clipping on frames built here, the pointer
// as the X server reports it, and the worker's frames against the screen with the pointer moved
// in, out and across the rectangle's edges.
class TestCursorOverlay : public QObject {
    Q_OBJECT

private slots:
    void blendChangesOnlyThePointersBox_data();
    void blendChangesOnlyThePointersBox();
    void serverReportsTheWindowsPointer();
    void drawIntoFollowsTheGrabsPixelSize();
    void recordedFramesShowThePointer_data();
    void recordedFramesShowThePointer();
    void unavailableExplainsWhy_data();
    void unavailableExplainsWhy();
};

namespace {

// Where the pattern window lies, and the capture rectangle inside it with room around it for
// the pointer to stay over the window (and so keep the window's pointer image) when it leaves
// the rectangle.
const QPoint kPatternAt(700, 300);
const QSize kPatternSize(240, 180);
const QRect kCapture(kPatternAt + QPoint(60, 50), QSize(120, 80));

} // namespace

void TestCursorOverlay::blendChangesOnlyThePointersBox_data()
{
    QTest::addColumn<QPoint>("ptOrigin");
    QTest::addColumn<QPoint>("ptPosition");
    QTest::addColumn<bool>("bChanges");
    // A 64x48 frame showing the screen from (100, 200); the pointer's hot spot is (3, 2) of 20x24.
    const QPoint o(100, 200);
    QTest::newRow("inside") << o << o + QPoint(30, 10) << true;
    QTest::newRow("hot spot on the frame's first pixel") << o << o << true;
    QTest::newRow("across the left edge") << o << o + QPoint(-10, 10) << true;
    QTest::newRow("across the top edge") << o << o + QPoint(20, -15) << true;
    QTest::newRow("across the right edge") << o << o + QPoint(60, 10) << true;
    QTest::newRow("across the bottom-right corner") << o << o + QPoint(55, 40) << true;
    QTest::newRow("larger than what is left of the frame") << o << o + QPoint(63, 47) << true;
    QTest::newRow("box ends just left of the frame") << o << o + QPoint(-17, 10) << false;
    QTest::newRow("box starts just below the frame") << o << o + QPoint(10, 50) << false;
    QTest::newRow("far outside") << o << QPoint(-5000, 9000) << false;
    QTest::newRow("frame at the screen's origin") << QPoint(0, 0) << QPoint(1, 1) << true;
}

void TestCursorOverlay::blendChangesOnlyThePointersBox()
{
    QFETCH(QPoint, ptOrigin);
    QFETCH(QPoint, ptPosition);
    QFETCH(bool, bChanges);
    const QImage screen = MakeTestPattern(QSize(64, 48));
    CxPointerImage pointer;
    pointer.img = TestCursorImage();
    pointer.ptHotSpot = QPoint(3, 2);
    pointer.ptPosition = ptPosition;

    QImage frame = screen;
    CursorOverlay::Blend(frame, ptOrigin, pointer);
    QCOMPARE(frame.size(), screen.size());
    QCOMPARE(frame.format(), QImage::Format_RGB32);
    QCOMPARE(PointerMismatch(frame, screen, ptOrigin, pointer), QString());
    QCOMPARE(frame != screen, bChanges);
}

void TestCursorOverlay::serverReportsTheWindowsPointer()
{
    QVERIFY(CursorOverlay::PointerImageOffered());
    QVERIFY(CursorOverlay().Usable());
    std::unique_ptr<QWidget> window(ShowPatternOnScreen(MakeTestPattern(kPatternSize), kPatternAt));
    window->setCursor(MakeTestCursor());
    const QPoint ptAt = kCapture.center();
    const CxPointerImage pointer = MovePointerTo(ptAt);
    QVERIFY(!pointer.img.isNull());
    QCOMPARE(pointer.ptPosition, ptAt);
    QTRY_COMPARE(CursorOverlay().Fetch().img, TestCursorImage());
    const CxPointerImage shown = CursorOverlay().Fetch();
    QCOMPARE(shown.ptHotSpot, QPoint(3, 2));
    QCOMPARE(shown.Box(), QRect(ptAt - QPoint(3, 2), QSize(20, 24)));
}

void TestCursorOverlay::drawIntoFollowsTheGrabsPixelSize()
{
    // On a screen scaled by 2 a rectangle of Qt's coordinates grabs twice as many pixels, and the
    // server's pointer position is in those pixels.
    std::unique_ptr<QWidget> window(ShowPatternOnScreen(MakeTestPattern(kPatternSize), kPatternAt));
    window->setCursor(MakeTestCursor());
    const QRect rcScaled(kCapture.topLeft() / 2, kCapture.size() / 2);
    QVERIFY(!MovePointerTo(kCapture.topLeft() + QPoint(50, 30)).img.isNull());
    QTRY_COMPARE(CursorOverlay().Fetch().img, TestCursorImage());
    const CxPointerImage pointer = CursorOverlay().Fetch();
    QImage screen(kCapture.size(), QImage::Format_RGB32);
    screen.fill(qRgb(90, 120, 150));
    QImage frame = screen;
    CursorOverlay overlay;
    QVERIFY(overlay.DrawInto(frame, rcScaled));
    QCOMPARE(PointerMismatch(frame, screen, kCapture.topLeft(), pointer), QString());
    QVERIFY(frame != screen);
}

void TestCursorOverlay::recordedFramesShowThePointer_data()
{
    QTest::addColumn<bool>("bRecordCursor");
    QTest::addColumn<QPoint>("ptInCapture");
    QTest::addColumn<bool>("bChanges");
    const int w = kCapture.width();
    const int h = kCapture.height();
    QTest::newRow("off, pointer inside") << false << QPoint(40, 30) << false;
    QTest::newRow("on, pointer inside") << true << QPoint(40, 30) << true;
    QTest::newRow("on, pointer left of the rectangle") << true << QPoint(-40, 30) << false;
    QTest::newRow("on, box starts at the right edge") << true << QPoint(w + 3, 30) << false;
    QTest::newRow("on, across the left edge") << true << QPoint(-8, 30) << true;
    QTest::newRow("on, across the top edge") << true << QPoint(50, -10) << true;
    QTest::newRow("on, across the bottom-right corner") << true << QPoint(w - 4, h - 5) << true;
}

void TestCursorOverlay::recordedFramesShowThePointer()
{
    QFETCH(bool, bRecordCursor);
    QFETCH(QPoint, ptInCapture);
    QFETCH(bool, bChanges);
    const QImage pattern = MakeTestPattern(kPatternSize);
    std::unique_ptr<QWidget> window(ShowPatternOnScreen(pattern, kPatternAt));
    window->setCursor(MakeTestCursor());
    QVERIFY(!MovePointerTo(kCapture.topLeft() + ptInCapture).img.isNull());
    QTRY_COMPARE(CursorOverlay().Fetch().img, TestCursorImage());
    const CxPointerImage pointer = CursorOverlay().Fetch();
    // Screen grabs leave the pointer out: this is the screen without it.
    const QImage screen = GrabScreen(kCapture);
    QVERIFY(SameRgb(screen, pattern.copy(kCapture.translated(-kPatternAt))));

    GifThread thread;
    thread.SetRecordCursor(bRecordCursor);
    thread.start();
    QSignalSpy spyIng(&thread, &GifThread::sendCaptureIngMsgToMain);
    QSignalSpy spyEnd(&thread, &GifThread::sendCaptureEndMsgToMain);
    thread.revCaptureMsgFromMain(
        kCapture.x(), kCapture.y(), kCapture.width(), kCapture.height(), 25);
    QTRY_VERIFY_WITH_TIMEOUT(spyIng.size() >= 2, 10000);
    thread.revEndCaptureMsgFromMain();
    QTRY_COMPARE_WITH_TIMEOUT(spyEnd.size(), 1, 5000);
    // Idle now: the frames are the window's to look at until the loop is told to quit.
    QVERIFY(thread.lstImg.size() >= 2);
    for (CxFrame* frame : thread.lstImg) {
        const QImage img = frame->Image();
        if (bRecordCursor)
            QCOMPARE(PointerMismatch(img, screen, kCapture.topLeft(), pointer), QString());
        QCOMPARE(!SameRgb(img, screen), bChanges);
    }
    thread.revEndThread();
    thread.wait();
}

void TestCursorOverlay::unavailableExplainsWhy_data()
{
    QTest::addColumn<QString>("strPlatform");
    QTest::addColumn<bool>("bWayland");
    QTest::addColumn<bool>("bOffered");
    QTest::addColumn<bool>("bScreenCast");
    QTest::addColumn<QString>("strWhy");
    const QString strNoPortal = QStringLiteral("桌面没有提供屏幕录制门户，无法录制鼠标指针。");
    const QString strNoXFixes = QStringLiteral("X服务器不提供XFixes扩展，无法读取鼠标指针。");
    QTest::newRow("X11 with the extension") << "xcb" << false << true << false << QString();
    QTest::newRow("X11 without the extension") << "xcb" << false << false << false << strNoXFixes;
    // The portal is no help to the X server's own grab.
    QTest::newRow("X11 without the extension, portal on the bus")
        << "xcb" << false << false << true << strNoXFixes;
    // Through XWayland the compositor draws the pointer into the screen cast, and the X
    // server's pointer does not count.
    QTest::newRow("XWayland with the portal") << "xcb" << true << false << true << QString();
    QTest::newRow("XWayland without the portal") << "xcb" << true << true << false << strNoPortal;
    QTest::newRow("native Wayland")
        << "wayland" << true << false << true
        << QStringLiteral("在Wayland会话中，录制需要本程序通过XWayland运行。");
    QTest::newRow("no desktop at all") << "offscreen" << false << false << false
                                       << QStringLiteral("只有在X11会话中才能录制鼠标指针。");
}

void TestCursorOverlay::unavailableExplainsWhy()
{
    QFETCH(QString, strPlatform);
    QFETCH(bool, bWayland);
    QFETCH(bool, bOffered);
    QFETCH(bool, bScreenCast);
    QFETCH(QString, strWhy);
    QCOMPARE(CursorOverlay::WhyUnavailable(strPlatform, bWayland, bOffered, bScreenCast), strWhy);
}

QTEST_MAIN(TestCursorOverlay)
#include "tst_cursoroverlay.moc"
