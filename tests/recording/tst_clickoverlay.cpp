/*
 * Tests the rings that ClickOverlay draws around mouse presses, from the bare drawing up to the
 * menu entry that turns them on. The drawing tests pass presses to AddClick, move a FakeClock and
 * look at what DrawInto did to a flat grey frame; others send real presses through the X server to
 * a listening overlay or to a running GifThread. RingButtonAt judges the colours and relies on
 * that grey background. The menu tests open a MainDialog and follow the choice through QSettings,
 * which init() empties before each test and each data row.
 */
#include "app/maindialog.h"
#include "recording/clickoverlay.h"
#include "recording/gifthread.h"
#include "tests/support/screenfixture.h"
#include "tests/support/xtestinput.h"

#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <functional>
#include <memory>

// Mouse presses ringed in recorded frames: the ring's colour, place and fading on frames built
// here with a clock of the test's own, presses made through the X server during a recording,
// and the capture window's "Highlight Mouse Clicks" entry.
class TestClickOverlay : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void ringFadesOutAfterHalfASecond_data();
    void ringFadesOutAfterHalfASecond();
    void ringChangesOnlyItsBox_data();
    void ringChangesOnlyItsBox();
    void serverPressShowsUntilItIsOld();
    void recordedFramesRingThePresses_data();
    void recordedFramesRingThePresses();
    void unavailableExplainsWhy_data();
    void unavailableExplainsWhy();
    void entryIsRememberedAndOffAtFirst();
    void entryGreyedOutWithItsReason();

private:
    MainDialog* Open();
    // Opens the More menu, hands its click entry to fnInside and closes the menu again.
    void WithClickEntry(const std::function<void(QMenu*, QAction*)>& fnInside);

    // Held by the class and not by the test, so that cleanup() destroys the window even when a
    // check returns early.
    std::unique_ptr<MainDialog> pDlg;
};

namespace {

const QLatin1String kOrganisation("tavrel.org");
const QLatin1String kApplication("Tavrel");

const QRgb kGrey = qRgb(128, 128, 128);
// A flat window under the capture rectangle, with room around it.
const QPoint kPatternAt(600, 300);
const QSize kPatternSize(260, 200);
// Spans (640, 340) to (799, 459) inside the pattern window, which begins at (600, 300). A press 30
// pixels left of the capture, at x = 610, therefore still lands on the test's own window.
const QRect kCapture(kPatternAt + QPoint(40, 40), QSize(160, 120));

// A clock the test moves by hand.
struct FakeClock {
    qint64 nNowMs = 1000;
    // The returned function keeps a pointer to this clock, so the clock must outlive the overlay
    // using it. The tests declare it first, which destroys it last.
    ClickOverlay::Clock Fn()
    {
        return [this] { return nNowMs; };
    }
};

QImage GreyFrame(const QSize& size)
{
    QImage img(size, QImage::Format_RGB32);
    img.fill(kGrey);
    return img;
}

// Sum of the three channel differences, from 0 for equal colours to 765 between black and white.
int Distance(QRgb a, QRgb b)
{
    return qAbs(qRed(a) - qRed(b)) + qAbs(qGreen(a) - qGreen(b)) + qAbs(qBlue(a) - qBlue(b));
}

// Which colour the ring around ptCentre (frame pixels) shows: the ring colour of button 1 or 3
// when every point of its line that lies in the frame (right, left, below, above the centre;
// one at least) is nearer that colour than the background and the other button's colour, else
// 0 (no ring there, or not wholly).
int RingButtonAt(const QImage& frame, const QPoint& ptCentre)
{
    // Aims at the middle of the drawn line, half its width inside the outer radius, where blending
    // at the ring's edges matters least.
    const int r = ClickOverlay::kRadius - ClickOverlay::kLineWidth / 2;
    const QPoint offsets[] = { { r, 0 }, { -r, 0 }, { 0, r }, { 0, -r } };
    const QRgb clrLeft = ClickOverlay::RingColour(1).rgb();
    const QRgb clrRight = ClickOverlay::RingColour(3).rgb();
    int nInside = 0;
    int nLeft = 0;
    int nRight = 0;
    for (const QPoint& d : offsets) {
        const QPoint pt = ptCentre + d;
        if (!frame.rect().contains(pt))
            continue;
        ++nInside;
        const QRgb clr = frame.pixel(pt);
        const int nGrey = Distance(clr, kGrey);
        // A ring faded over grey is nearer its own colour only while that colour makes up more
        // than half of the mix. The rows at 499 ms thus also demand that a ring is still strong
        // just before it disappears.
        if (Distance(clr, clrLeft) < qMin(nGrey, Distance(clr, clrRight)))
            ++nLeft;
        if (Distance(clr, clrRight) < qMin(nGrey, Distance(clr, clrLeft)))
            ++nRight;
    }
    // Without this, zero points inside would equal zero left matches and be reported as a left
    // ring.
    if (nInside == 0)
        return 0;
    // A mix of both colours, or a ring with one point missing, gives 0. The middle button is never
    // told apart: its ring shares the left one's colour and gives 1.
    return nLeft == nInside ? 1 : nRight == nInside ? 3 : 0;
}

} // namespace

void TestClickOverlay::init()
{
    QSettings settings(kOrganisation, kApplication);
    settings.clear();
    settings.sync();
}

void TestClickOverlay::cleanup() { pDlg.reset(); }

// Returns nullptr when the window is not exposed in time, so callers wrap it in QVERIFY. The new
// window is built before the assignment destroys an old one; a test that needs the old one gone
// first resets pDlg itself.
MainDialog* TestClickOverlay::Open()
{
    pDlg = std::make_unique<MainDialog>();
    pDlg->move(60, 60);
    pDlg->show();
    return QTest::qWaitForWindowExposed(pDlg.get()) ? pDlg.get() : nullptr;
}

void TestClickOverlay::WithClickEntry(const std::function<void(QMenu*, QAction*)>& fnInside)
{
    bool bRan = false;
    // Has to be arranged before the click, because the menu is handled while click() is still
    // running and bRan is checked right after it returns.
    RunWhenModal([&] {
        auto* menuMore = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menuMore == nullptr)
            return;
        QAction* actClicks = nullptr;
        for (QAction* action : menuMore->actions())
            if (action->text() == MainDialog::tr("显示鼠标点击"))
                actClicks = action;
        // The action is nullptr when the menu has no such entry, so callers check it first. A
        // failing check in fnInside returns only from fnInside, and the menu is still closed
        // below.
        fnInside(menuMore, actClicks);
        bRan = true;
        menuMore->close();
    });
    pDlg->pbMore->click();
    QVERIFY(bRan);
}

// nShown is the value RingButtonAt has to return, not the button pressed. The rows at 499 and 500
// ms pin the limit from both sides.
void TestClickOverlay::ringFadesOutAfterHalfASecond_data()
{
    QTest::addColumn<int>("nButton");
    QTest::addColumn<qint64>("nAgeMs");
    QTest::addColumn<int>("nShown");
    QTest::newRow("left, just pressed") << 1 << qint64(0) << 1;
    QTest::newRow("left, a quarter second") << 1 << qint64(250) << 1;
    QTest::newRow("left, last millisecond") << 1 << qint64(499) << 1;
    QTest::newRow("left, half a second") << 1 << qint64(500) << 0;
    QTest::newRow("left, long ago") << 1 << qint64(3000) << 0;
    QTest::newRow("middle has the left's colour") << 2 << qint64(100) << 1;
    QTest::newRow("right, just pressed") << 3 << qint64(0) << 3;
    QTest::newRow("right, last millisecond") << 3 << qint64(499) << 3;
    QTest::newRow("right, half a second") << 3 << qint64(500) << 0;
    // X reports a turn of the wheel as a press of button 4, which must not leave a ring.
    QTest::newRow("wheel is no click") << 4 << qint64(0) << 0;
}

void TestClickOverlay::ringFadesOutAfterHalfASecond()
{
    QFETCH(int, nButton);
    QFETCH(qint64, nAgeMs);
    QFETCH(int, nShown);
    FakeClock clock;
    ClickOverlay overlay(clock.Fn());
    // A frame of the screen from (300, 200); the press at (340, 250) is (40, 50) inside it.
    const QRect rcGlobal(300, 200, 100, 90);
    overlay.AddClick(QPoint(340, 250), nButton);
    // Moved between the press and the drawing, so the age is exact: a press at 1000 drawn at 1499
    // is 499 ms old.
    clock.nNowMs += nAgeMs;
    const QImage screen = GreyFrame(rcGlobal.size());
    QImage frame = screen;
    overlay.DrawInto(frame, rcGlobal);
    QCOMPARE(RingButtonAt(frame, QPoint(40, 50)), nShown);
    // RingButtonAt samples four points only; this also catches a stray change elsewhere when no
    // ring is due.
    QCOMPARE(frame != screen, nShown != 0);
    // The ring is a ring: what was clicked stays visible in its middle.
    QCOMPARE(frame.pixel(40, 50), kGrey);
    // Once gone it stays gone, also for a frame grabbed later.
    clock.nNowMs += 500;
    // The extra 500 ms bring even the row that began at 0 to the limit, so an unchanged frame is
    // expected for all rows.
    QImage later = screen;
    overlay.DrawInto(later, rcGlobal);
    QCOMPARE(later, screen);
}

void TestClickOverlay::ringChangesOnlyItsBox_data()
{
    QTest::addColumn<QPoint>("ptPress");
    QTest::addColumn<bool>("bChanges");
    // Frames of 80x60 from (100, 100); a ring's box reaches kRadius pixels around the press.
    const int r = ClickOverlay::kRadius;
    QTest::newRow("inside") << QPoint(140, 130) << true;
    QTest::newRow("across the left edge") << QPoint(100 - r / 2, 130) << true;
    // The frame's last pixel is (179, 159), so the press itself lies outside and only the upper
    // left part of the ring can show.
    QTest::newRow("across the bottom-right corner") << QPoint(180, 160) << true;
    // The box covers press - r to press + r. Here its last column is 99, one short of the frame's
    // first column 100.
    QTest::newRow("box ends just left of the frame") << QPoint(100 - r - 1, 130) << false;
    // The box's first row is 160, and the frame's last is 159.
    QTest::newRow("box starts just below the frame") << QPoint(140, 160 + r) << false;
    QTest::newRow("far outside") << QPoint(-4000, 9000) << false;
}

void TestClickOverlay::ringChangesOnlyItsBox()
{
    QFETCH(QPoint, ptPress);
    QFETCH(bool, bChanges);
    FakeClock clock;
    ClickOverlay overlay(clock.Fn());
    overlay.AddClick(ptPress, 1);
    const QRect rcGlobal(100, 100, 80, 60);
    const QImage screen = GreyFrame(rcGlobal.size());
    QImage frame = screen;
    overlay.DrawInto(frame, rcGlobal);
    QCOMPARE(frame.size(), screen.size());
    QCOMPARE(frame != screen, bChanges);
    const int r = ClickOverlay::kRadius;
    // Converted from screen to frame coordinates: a press at (140, 130) has its centre at (40,
    // 30). The side is 2 * r + 1 because the centre pixel counts as well.
    const QRect rcBox(ptPress - rcGlobal.topLeft() - QPoint(r, r), QSize(2 * r + 1, 2 * r + 1));
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x)
            if (!rcBox.contains(x, y) && frame.pixel(x, y) != kGrey)
                QFAIL(qPrintable(
                    QStringLiteral("pixel (%1, %2) outside the ring's box changed").arg(x).arg(y)));
}

void TestClickOverlay::serverPressShowsUntilItIsOld()
{
    // The function returns a reason, so comparing it with an empty string puts that reason into
    // the failure message.
    QCOMPARE(XTestUnavailable(), QString());
    QVERIFY(ClickOverlay::RawEventsOffered());
    std::unique_ptr<QWidget> window(ShowPatternOnScreen(GreyFrame(kPatternSize), kPatternAt));
    FakeClock clock;
    ClickOverlay overlay(clock.Fn());
    // Must come before the presses, since the overlay can only read what happens while it listens.
    QVERIFY(overlay.Listen());
    const QPoint ptAt = kCapture.topLeft() + QPoint(50, 40);
    XTestMoveTo(ptAt);
    XTestPress(3);
    XTestRelease(3);
    QVERIFY(XTestSettle());
    // The press is read by the overlay's own thread: wait until a frame shows it.
    const QImage screen = GreyFrame(kCapture.size());
    auto ringShown = [&] {
        QImage img = screen;
        overlay.DrawInto(img, kCapture);
        return RingButtonAt(img, QPoint(50, 40));
    };
    // The fake clock stands still during this wait, so however long the thread takes, the press
    // does not age and the steps below start from age 0.
    QTRY_COMPARE_WITH_TIMEOUT(ringShown(), 3, 5000);
    QImage frame;
    // One millisecond short of the limit the ring is still there; the single step further on makes
    // the age exactly kShowMs and removes it.
    clock.nNowMs += ClickOverlay::kShowMs - 1;
    frame = screen;
    overlay.DrawInto(frame, kCapture);
    QCOMPARE(RingButtonAt(frame, QPoint(50, 40)), 3);
    clock.nNowMs += 1;
    frame = screen;
    overlay.DrawInto(frame, kCapture);
    QCOMPARE(frame, screen);
    // Stopped, it reads no more presses.
    overlay.Stop();
    // The earlier press has already expired, so a ring in the next frame could only come from this
    // one, which would have age 0.
    XTestPress(1);
    XTestRelease(1);
    QVERIFY(XTestSettle());
    frame = screen;
    overlay.DrawInto(frame, kCapture);
    QCOMPARE(frame, screen);
}

void TestClickOverlay::recordedFramesRingThePresses_data()
{
    QTest::addColumn<bool>("bHighlight");
    QTest::addColumn<int>("nButton");
    QTest::addColumn<QPoint>("ptInCapture");
    QTest::addColumn<int>("nShown");
    QTest::newRow("on, left press") << true << 1 << QPoint(60, 50) << 1;
    QTest::newRow("on, right press") << true << 3 << QPoint(60, 50) << 3;
    QTest::newRow("on, press across the top edge") << true << 1 << QPoint(80, 4) << 1;
    QTest::newRow("on, press beside the rectangle") << true << 1 << QPoint(-30, 50) << 0;
    QTest::newRow("off, left press") << false << 1 << QPoint(60, 50) << 0;
    QTest::newRow("off, right press") << false << 3 << QPoint(60, 50) << 0;
}

void TestClickOverlay::recordedFramesRingThePresses()
{
    QFETCH(bool, bHighlight);
    QFETCH(int, nButton);
    QFETCH(QPoint, ptInCapture);
    QFETCH(int, nShown);
    QCOMPARE(XTestUnavailable(), QString());
    std::unique_ptr<QWidget> window(ShowPatternOnScreen(GreyFrame(kPatternSize), kPatternAt));
    const QPoint ptAt = kCapture.topLeft() + ptInCapture;
    XTestMoveTo(ptAt);
    QVERIFY(XTestSettle());
    // The reference for frames that must show no ring. It is compared with plain grey first, so
    // that nothing covering the window goes unnoticed.
    const QImage screen = GrabScreen(kCapture);
    QVERIFY(SameRgb(screen, GreyFrame(kCapture.size())));

    GifThread thread;
    thread.SetHighlightClicks(bHighlight);
    thread.start();
    // Both spies are attached before the capture is requested, so no report is missed.
    QSignalSpy spyIng(&thread, &GifThread::sendCaptureIngMsgToMain);
    QSignalSpy spyEnd(&thread, &GifThread::sendCaptureEndMsgToMain);
    thread.revCaptureMsgFromMain(
        kCapture.x(), kCapture.y(), kCapture.width(), kCapture.height(), 25);
    QTRY_VERIFY_WITH_TIMEOUT(spyIng.size() >= 2, 10000);
    // Every frame reported by now was grabbed before the press.
    const int nBefore = spyIng.last().at(0).toInt();
    XTestPress(nButton);
    XTestRelease(nButton);
    QVERIFY(XTestSettle());
    // Leaves room for frames taken after the press. With nBefore = 2, frames 0 and 1 must show no
    // ring and recording goes on until at least 8 are reported.
    QTRY_VERIFY_WITH_TIMEOUT(spyIng.last().at(0).toInt() >= nBefore + 6, 10000);
    thread.revEndCaptureMsgFromMain();
    // lstImg is filled by the recording, so it is read only after the end has been signalled.
    QTRY_COMPARE_WITH_TIMEOUT(spyEnd.size(), 1, 5000);

    int nRinged = 0;
    for (int i = 0; i < thread.lstImg.size(); ++i) {
        const QImage img = thread.lstImg.at(i)->Image().convertToFormat(QImage::Format_RGB32);
        if (i < nBefore) {
            QVERIFY2(SameRgb(img, screen), qPrintable(QStringLiteral("frame %1").arg(i)));
            continue;
        }
        const int nButtonShown = RingButtonAt(img, ptInCapture);
        // When a ring is due, a frame without one is accepted here: it may have been grabbed just
        // before the press or after the fading. When none is due, the frame has to match the
        // reference exactly.
        if (nButtonShown != 0) {
            QCOMPARE(nButtonShown, nShown);
            ++nRinged;
        } else if (nShown == 0) {
            QVERIFY2(SameRgb(img, screen), qPrintable(QStringLiteral("frame %1").arg(i)));
        }
    }
    // Makes up for that leniency: at least one ringed frame must exist when a ring is due, and
    // none otherwise.
    QCOMPARE(nRinged > 0, nShown != 0);
    thread.revEndThread();
    // A QThread must have finished before its object is destroyed at the end of this function.
    thread.wait();
}

void TestClickOverlay::unavailableExplainsWhy_data()
{
    QTest::addColumn<QString>("strPlatform");
    QTest::addColumn<QString>("strSession");
    QTest::addColumn<bool>("bOffered");
    QTest::addColumn<QString>("strWhy");
    const QString strWayland = QStringLiteral("Wayland会话不允许程序读取其他窗口的鼠标点击。");
    QTest::newRow("X11 with the extension") << "xcb"
                                            << "x11" << true << QString();
    QTest::newRow("X11 without the extension")
        << "xcb"
        << "x11" << false << QStringLiteral("X服务器不提供XInput 2扩展，无法读取鼠标点击。");
    QTest::newRow("native Wayland") << "wayland"
                                    << "wayland" << false << strWayland;
    // Through the X11 compatibility layer only presses on X11 windows would be seen.
    QTest::newRow("X11 layer inside Wayland") << "xcb"
                                              << "wayland" << true << strWayland;
    QTest::newRow("no desktop at all")
        << "offscreen"
        << "" << false << QStringLiteral("只有在X11会话中才能显示鼠标点击。");
}

// Platform, session and extension are plain arguments, so each combination can be tried on
// whatever desktop runs the test. Where the session is Wayland, that reason wins even if the
// extension is offered.
void TestClickOverlay::unavailableExplainsWhy()
{
    QFETCH(QString, strPlatform);
    QFETCH(QString, strSession);
    QFETCH(bool, bOffered);
    QFETCH(QString, strWhy);
    QCOMPARE(ClickOverlay::WhyUnavailable(strPlatform, strSession, bOffered), strWhy);
}

void TestClickOverlay::entryIsRememberedAndOffAtFirst()
{
    QVERIFY(Open());
    WithClickEntry([&](QMenu* menuMore, QAction* actClicks) {
        QVERIFY(actClicks);
        // Right below the pointer's entry, as the two options of what a recording shows.
        QCOMPARE(menuMore->actions().indexOf(actClicks), 2);
        QVERIFY(actClicks->isCheckable());
        QVERIFY(!actClicks->isChecked());
        QVERIFY(actClicks->isEnabled());
    });
    // Each round begins with the opposite state: the first turns the default off to on, the second
    // finds the entry on in the window reopened by the first and turns it off.
    for (bool bOn : { true, false }) {
        WithClickEntry([&](QMenu*, QAction* actClicks) {
            QVERIFY(actClicks);
            QCOMPARE(actClicks->isChecked(), !bOn);
            actClicks->trigger();
        });
        // The window is destroyed first, so what is read next is the stored value and the next
        // window has to load it from there.
        pDlg.reset();
        QSettings settings(kOrganisation, kApplication);
        QCOMPARE(settings.value(QStringLiteral("HighlightClicks")).toBool(), bOn);
        QVERIFY(Open());
        WithClickEntry([&](QMenu*, QAction* actClicks) {
            QVERIFY(actClicks);
            QCOMPARE(actClicks->isChecked(), bOn);
        });
    }
}

void TestClickOverlay::entryGreyedOutWithItsReason()
{
    {
        // The inner scope ends the QSettings object, which writes the value out before the window
        // is opened.
        QSettings settings(kOrganisation, kApplication);
        settings.setValue(QStringLiteral("HighlightClicks"), true);
    }
    QVERIFY(Open());
    // Replaced after the window is built, so the entry must ask for the reason when the menu opens
    // and not just once at construction.
    pDlg->pfnClicksUnavailable = [] { return ClickOverlay::WhyUnavailable("xcb", "x11", false); };
    WithClickEntry([&](QMenu* menuMore, QAction* actClicks) {
        QVERIFY(actClicks);
        QVERIFY(!actClicks->isEnabled());
        // The stored setting is true, so the missing check mark is display only; the end of the
        // test makes sure it was not saved over the choice.
        QVERIFY(!actClicks->isChecked());
        QCOMPARE(
            actClicks->toolTip(), QStringLiteral("X服务器不提供XInput 2扩展，无法读取鼠标点击。"));
        // QMenu does not show its actions' tooltips by default, and the reason would stay
        // invisible.
        QVERIFY(menuMore->toolTipsVisible());
    });
    // The choice is kept for a desktop that can read the presses.
    pDlg.reset();
    QSettings settings(kOrganisation, kApplication);
    QVERIFY(settings.value(QStringLiteral("HighlightClicks")).toBool());
}

// Creates the QApplication that the widgets need. The moc output is included below because the
// Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestClickOverlay)
#include "tst_clickoverlay.moc"
