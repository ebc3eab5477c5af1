/*
 * Drives the capture window with real widgets on an X display: it clicks buttons, sends mouse and
 * key events, and checks labels, geometry, recorded frames and stored settings. Open creates the
 * window that pDlg owns, and cleanup destroys it after each test. The window sends commands to a
 * worker thread, whose signals bring it back to idle, so results are polled with a timeout before
 * the frames are read. Menus and message boxes block their caller; their answers are set up before
 * the click that opens them. Some tests set the window's state directly to reach a case without
 * real work.
 */
#include "app/aboutdialog.h"
#include "app/desktopcheck.h"
#include "app/maindialog.h"
#include "app/translation.h"
#include "captions/cxcaption.h"
#include "editing/gifeditdialog.h"
#include "editing/gifsizedialog.h"
#include "recording/cxframe.h"
#include "recording/framestore.h"
#include "recording/gifthread.h"
#include "tests/preview/modal.h"
#include "tests/support/screenfixture.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <QWindow>

#include <functional>
#include <memory>
#include <mutex>
#include <new>

// The capture window with its real widgets on the X server: geometry, hit-testing, the
// recording mark, the worker round trip, the close rules, translations and settings.
class TestMainDialog : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void captureRectFollowsWindowSize();
    void recordsWhatShowsThroughTheCaptureRect();
    void hitTestSetsRegionAndCursor_data();
    void hitTestSetsRegionAndCursor();
    void dragInsideMovesWindow();
    void cornerDragPastMinimumKeepsOppositeSide();
    void edgesAnswerThePointerOverTheStrips_data();
    void edgesAnswerThePointerOverTheStrips();
    void recordingMark_data();
    void recordingMark();
    void startThenEndAtOnceReturnsToIdle();
    void startEmptiesTheCaptionList();
    void createAndEditNeedARecording();
    void closeButtonActsOnlyWhenIdle();
    void tableFollowsSystemLanguage_data();
    void tableFollowsSystemLanguage();
    void closeRefusedWhileEncoding_data();
    void closeRefusedWhileEncoding();
    void rateMenuSetsNextCaptureOnly();
    void settingsSurviveRestart();
    void storedRateIsUsedOrRepaired_data();
    void storedRateIsUsedOrRepaired();
    void encodingShowsProgressAndIgnoresButtons();
    void aboutBoxFromMenu();
    void escapeDoesNothing_data();
    void escapeDoesNothing();
    void startRefusesARectangleCreateCannotUse_data();
    void startRefusesARectangleCreateCannotUse();
    void storedSizeIsFittedToTheScreen();
    void recordingStopsByItselfAtTheGifLimit();
    void storeFailureEndsTheRecordingAndKeepsItsFrames_data();
    void storeFailureEndsTheRecordingAndKeepsItsFrames();
    void storeThreadFailureEndsTheRecording();
    void createBeyondTheFrameLimitAsksFirst_data();
    void createBeyondTheFrameLimitAsksFirst();
    void qtOwnTextsFollowTheLanguage_data();
    void qtOwnTextsFollowTheLanguage();
    void recordCursorEntryIsRemembered();
    void recordCursorEntryExplainsWithoutX11();

private:
    // The position is passed to the window before it is shown; tests that compute screen
    // coordinates choose their own.
    MainDialog* Open(const QPoint& ptAt = QPoint(60, 60));
    // Opens the More menu, hands its rate submenu to fnInside and closes the menu again.
    void WithRateMenu(MainDialog* dlg, const std::function<void(QMenu*)>& fnInside);
    // The labels of the checked entries, joined by "|", so that two checked entries cannot pass
    // for one.
    static QString CheckedEntry(QMenu* menuRate);
    void SendMouse(MainDialog* dlg, QEvent::Type type, const QPoint& ptGlobal,
        Qt::MouseButton button, Qt::MouseButtons buttons);

    // A member rather than a local, so that cleanup destroys the window also when a check ends a
    // test early.
    std::unique_ptr<MainDialog> pDlg;
    // Set by the test that installs a table by hand. It has to live as long as a window may ask
    // for texts.
    std::unique_ptr<QTranslator> pTranslator;
};

void TestMainDialog::init()
{
    // The same organisation and application names as the window uses. With the folder that main
    // sets up, this clears the store of this run.
    QSettings settings(QStringLiteral("tavrel.org"), QStringLiteral("Tavrel"));
    settings.clear();
    settings.sync();
}

void TestMainDialog::cleanup()
{
    // The window goes first, and the table after it, so no window is left to react to the change
    // of language.
    pDlg.reset();
    if (pTranslator) {
        QCoreApplication::removeTranslator(pTranslator.get());
        pTranslator.reset();
    }
}

MainDialog* TestMainDialog::Open(const QPoint& ptAt)
{
    // The new window is built before the old one is destroyed. A test of stored settings therefore
    // resets pDlg itself first, or the new window could read them before the old one had written
    // them.
    pDlg = std::make_unique<MainDialog>();
    pDlg->move(ptAt);
    pDlg->show();
    // Null after a timeout, which is why callers check the result before using it.
    if (!QTest::qWaitForWindowExposed(pDlg.get()))
        return nullptr;
    return pDlg.get();
}

void TestMainDialog::WithRateMenu(MainDialog* dlg, const std::function<void(QMenu*)>& fnInside)
{
    bool bRan = false;
    // Set up before the click, because click() returns only after the menu has closed. The
    // callback runs inside the menu's own event loop.
    RunWhenModal([&] {
        auto* menuMore = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menuMore == nullptr)
            return;
        // The rate submenu belongs to the first entry of the More menu; its parent leads tests
        // back to the other entries.
        fnInside(menuMore->actions().first()->menu());
        bRan = true;
        menuMore->close();
    });
    dlg->pbMore->click();
    // A check that fails inside the callback leaves just the callback. This one catches the menu
    // that did not open at all, when no check in fnInside would have run.
    QVERIFY(bRan);
    // The menu is built anew every time and gone once it closed.
    QVERIFY(dlg->findChild<QMenu*>() == nullptr);
}

QString TestMainDialog::CheckedEntry(QMenu* menuRate)
{
    QStringList checked;
    for (QAction* action : menuRate->actions())
        if (action->isChecked())
            checked << action->text();
    // Two checked entries give a text such as "5 帧/秒|20 帧/秒", and none gives an empty one. Either
    // way a comparison with a single label fails.
    return checked.join(QLatin1Char('|'));
}

void TestMainDialog::SendMouse(MainDialog* dlg, QEvent::Type type, const QPoint& ptGlobal,
    Qt::MouseButton button, Qt::MouseButtons buttons)
{
    // Delivered straight to the window, whatever widget lies under the point. The button argument
    // is the one that changed and is NoButton for a move; the buttons argument holds those that
    // are down. The local position is computed anew for each event, since a drag moves the window
    // under the pointer.
    QMouseEvent event(type, QPointF(dlg->mapFromGlobal(ptGlobal)), QPointF(ptGlobal), button,
        buttons, Qt::NoModifier);
    QApplication::sendEvent(dlg, &event);
}

void TestMainDialog::captureRectFollowsWindowSize()
{
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    QCOMPARE(dlg->size(), QSize(400, 400));
    dlg->update();
    // The corners are inclusive: 394 - 5 + 1 = 390 wide and 363 - 49 + 1 = 315 high. The window
    // thus keeps 10 columns and 85 rows for itself.
    QTRY_COMPARE(dlg->rcCapture, QRect(QPoint(5, 49), QPoint(394, 363)));
    QCOMPARE(dlg->lblStatus->text(), QStringLiteral("390 x 315"));

    dlg->resize(600, 300);
    // By the same margins 600 - 10 = 590 and 300 - 85 = 215, so the last captured row is 49 + 215
    // - 1 = 263.
    QTRY_COMPARE(dlg->lblStatus->text(), QStringLiteral("590 x 215"));
    QCOMPARE(dlg->rcCapture, QRect(QPoint(5, 49), QPoint(594, 263)));
}

void TestMainDialog::recordsWhatShowsThroughTheCaptureRect()
{
    // The pattern lies under the window; only the compositor makes the cleared rectangle show it.
    // Both sit in the screen's bottom-right corner, away from where other tests open windows.
    const QPoint ptPattern(970, 540);
    const QImage pattern = MakeTestPattern(QSize(305, 255));
    std::unique_ptr<QWidget> below(ShowPatternOnScreen(pattern, ptPattern));
    {
        // The window reads its size when it is created. Leaving the block destroys the settings
        // object, which writes the values out before that.
        QSettings settings(QStringLiteral("tavrel.org"), QStringLiteral("Tavrel"));
        settings.setValue(QStringLiteral("DialogWidth"), 300);
        settings.setValue(QStringLiteral("DialogHeight"), 250);
    }
    MainDialog* dlg = Open(QPoint(975, 545));
    QVERIFY(dlg);
    // The window at 975,545 plus the margins of 5 and 49 gives 980,594. Its 300 x 250 less 10 and
    // 85 leaves 290 x 165.
    const QRect rcScreen(QPoint(980, 594), QSize(290, 165));
    // The same rectangle in the pattern's own coordinates, starting at 10,54.
    const QImage expected = pattern.copy(rcScreen.translated(-ptPattern));
    // The compositor needs time to draw the window and what lies beneath it. Recording starts only
    // after the screen shows the expected picture, so each frame can be compared with it.
    QTRY_VERIFY_WITH_TIMEOUT(SameRgb(GrabScreen(rcScreen), expected), 20000);
    // The window is above the pattern: its blue frame covers the pattern beside the rectangle.
    QCOMPARE(
        GrabScreen(QRect(976, 650, 1, 1)).pixel(0, 0) & 0xffffffu, qRgb(78, 161, 220) & 0xffffffu);
    // What made the rectangle see-through is a compositing manager, and the start-up check
    // must find it (else users would be warned for nothing).
    QVERIFY(CompositingManagerRunning());

    auto* thread = dlg->findChild<GifThread*>();
    QVERIFY(thread);
    // Both spies exist before the click, since the command is sent during it.
    QSignalSpy spyCommand(dlg, &MainDialog::sendCaptureMsgToThread);
    QSignalSpy spyIng(thread, &GifThread::sendCaptureIngMsgToMain);
    dlg->pbCapture->click();
    QCOMPARE(dlg->pbCapture->text(), QStringLiteral("结束"));
    QCOMPARE(spyCommand.size(), 1);
    const QList<QVariant> args = spyCommand.first();
    // The command carries x, y, width and height in screen coordinates, then the rate. The worker
    // grabs the screen and knows nothing of the window's own coordinates.
    QCOMPARE(QRect(args.at(0).toInt(), args.at(1).toInt(), args.at(2).toInt(), args.at(3).toInt()),
        rcScreen);
    QCOMPARE(args.at(4).toInt(), 20);

    QTRY_VERIFY_WITH_TIMEOUT(spyIng.size() >= 3, 10000);
    QTRY_COMPARE(dlg->lblStatus->text().endsWith(QStringLiteral(" Frames")), true);
    dlg->pbCapture->click();
    // The label changes back once the worker has reported the end. After that it no longer adds
    // frames, so the list can be read here.
    QTRY_COMPARE_WITH_TIMEOUT(dlg->pbCapture->text(), QStringLiteral("开始"), 20000);
    QCOMPARE(dlg->lblStatus->text(), QString::number(thread->lstImg.size()) + " Frames");
    QVERIFY(thread->lstImg.size() >= 3);
    for (CxFrame* frame : thread->lstImg) {
        // Delays count in hundredths of a second, the unit of GIF: 100 / 20 = 5.
        QCOMPARE(frame->nDelay, 5);
        QVERIFY(SameRgb(frame->Image(), expected));
    }
}

// The window is 400 x 400 and its resize band is 3 pixels wide: coordinates 0 to 2 and 397 to 399
// belong to it. The last two rows, with x = 3 and y = 396, probe the first pixel inside.
void TestMainDialog::hitTestSetsRegionAndCursor_data()
{
    QTest::addColumn<QPoint>("ptLocal");
    QTest::addColumn<int>("nRegion");
    QTest::addColumn<int>("nCursor");
    QTest::newRow("top edge") << QPoint(200, 0) << int(MainDialog::RegionTop)
                              << int(Qt::SizeVerCursor);
    QTest::newRow("top band inner row")
        << QPoint(200, 2) << int(MainDialog::RegionTop) << int(Qt::SizeVerCursor);
    QTest::newRow("bottom edge") << QPoint(200, 399) << int(MainDialog::RegionBottom)
                                 << int(Qt::SizeVerCursor);
    QTest::newRow("left edge") << QPoint(1, 200) << int(MainDialog::RegionLeft)
                               << int(Qt::SizeHorCursor);
    QTest::newRow("right edge") << QPoint(397, 200) << int(MainDialog::RegionRight)
                                << int(Qt::SizeHorCursor);
    QTest::newRow("top-left corner")
        << QPoint(0, 0) << int(MainDialog::RegionTopLeft) << int(Qt::SizeFDiagCursor);
    QTest::newRow("bottom-left corner")
        << QPoint(2, 398) << int(MainDialog::RegionBottomLeft) << int(Qt::SizeBDiagCursor);
    QTest::newRow("bottom-right corner")
        << QPoint(399, 399) << int(MainDialog::RegionBottomRight) << int(Qt::SizeFDiagCursor);
    QTest::newRow("top-right corner")
        << QPoint(398, 1) << int(MainDialog::RegionTopRight) << int(Qt::SizeBDiagCursor);
    QTest::newRow("inside") << QPoint(200, 200) << int(MainDialog::RegionNone)
                            << int(Qt::ArrowCursor);
    QTest::newRow("just inside the left band")
        << QPoint(3, 200) << int(MainDialog::RegionNone) << int(Qt::ArrowCursor);
    QTest::newRow("just inside the bottom band")
        << QPoint(200, 396) << int(MainDialog::RegionNone) << int(Qt::ArrowCursor);
}

void TestMainDialog::hitTestSetsRegionAndCursor()
{
    QFETCH(QPoint, ptLocal);
    QFETCH(int, nRegion);
    QFETCH(int, nCursor);
    MainDialog* dlg = Open(QPoint(100, 120));
    QVERIFY(dlg);
    // Start from a different region so a stale value cannot pass.
    SendMouse(dlg, QEvent::MouseMove,
        dlg->mapToGlobal(nRegion == MainDialog::RegionNone ? QPoint(0, 0) : QPoint(200, 200)),
        Qt::NoButton, Qt::NoButton);
    SendMouse(dlg, QEvent::MouseMove, dlg->mapToGlobal(ptLocal), Qt::NoButton, Qt::NoButton);
    QCOMPARE(dlg->nRegion, nRegion);
    // The cursor must agree with the region, since it is what tells the user which side a press
    // would drag.
    QCOMPARE(int(dlg->cursor().shape()), nCursor);
}

void TestMainDialog::dragInsideMovesWindow()
{
    MainDialog* dlg = Open(QPoint(100, 120));
    QVERIFY(dlg);
    const QPoint ptStart = dlg->mapToGlobal(QPoint(200, 150));
    // A move without a button first settles the region under the pointer as "none", so the press
    // that follows moves the window instead of resizing it.
    SendMouse(dlg, QEvent::MouseMove, ptStart, Qt::NoButton, Qt::NoButton);
    SendMouse(dlg, QEvent::MouseButtonPress, ptStart, Qt::LeftButton, Qt::LeftButton);
    SendMouse(dlg, QEvent::MouseMove, ptStart + QPoint(37, 21), Qt::NoButton, Qt::LeftButton);
    SendMouse(
        dlg, QEvent::MouseButtonRelease, ptStart + QPoint(37, 21), Qt::LeftButton, Qt::NoButton);
    // The window shifts by as much as the pointer: 100 + 37 = 137 and 120 + 21 = 141.
    QTRY_COMPARE(dlg->pos(), QPoint(137, 141));
    QCOMPARE(dlg->size(), QSize(400, 400));
}

void TestMainDialog::cornerDragPastMinimumKeepsOppositeSide()
{
    MainDialog* dlg = Open(QPoint(100, 120));
    QVERIFY(dlg);
    const int nMinWidth = dlg->minimumWidth();
    // The minimum has to lie below the starting width of 400, or the drag below would have nothing
    // to pass.
    QVERIFY(nMinWidth > 0 && nMinWidth < 390);

    // Bottom-left corner dragged to the right, beyond the point where the window would be
    // narrower than its minimum: the left side stays, the bottom follows the cursor.
    const QPoint ptCorner = dlg->mapToGlobal(QPoint(1, 398));
    SendMouse(dlg, QEvent::MouseMove, ptCorner, Qt::NoButton, Qt::NoButton);
    QCOMPARE(dlg->nRegion, int(MainDialog::RegionBottomLeft));
    SendMouse(dlg, QEvent::MouseButtonPress, ptCorner, Qt::LeftButton, Qt::LeftButton);
    // The right side rests at column 499, so a left side at x leaves a width of 500 - x. This x is
    // 505 - nMinWidth, which would give a window 5 pixels narrower than allowed.
    const QPoint ptTo(100 + 400 - nMinWidth + 5, 120 + 450);
    SendMouse(dlg, QEvent::MouseMove, ptTo, Qt::NoButton, Qt::LeftButton);
    // Each direction is judged by itself: the width is refused and the left side stays at 100,
    // while the bottom still moves. It ends one row above the pointer.
    QTRY_COMPARE(dlg->geometry(), QRect(QPoint(100, 120), QPoint(499, ptTo.y() - 1)));

    // Further along, short of the minimum: the left side follows the cursor.
    SendMouse(dlg, QEvent::MouseMove, QPoint(150, 600), Qt::NoButton, Qt::LeftButton);
    // Left 150 to right 499 is 350 wide, and top 120 to bottom 599 is 480 high. The drag recovers
    // from the refused step without a new press.
    QTRY_COMPARE(dlg->geometry(), QRect(QPoint(150, 120), QPoint(499, 599)));
    SendMouse(dlg, QEvent::MouseButtonRelease, QPoint(150, 600), Qt::LeftButton, Qt::NoButton);
    // Letting go ends the resize, and the cursor must not keep the shape of the corner.
    QCOMPARE(dlg->cursor().shape(), Qt::ArrowCursor);
    // The window of 350 x 480 less its margins of 10 and 85.
    QTRY_COMPARE(dlg->lblStatus->text(), QStringLiteral("340 x 395"));
}

void TestMainDialog::edgesAnswerThePointerOverTheStrips_data()
{
    QTest::addColumn<QPoint>("ptLocal");
    QTest::addColumn<int>("nRegion");
    QTest::addColumn<int>("nCursor");
    // Each point lies on one of the strips that cover the window up to its border, so the
    // pointer is over a child widget there, as it is for a user.
    QTest::newRow("top edge over the title strip")
        << QPoint(150, 1) << int(MainDialog::RegionTop) << int(Qt::SizeVerCursor);
    QTest::newRow("left edge over the button strip")
        << QPoint(1, 30) << int(MainDialog::RegionLeft) << int(Qt::SizeHorCursor);
    QTest::newRow("left edge over the capture area")
        << QPoint(1, 200) << int(MainDialog::RegionLeft) << int(Qt::SizeHorCursor);
    QTest::newRow("right edge over the capture area")
        << QPoint(398, 200) << int(MainDialog::RegionRight) << int(Qt::SizeHorCursor);
    QTest::newRow("bottom-left corner over the status strip")
        << QPoint(1, 398) << int(MainDialog::RegionBottomLeft) << int(Qt::SizeBDiagCursor);
    QTest::newRow("inside the capture area")
        << QPoint(200, 200) << int(MainDialog::RegionNone) << int(Qt::ArrowCursor);
}

void TestMainDialog::edgesAnswerThePointerOverTheStrips()
{
    QFETCH(QPoint, ptLocal);
    QFETCH(int, nRegion);
    QFETCH(int, nCursor);
    MainDialog* dlg = Open(QPoint(100, 120));
    QVERIFY(dlg);
    // The native window behind the widget; it exists because Open has shown the dialog. Events
    // given to it find their way to the child widget under the point.
    QWindow* window = dlg->windowHandle();
    QVERIFY(window);
    // Through the window system, which hands the pointer to the widget under it.
    QTest::mouseMove(window, nRegion == MainDialog::RegionNone ? QPoint(0, 0) : QPoint(200, 200));
    QTest::mouseMove(window, ptLocal);
    // The pointer is over a child here, so the dialog learns of it only if moves over its strips
    // reach it as well. Without that the region would stay at its previous value.
    QTRY_COMPARE(dlg->nRegion, nRegion);
    QCOMPARE(int(dlg->cursor().shape()), nCursor);
    if (nRegion != MainDialog::RegionBottomLeft)
        return;

    // The corner can be dragged: the left side follows the pointer, the bottom ends above it.
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, ptLocal);
    QTest::mouseMove(window, ptLocal + QPoint(40, -30));
    // The pointer is now at local 41,368, which is 141,488 on the screen. The left side takes its
    // column, and the bottom is the row above it, 487.
    QTRY_COMPARE(dlg->geometry(), QRect(QPoint(141, 120), QPoint(499, 120 + 398 - 30 - 1)));
    // The drag has moved the window's origin, so the release point is fixed on the screen and
    // mapped to local coordinates afresh.
    QTest::mouseRelease(
        window, Qt::LeftButton, Qt::NoModifier, window->mapFromGlobal(QPoint(150, 450)));
    QCOMPARE(dlg->cursor().shape(), Qt::ArrowCursor);
}

// The mark blinks with the frame count. At 20 per second it comes on at frame 1, goes off at 11
// and comes on again at 21. In the rows that expect a change bBefore is the opposite of bAfter, so
// an untouched mark fails; the "keeps" rows make sure that frames in between leave it alone.
void TestMainDialog::recordingMark_data()
{
    QTest::addColumn<int>("nRate");
    QTest::addColumn<int>("nCount");
    QTest::addColumn<bool>("bBefore");
    QTest::addColumn<bool>("bAfter");
    QTest::newRow("20/s: on at 1") << 20 << 1 << false << true;
    QTest::newRow("20/s: off at 11") << 20 << 11 << true << false;
    QTest::newRow("20/s: on at 21") << 20 << 21 << false << true;
    QTest::newRow("20/s: off at 31") << 20 << 31 << true << false;
    QTest::newRow("20/s: 5 keeps on") << 20 << 5 << true << true;
    QTest::newRow("20/s: 5 keeps off") << 20 << 5 << false << false;
    QTest::newRow("25/s: off at 14") << 25 << 14 << true << false;
    // With an odd rate the halves do not fit evenly: the mark comes on at 26 and is off again at
    // 27.
    QTest::newRow("25/s: on at 26") << 25 << 26 << false << true;
    QTest::newRow("25/s: off at 27") << 25 << 27 << true << false;
    QTest::newRow("25/s: 13 keeps on") << 25 << 13 << true << true;
    QTest::newRow("2/s: on at 1") << 2 << 1 << false << true;
    // At 2 per second the second frame leaves the mark on, unlike at 1 per second, where it
    // changes with each frame.
    QTest::newRow("2/s: 2 keeps on") << 2 << 2 << true << true;
    QTest::newRow("2/s: on at 3") << 2 << 3 << false << true;
    QTest::newRow("1/s: on at 1") << 1 << 1 << false << true;
    QTest::newRow("1/s: off at 2") << 1 << 2 << true << false;
    QTest::newRow("1/s: on at 3") << 1 << 3 << false << true;
}

void TestMainDialog::recordingMark()
{
    QFETCH(int, nRate);
    QFETCH(int, nCount);
    QFETCH(bool, bBefore);
    QFETCH(bool, bAfter);
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    // Rate and mark are set by hand and the worker's message is imitated, so any frame count can
    // be tried without recording that long.
    dlg->nCaptureRate = nRate;
    dlg->bRecMark = bBefore;
    // Called by name, so the check also fails when no slot with this name and argument exists.
    // Within one thread the slot runs before the call returns.
    QVERIFY(QMetaObject::invokeMethod(dlg, "recvCaptureIngMsg", Q_ARG(int, nCount)));
    QCOMPARE(dlg->bRecMark, bAfter);
    QCOMPARE(dlg->lblStatus->text(), QString::number(nCount) + QStringLiteral(" Frames"));

    // The mark is the yellow triangle at the bottom-left end of the capture rectangle.
    const QImage img = dlg->grab().toImage();
    // One pixel from the window's left side and four rows below the capture rectangle, taken from
    // the rectangle so that it follows the layout. It shows the frame's blue when the mark is off.
    // The masks leave out the alpha byte.
    const QColor clr = img.pixelColor(1, dlg->rcCapture.bottom() + 4);
    QCOMPARE(clr.rgb() & 0xffffff,
        bAfter ? qRgb(255, 210, 0) & 0xffffff : qRgb(78, 161, 220) & 0xffffff);
}

void TestMainDialog::startThenEndAtOnceReturnsToIdle()
{
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    // At 1 frame per second End arrives before the worker has taken up the capture.
    dlg->nCaptureRate = 1;
    // A second round shows that the hurried End of the first left nothing behind that would stop
    // or upset the next capture.
    for (int i = 0; i < 2; ++i) {
        dlg->pbCapture->click();
        QCOMPARE(dlg->pbCapture->text(), QStringLiteral("结束"));
        dlg->pbCapture->click();
        QTRY_COMPARE_WITH_TIMEOUT(dlg->pbCapture->text(), QStringLiteral("开始"), 20000);
        QCOMPARE(dlg->nStatus, int(MainDialog::Idle));
    }
}

void TestMainDialog::startEmptiesTheCaptionList()
{
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    // The caption list is global and not part of the window, so a recording could inherit captions
    // made for other frames.
    glstCaptions.append(new CxCaption(3));
    glstCaptions.append(new CxCaption(3));
    dlg->pbCapture->click();
    // Checked straight after the click: the list has to be empty before the new recording brings
    // its first frames.
    QVERIFY(glstCaptions.isEmpty());
    QCOMPARE(dlg->nStatus, int(MainDialog::Capturing));
    dlg->pbCapture->click();
    QTRY_COMPARE_WITH_TIMEOUT(dlg->nStatus, int(MainDialog::Idle), 20000);
}

void TestMainDialog::createAndEditNeedARecording()
{
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    QSignalSpy spyEncode(dlg, &MainDialog::sendEncodeMsgToThread);
    // Any dialog that opened would be closed again, so a wrong one fails the test instead of
    // waiting for an answer.
    bool bDialog = false;
    // A modal dialog would keep click() from returning, but its event loop still runs timers, so
    // this one can note the dialog and close it.
    QTimer watch;
    watch.setInterval(20);
    connect(&watch, &QTimer::timeout, &watch, [&bDialog] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            bDialog = true;
            w->close();
        }
    });
    watch.start();
    // Buttons are found by their source texts, which are what the window shows while no
    // translation table is installed.
    for (const QString& strText : { QStringLiteral("生成动画"), QStringLiteral("编辑") }) {
        QPushButton* pb = nullptr;
        for (QPushButton* pbChild : dlg->findChildren<QPushButton*>())
            if (pbChild->text() == strText)
                pb = pbChild;
        QVERIFY(pb);
        pb->click();
    }
    QVERIFY(!bDialog);
    // No command went to the worker either, so the silence was not just a dialog left out.
    QCOMPARE(spyEncode.size(), 0);
    QCOMPARE(dlg->nStatus, int(MainDialog::Idle));
}

void TestMainDialog::closeButtonActsOnlyWhenIdle()
{
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    QPushButton* pbClose = nullptr;
    // This button is recognised by the picture in its style sheet instead of by a label.
    for (QPushButton* pb : dlg->findChildren<QPushButton*>())
        if (pb->styleSheet().contains(QStringLiteral("Cancel.png")))
            pbClose = pb;
    QVERIFY(pbClose);
    // The states are set by hand without work behind them. The same click is tried in each, so the
    // state alone makes the difference.
    dlg->nStatus = MainDialog::Capturing;
    pbClose->click();
    QVERIFY(dlg->isVisible());
    dlg->nStatus = MainDialog::Encoding;
    pbClose->click();
    QVERIFY(dlg->isVisible());
    dlg->nStatus = MainDialog::Idle;
    pbClose->click();
    QVERIFY(!dlg->isVisible());
}

// The language decides and the country does not: the three English rows share one table, and the
// other languages here, not just Chinese, get the Chinese one.
void TestMainDialog::tableFollowsSystemLanguage_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("strPath");
    const QString en = QStringLiteral(":/qm/en.qm");
    const QString cn = QStringLiteral(":/qm/cn.qm");
    QTest::newRow("English, United States")
        << QLocale(QLocale::English, QLocale::UnitedStates) << en;
    QTest::newRow("English, United Kingdom")
        << QLocale(QLocale::English, QLocale::UnitedKingdom) << en;
    QTest::newRow("English, India") << QLocale(QLocale::English, QLocale::India) << en;
    QTest::newRow("French") << QLocale(QLocale::French, QLocale::France) << cn;
    QTest::newRow("German") << QLocale(QLocale::German, QLocale::Germany) << cn;
    QTest::newRow("Japanese") << QLocale(QLocale::Japanese, QLocale::Japan) << cn;
    QTest::newRow("Chinese") << QLocale(QLocale::Chinese, QLocale::China) << cn;
}

void TestMainDialog::tableFollowsSystemLanguage()
{
    QFETCH(QLocale, locale);
    QFETCH(QString, strPath);
    QCOMPARE(TranslationTablePath(locale), strPath);
}

void TestMainDialog::closeRefusedWhileEncoding_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("strStart");
    QTest::addColumn<QString>("strTitle");
    QTest::addColumn<QString>("strText");
    QTest::newRow("English") << QLocale(QLocale::English, QLocale::UnitedKingdom)
                             << QStringLiteral("Start") << QStringLiteral("Attention")
                             << QStringLiteral("App is encoding...Please wait.");
    QTest::newRow("French sees Chinese")
        << QLocale(QLocale::French, QLocale::France) << QStringLiteral("开始")
        << QStringLiteral("提醒") << QStringLiteral("正在生成Gif...\n请稍等。");
}

void TestMainDialog::closeRefusedWhileEncoding()
{
    QFETCH(QLocale, locale);
    QFETCH(QString, strStart);
    QFETCH(QString, strTitle);
    QFETCH(QString, strText);
    pTranslator = std::make_unique<QTranslator>();
    // Loaded and installed before the window is built, because the window takes its label texts
    // while it is being set up.
    QVERIFY(pTranslator->load(TranslationTablePath(locale)));
    QVERIFY(QCoreApplication::installTranslator(pTranslator.get()));
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    QCOMPARE(dlg->pbCapture->text(), strStart);

    dlg->nStatus = MainDialog::Encoding;
    MessageBoxCatcher catcher;
    // close() does not return while the notice is open, so the catcher that reads and answers it
    // is armed beforehand.
    catcher.Arm();
    QVERIFY(!dlg->close());
    QVERIFY(catcher.bSeen);
    QCOMPARE(catcher.strTitle, strTitle);
    QCOMPARE(catcher.strText, strText);
    QVERIFY(dlg->isVisible());

    // Back to idle, the same call must succeed. This shows that the state caused the refusal, and
    // it leaves no busy window for cleanup.
    dlg->nStatus = MainDialog::Idle;
    QVERIFY(dlg->close());
}

void TestMainDialog::rateMenuSetsNextCaptureOnly()
{
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    QSignalSpy spyCommand(dlg, &MainDialog::sendCaptureMsgToThread);
    auto* thread = dlg->findChild<GifThread*>();
    QSignalSpy spyIng(thread, &GifThread::sendCaptureIngMsgToMain);
    dlg->pbCapture->click();
    // The menu is opened with frames already coming in, so the choice really falls within a
    // running capture.
    QTRY_VERIFY_WITH_TIMEOUT(spyIng.size() >= 2, 10000);

    WithRateMenu(dlg, [](QMenu* menuRate) {
        QCOMPARE(menuRate->actions().size(), 7);
        // The checked entry is the default rate, as init has emptied the settings.
        QCOMPARE(CheckedEntry(menuRate), QStringLiteral("20 帧/秒"));
        for (QAction* action : menuRate->actions())
            if (action->text() == QStringLiteral("5 帧/秒"))
                action->trigger();
    });
    dlg->pbCapture->click();
    QTRY_COMPARE_WITH_TIMEOUT(dlg->pbCapture->text(), QStringLiteral("开始"), 20000);
    // The running capture kept its rate.
    for (CxFrame* frame : thread->lstImg)
        QCOMPARE(frame->nDelay, 5);

    // The next Start is the first to carry the new rate: 5 per second, which makes each delay 100
    // / 5 = 20.
    dlg->pbCapture->click();
    QCOMPARE(spyCommand.size(), 2);
    QCOMPARE(spyCommand.last().at(4).toInt(), 5);
    QTRY_VERIFY_WITH_TIMEOUT(thread->lstImg.size() >= 1 && spyIng.size() >= 3, 10000);
    dlg->pbCapture->click();
    QTRY_COMPARE_WITH_TIMEOUT(dlg->pbCapture->text(), QStringLiteral("开始"), 20000);
    for (CxFrame* frame : thread->lstImg)
        QCOMPARE(frame->nDelay, 20);
}

void TestMainDialog::settingsSurviveRestart()
{
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    QCOMPARE(dlg->size(), QSize(400, 400));
    WithRateMenu(dlg, [](QMenu* menuRate) {
        QCOMPARE(CheckedEntry(menuRate), QStringLiteral("20 帧/秒"));
        for (QAction* action : menuRate->actions())
            if (action->text() == QStringLiteral("5 帧/秒"))
                action->trigger();
    });
    dlg->resize(600, 300);
    QTRY_COMPARE(dlg->size(), QSize(600, 300));
    // Destroying the window stands for quitting the program. Its size and rate have to be in the
    // store from here on, and the blocks below read them back with a settings object of their own.
    pDlg.reset();

    {
        QSettings settings(QStringLiteral("tavrel.org"), QStringLiteral("Tavrel"));
        QCOMPARE(settings.value(QStringLiteral("DialogWidth")).toInt(), 600);
        QCOMPARE(settings.value(QStringLiteral("DialogHeight")).toInt(), 300);
        QCOMPARE(settings.value(QStringLiteral("CaptureRate")).toInt(), 5);
    }

    dlg = Open();
    QVERIFY(dlg);
    QCOMPARE(dlg->size(), QSize(600, 300));
    WithRateMenu(
        dlg, [](QMenu* menuRate) { QCOMPARE(CheckedEntry(menuRate), QStringLiteral("5 帧/秒")); });
    QSignalSpy spyCommand(dlg, &MainDialog::sendCaptureMsgToThread);
    // Start and End in direct succession: just the command with its rate matters here, not the
    // frames.
    dlg->pbCapture->click();
    dlg->pbCapture->click();
    QCOMPARE(spyCommand.size(), 1);
    QCOMPARE(spyCommand.first().at(4).toInt(), 5);
    // Waits for the worker to finish, so that the window is not torn down in the middle of a
    // capture.
    QTRY_COMPARE_WITH_TIMEOUT(dlg->pbCapture->text(), QStringLiteral("开始"), 20000);
}

void TestMainDialog::storedRateIsUsedOrRepaired_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("nRate");
    // 12 is a usable rate although the menu offers no such entry. The other rows hold values that
    // cannot be a rate and fall back to the default.
    QTest::newRow("12 is kept") << QVariant(12) << 12;
    QTest::newRow("0 becomes 20") << QVariant(0) << 20;
    QTest::newRow("negative becomes 20") << QVariant(-3) << 20;
    QTest::newRow("not a number becomes 20") << QVariant(QStringLiteral("fast")) << 20;
}

void TestMainDialog::storedRateIsUsedOrRepaired()
{
    QFETCH(QVariant, stored);
    QFETCH(int, nRate);
    {
        QSettings settings(QStringLiteral("tavrel.org"), QStringLiteral("Tavrel"));
        settings.setValue(QStringLiteral("CaptureRate"), stored);
    }
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    // The menu marks 20 in all four rows, also for the kept rate of 12, so the entry shown and the
    // rate used can differ.
    WithRateMenu(
        dlg, [](QMenu* menuRate) { QCOMPARE(CheckedEntry(menuRate), QStringLiteral("20 帧/秒")); });
    auto* thread = dlg->findChild<GifThread*>();
    QSignalSpy spyIng(thread, &GifThread::sendCaptureIngMsgToMain);
    QSignalSpy spyCommand(dlg, &MainDialog::sendCaptureMsgToThread);
    dlg->pbCapture->click();
    QCOMPARE(spyCommand.first().at(4).toInt(), nRate);
    QTRY_VERIFY_WITH_TIMEOUT(spyIng.size() >= 1, 10000);
    dlg->pbCapture->click();
    QTRY_COMPARE_WITH_TIMEOUT(dlg->pbCapture->text(), QStringLiteral("开始"), 20000);
    QVERIFY(!thread->lstImg.isEmpty());
    for (CxFrame* frame : thread->lstImg)
        QCOMPARE(frame->nDelay, 100 / nRate);
}

void TestMainDialog::encodingShowsProgressAndIgnoresButtons()
{
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    QSignalSpy spyCommand(dlg, &MainDialog::sendCaptureMsgToThread);
    QSignalSpy spyEncode(dlg, &MainDialog::sendEncodeMsgToThread);
    // State and progress message are both imitated, so no file is encoded.
    dlg->nStatus = MainDialog::Encoding;
    QVERIFY(QMetaObject::invokeMethod(dlg, "recvEncodeIngMsg", Q_ARG(int, 36)));
    QCOMPARE(dlg->lblStatus->text(), QStringLiteral("Creating: 36%"));
    // The capture button must neither start a recording nor change its label while the worker is
    // busy with the GIF.
    dlg->pbCapture->click();
    QCOMPARE(dlg->pbCapture->text(), QStringLiteral("开始"));
    QCOMPARE(spyCommand.size(), 0);
    QCOMPARE(spyEncode.size(), 0);
    // A resize while encoding keeps the progress on show.
    dlg->resize(450, 420);
    QTRY_COMPARE(dlg->size(), QSize(450, 420));
    QCOMPARE(dlg->lblStatus->text(), QStringLiteral("Creating: 36%"));
}

void TestMainDialog::aboutBoxFromMenu()
{
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    QString strTitle;
    QStringList links;
    // The box opens while the menu callback is still running and blocks it, so a timer looks for
    // it from the side. The timer is on the heap and removes itself once it has found the box.
    auto* watch = new QTimer;
    watch->setInterval(20);
    connect(watch, &QTimer::timeout, watch, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* about = qobject_cast<AboutDialog*>(w);
            if (about == nullptr || !about->isVisible())
                continue;
            strTitle = about->windowTitle();
            // Buttons without a text are passed over, so the list holds just the addresses that
            // the box offers.
            for (QPushButton* pb : about->findChildren<QPushButton*>())
                if (!pb->text().isEmpty())
                    links << pb->text();
            // Stopped before the box is closed, so the links are gathered once. deleteLater is
            // needed because the timer's own handler is still running.
            watch->stop();
            watch->deleteLater();
            about->reject();
            return;
        }
    });
    watch->start();
    // Any helper that opens the More menu will do; the rate submenu serves to reach its parent,
    // whose entries are compared in order and whose last one is triggered.
    WithRateMenu(dlg, [](QMenu* menuRate) {
        auto* menuMore = qobject_cast<QMenu*>(menuRate->parent());
        QVERIFY(menuMore);
        QStringList entries;
        for (QAction* action : menuMore->actions())
            entries << action->text();
        QCOMPARE(entries,
            QStringList({ "录制频率", "录制鼠标指针", "显示鼠标点击", "倒计时", "全局快捷键...",
                "窗口置顶", "打开Gif文件", "语言", "关于" }));
        menuMore->actions().last()->trigger();
    });
    // If the box did not open, the title is still empty and this comparison fails.
    QCOMPARE(strTitle, QStringLiteral("关于"));
    QCOMPARE(links, QStringList({ "https://tavrel.org", "mailto:support@tavrel.org" }));
}

void TestMainDialog::escapeDoesNothing_data()
{
    QTest::addColumn<int>("nStatus");
    QTest::newRow("idle") << int(MainDialog::Idle);
    QTest::newRow("recording") << int(MainDialog::Capturing);
    QTest::newRow("encoding") << int(MainDialog::Encoding);
}

void TestMainDialog::escapeDoesNothing()
{
    QFETCH(int, nStatus);
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    auto* thread = dlg->findChild<GifThread*>();
    QSignalSpy spyIng(thread, &GifThread::sendCaptureIngMsgToMain);
    QSignalSpy spyEnd(thread, &GifThread::sendCaptureEndMsgToMain);
    // The recording is a real one, because the end of the test needs its frames. The other two
    // states are set by hand.
    if (nStatus == MainDialog::Capturing) {
        dlg->pbCapture->click();
        QTRY_VERIFY_WITH_TIMEOUT(spyIng.size() >= 1, 10000);
    } else {
        dlg->nStatus = nStatus;
    }
    // Any box that opened (the encoding notice) would be answered and seen.
    MessageBoxCatcher catcher;
    catcher.Arm();
    dlg->activateWindow();
    // Escape goes to the window and to a button in it, since a key press may start at a child
    // widget and travel up to the dialog, where Escape normally means reject.
    QTest::keyClick(dlg, Qt::Key_Escape);
    QTest::keyClick(dlg->pbCapture, Qt::Key_Escape);
    QVERIFY(dlg->isVisible());
    QCOMPARE(dlg->nStatus, nStatus);
    QVERIFY(!catcher.bSeen);
    if (nStatus != MainDialog::Capturing)
        return;
    // Still recording: frames keep coming, and End ends it with all of them.
    const qsizetype nBefore = spyIng.size();
    QTRY_VERIFY_WITH_TIMEOUT(spyIng.size() > nBefore, 10000);
    QCOMPARE(dlg->pbCapture->text(), QStringLiteral("结束"));
    QCOMPARE(spyEnd.size(), 0);
    dlg->pbCapture->click();
    QTRY_COMPARE_WITH_TIMEOUT(dlg->nStatus, int(MainDialog::Idle), 20000);
    QVERIFY(!thread->lstImg.isEmpty());
}

void TestMainDialog::startRefusesARectangleCreateCannotUse_data()
{
    // Window heights for capture rectangles of 0, 9 and 10 rows; the output size dialog
    // encodes nothing below 10 pixels a side.
    QTest::addColumn<int>("nWindowHeight");
    QTest::addColumn<QString>("strSize");
    QTest::addColumn<bool>("bStarts");
    // The window keeps 85 rows for itself: 85 leaves 0, 94 leaves 9 and 95 leaves 10, the first
    // height that is accepted. The width of 300 leaves 290 in each row.
    QTest::newRow("zero height") << 85 << QStringLiteral("0") << false;
    QTest::newRow("nine rows") << 94 << QStringLiteral("9") << false;
    QTest::newRow("ten rows") << 95 << QStringLiteral("10") << true;
}

void TestMainDialog::startRefusesARectangleCreateCannotUse()
{
    QFETCH(int, nWindowHeight);
    QFETCH(QString, strSize);
    QFETCH(bool, bStarts);
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    dlg->resize(300, nWindowHeight);
    QTRY_COMPARE(dlg->height(), nWindowHeight);
    QSignalSpy spyCommand(dlg, &MainDialog::sendCaptureMsgToThread);
    MessageBoxCatcher catcher;
    // A refusal shows its box inside click(), so the catcher must be ready before it. In the
    // accepted row it proves that no box came.
    catcher.Arm();
    dlg->pbCapture->click();
    if (bStarts) {
        QCOMPARE(spyCommand.size(), 1);
        // Argument 3 is the height of the capture rectangle.
        QCOMPARE(spyCommand.first().at(3).toInt(), 10);
        QVERIFY(!catcher.bSeen);
        dlg->pbCapture->click();
        QTRY_COMPARE_WITH_TIMEOUT(dlg->nStatus, int(MainDialog::Idle), 20000);
        return;
    }
    QVERIFY(catcher.bSeen);
    QCOMPARE(catcher.strText,
        QStringLiteral("捕获区域太小（290 x %1）：宽和高都至少需要10像素。\n请把窗口放大后再开始。")
            .arg(strSize));
    // The refusal comes before anything is sent: the worker got no command, and the window can be
    // enlarged and tried again.
    QCOMPARE(spyCommand.size(), 0);
    QCOMPARE(dlg->nStatus, int(MainDialog::Idle));
    QCOMPARE(dlg->pbCapture->text(), QStringLiteral("开始"));
}

void TestMainDialog::storedSizeIsFittedToTheScreen()
{
    {
        QSettings settings(QStringLiteral("tavrel.org"), QStringLiteral("Tavrel"));
        // Larger than the test screen on both sides, as after a change to a smaller monitor.
        settings.setValue(QStringLiteral("DialogWidth"), 4000);
        settings.setValue(QStringLiteral("DialogHeight"), 3000);
    }
    // Shown where the program shows it, without a position of the test's choosing.
    pDlg = std::make_unique<MainDialog>();
    pDlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(pDlg.get()));
    const QRect rcAvailable = QGuiApplication::primaryScreen()->availableGeometry();
    // The size is cut to the available area, and the position has to fit as well, or the window's
    // right and bottom edges would lie out of reach.
    QCOMPARE(pDlg->size(), rcAvailable.size());
    QVERIFY2(rcAvailable.contains(pDlg->frameGeometry()),
        qPrintable(QStringLiteral("window at %1,%2 %3x%4")
                       .arg(pDlg->x())
                       .arg(pDlg->y())
                       .arg(pDlg->width())
                       .arg(pDlg->height())));
    // The capture rectangle, and so every grab, lies on the screen.
    QVERIFY(rcAvailable.contains(pDlg->rcCapture.translated(pDlg->mapToGlobal(QPoint(0, 0)))));
}

void TestMainDialog::recordingStopsByItselfAtTheGifLimit()
{
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    // The smallest rectangle that Start accepts, 290 x 10, keeps 512 frames quick to grab and
    // small in memory.
    dlg->resize(300, 95);
    QTRY_COMPARE(dlg->height(), 95);
    // A high rate shortens the wait: 512 / 25 is about 20.5 s.
    dlg->nCaptureRate = 25;
    auto* thread = dlg->findChild<GifThread*>();
    QSignalSpy spyEnd(thread, &GifThread::sendCaptureEndMsgToMain);
    QSignalSpy spyEndCommand(dlg, &MainDialog::sendEndCaptureMsgToThread);
    dlg->pbCapture->click();
    // 512 frames at 25 per second take a little over 20 s.
    QTRY_COMPARE_WITH_TIMEOUT(spyEnd.size(), 1, 60000);
    // The box waits for its answer, so it can be looked for now.
    MessageBoxCatcher catcher;
    catcher.Arm();
    QTRY_VERIFY_WITH_TIMEOUT(catcher.bSeen, 20000);
    // The source texts: the test installs no table.
    QCOMPARE(catcher.strTitle, QStringLiteral("Notice"));
    QCOMPARE(catcher.strText,
        QStringLiteral("已录满512帧，这是Tavrel一次能生成的最多帧数，录制已自动结束。"));
    QCOMPARE(dlg->nStatus, int(MainDialog::Idle));
    QCOMPARE(dlg->pbCapture->text(), QStringLiteral("开始"));
    // No End command was sent, so the worker stopped by itself and not because the window asked it
    // to.
    QCOMPARE(spyEndCommand.size(), 0);
    QCOMPARE(spyEnd.size(), 1);
    QCOMPARE(spyEnd.first().first().toInt(), 512);
    QCOMPARE(thread->lstImg.size(), 512);
    QCOMPARE(dlg->lblStatus->text(), QStringLiteral("512 Frames"));

    // Create works as after End: its dialog offers the recorded size.
    QString strOrigSize;
    // btnCreateClick blocks while the size dialog is open. The callback reads the size from the
    // label and cancels, so nothing is encoded.
    RunWhenModal([&strOrigSize] {
        auto* size = qobject_cast<GifSizeDialog*>(QApplication::activeModalWidget());
        if (size == nullptr)
            return;
        if (auto* lbl = size->findChild<QLabel*>(QStringLiteral("lblOrigSize")))
            strOrigSize = lbl->text();
        size->reject();
    });
    dlg->btnCreateClick();
    // The recorded size is that of the capture rectangle, 300 - 10 by 95 - 85.
    QCOMPARE(strOrigSize, QStringLiteral("290 X 10"));
    // The limit was told once: End pressed now finds nothing to end and says nothing.
    catcher.Arm();
    dlg->pbCapture->click();
    QTRY_COMPARE_WITH_TIMEOUT(dlg->nStatus, int(MainDialog::Capturing), 20000);
    dlg->pbCapture->click();
    QTRY_COMPARE_WITH_TIMEOUT(dlg->nStatus, int(MainDialog::Idle), 20000);
    // A recording ended early stays under the limit, so the notice belongs to the limit and not to
    // each end.
    QVERIFY(thread->lstImg.size() < 512);
    QVERIFY(!catcher.bSeen);
}

// The store's own thread cannot spill a grab (the folder went away): the recording ends at the
// next grab with every frame it has, the last one kept as it was grabbed, and says why once.
void TestMainDialog::storeThreadFailureEndsTheRecording()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A folder that is not created, so writing a picture into it has to fail.
    const QString strGone = dir.filePath(QStringLiteral("gone"));
    CxFrameStore& store = CxFrameStore::Instance();
    // The store is a single object shared by the whole program. The guard resets its folder and
    // budget also when a check leaves the function early, so later tests do not inherit a broken
    // folder.
    const auto restore = qScopeGuard([&] { store.SetSpill(QString(), 0); });
    // Something in memory already, so that every grab is over the budget of 0.
    const CxPicture pHeld = store.Store(QImage(8, 8, QImage::Format_RGB32));
    // Set after pHeld is stored, so that this first picture goes in before the missing folder can
    // matter.
    store.SetSpill(strGone, 0);
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    dlg->resize(300, 95);
    QTRY_COMPARE(dlg->height(), 95);
    auto* thread = dlg->findChild<GifThread*>();
    QSignalSpy spyEnd(thread, &GifThread::sendCaptureEndMsgToMain);
    dlg->pbCapture->click();
    QTRY_COMPARE_WITH_TIMEOUT(spyEnd.size(), 1, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(dlg->nStatus, int(MainDialog::Idle), 20000);
    const int nFrames = spyEnd.first().first().toInt();
    // The failure happens on another thread, so the number of frames grabbed before it shows
    // varies. Its least value is fixed, and the later checks use the number reported.
    QVERIFY2(nFrames >= 1, qPrintable(QString::number(nFrames)));
    QCOMPARE(thread->lstImg.size(), nFrames);
    const QSize size = thread->lstImg.first()->PictureSize();
    // Each frame must still yield a whole picture of the common size, the last one included,
    // although it could not be written out.
    for (CxFrame* pFrame : std::as_const(thread->lstImg))
        QCOMPARE(pFrame->Image().size(), size);
    // This notice is a child of the window and does not block, so it can be looked up directly
    // without a catcher.
    QList<QMessageBox*> boxes = dlg->findChildren<QMessageBox*>();
    QCOMPARE(boxes.size(), 1);
    const QString strWant = QStringLiteral("无法保存帧，录制已在第%1帧结束：").arg(nFrames);
    QVERIFY2(boxes.first()->text().startsWith(strWant) && boxes.first()->text().contains(strGone),
        qPrintable(boxes.first()->text()));
    boxes.first()->button(QMessageBox::Ok)->click();
    // The click closes the box, but its deletion may wait for the event loop, hence the polling.
    QTRY_VERIFY(dlg->findChildren<QMessageBox*>().isEmpty());
}

void TestMainDialog::storeFailureEndsTheRecordingAndKeepsItsFrames_data()
{
    QTest::addColumn<QString>("strReason"); // empty: the memory runs out
    QTest::addColumn<QString>("strMessage");
    // The number in both messages is the count of frames kept, 3, and not that of the fourth grab,
    // which failed.
    QTest::newRow("out of memory") << QString() << QStringLiteral("内存不足，录制已在第3帧结束。");
    QTest::newRow("spill folder full")
        << QStringLiteral("No space left on device")
        << QStringLiteral("无法保存帧，录制已在第3帧结束：No space left on device");
}

// The fourth grab finds no room in the store: the recording ends as if End had been pressed, the
// three frames stored stay exactly as grabbed, and the user is told once.
void TestMainDialog::storeFailureEndsTheRecordingAndKeepsItsFrames()
{
    QFETCH(QString, strReason);
    QFETCH(QString, strMessage);
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    dlg->resize(300, 95);
    QTRY_COMPARE(dlg->height(), 95);
    auto* thread = dlg->findChild<GifThread*>();
    // Called on the worker thread.
    std::mutex mutex;
    QList<QImage> lstGiven;
    QList<CxPicture> lstPrevious;
    thread->SetPictureStore([&](const QImage& img, const CxPicture& pPrevious) {
        const std::lock_guard<std::mutex> lock(mutex);
        // Three pictures have been accepted, so this is the fourth call. It throws one of two
        // exception types, and each has to lead to its own message.
        if (lstGiven.size() == 3) {
            if (strReason.isEmpty())
                throw std::bad_alloc();
            throw CxStoreFailed { strReason };
        }
        // Kept in one fixed format, since images in different formats would not compare equal even
        // with the same pixels.
        lstGiven.append(img.convertToFormat(QImage::Format_RGB32));
        lstPrevious.append(pPrevious);
        // The first three grabs go through the real store, so the frames checked later are stored
        // as in an ordinary recording.
        return CxFrameStore::Instance().Store(img, pPrevious);
    });
    QSignalSpy spyEnd(thread, &GifThread::sendCaptureEndMsgToMain);
    QSignalSpy spyEndCommand(dlg, &MainDialog::sendEndCaptureMsgToThread);
    dlg->pbCapture->click();
    QTRY_COMPARE_WITH_TIMEOUT(spyEnd.size(), 1, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(dlg->nStatus, int(MainDialog::Idle), 20000);
    QCOMPARE(spyEnd.first().first().toInt(), 3);
    // Frames and label look as after End, yet the window sent no End command; the worker ended the
    // capture by itself.
    QCOMPARE(spyEndCommand.size(), 0);
    QCOMPARE(dlg->pbCapture->text(), QStringLiteral("开始"));
    QCOMPARE(dlg->lblStatus->text(), QStringLiteral("3 Frames"));
    {
        const std::lock_guard<std::mutex> lock(mutex);
        QCOMPARE(thread->lstImg.size(), 3);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(thread->lstImg[i]->Image().convertToFormat(QImage::Format_RGB32), lstGiven[i]);
            // Each stored against the frame before it.
            QCOMPARE(lstPrevious[i], i > 0 ? thread->lstImg[i - 1]->pPixmap : CxPicture());
        }
    }
    // Told in the window, once, without blocking.
    QList<QMessageBox*> boxes = dlg->findChildren<QMessageBox*>();
    QCOMPARE(boxes.size(), 1);
    QVERIFY(boxes.first()->isVisible());
    QCOMPARE(boxes.first()->windowTitle(), QStringLiteral("Notice"));
    QCOMPARE(boxes.first()->text(), strMessage);
    boxes.first()->button(QMessageBox::Ok)->click();
    QTRY_VERIFY(dlg->findChildren<QMessageBox*>().isEmpty());

    // With room again the next recording is an ordinary one, ended by End and told nothing.
    thread->SetPictureStore({});
    QSignalSpy spyIng(thread, &GifThread::sendCaptureIngMsgToMain);
    dlg->pbCapture->click();
    QTRY_VERIFY_WITH_TIMEOUT(spyIng.size() >= 2, 20000);
    dlg->pbCapture->click();
    // The spy has counted since before the first recording, so the second end makes 2.
    QTRY_COMPARE_WITH_TIMEOUT(spyEnd.size(), 2, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(dlg->nStatus, int(MainDialog::Idle), 20000);
    QVERIFY(dlg->findChildren<QMessageBox*>().isEmpty());
}

void TestMainDialog::createBeyondTheFrameLimitAsksFirst_data()
{
    QTest::addColumn<int>("nFrames");
    QTest::addColumn<QString>("strAnswer"); // "": no question expected
    QTest::addColumn<QString>("strThen"); // the dialog that follows the answer
    // 512 is the last count that fits one GIF and 513 the first that does not, so the two rows
    // stand on either side of the limit.
    QTest::newRow("512 frames: the size dialog at once") << 512 << ""
                                                         << "GifSizeDialog";
    QTest::newRow("513 frames, first 512: the size dialog") << 513 << "生成前512帧"
                                                            << "GifSizeDialog";
    QTest::newRow("783 frames, back: the editor") << 783 << "返回编辑"
                                                  << "GifEditDialog";
}

// Frames opened from a GIF may number more than one GIF takes; Create in the capture window asks
// like the editor's Create GIF, and going back opens the editor on every frame.
void TestMainDialog::createBeyondTheFrameLimitAsksFirst()
{
    QFETCH(int, nFrames);
    QFETCH(QString, strAnswer);
    QFETCH(QString, strThen);
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    auto* thread = dlg->findChild<GifThread*>();
    QImage img(16, 12, QImage::Format_RGB32);
    img.fill(Qt::darkCyan);
    for (int i = 0; i < nFrames; ++i) {
        auto* frame = new CxFrame;
        frame->SetPicture(img);
        // The frames go straight into the worker's list, where opening a GIF would leave them too.
        // No recording could supply them, as it stops at 512.
        thread->lstImg.append(frame);
    }
    QSignalSpy spyEncode(dlg, &MainDialog::sendEncodeMsgToThread);

    QString strAsked;
    QString strShown;
    ModalScript script;
    // The question is expected only for rows with an answer. Otherwise the script begins with the
    // dialog itself, and an unexpected question would be recorded there as the wrong class name.
    if (!strAnswer.isEmpty()) {
        script.then<QMessageBox>([&](QMessageBox* box) {
            strAsked = box->text();
            for (QAbstractButton* btn : box->buttons())
                if (btn->text() == strAnswer) {
                    btn->click();
                    // Leaves at once, because the click ends the box and its other buttons are of
                    // no more interest.
                    return;
                }
        });
    }
    // Takes any window and notes its class, so a wrong dialog gives a readable mismatch instead of
    // a wait for the right one. Rejecting it means that nothing is encoded.
    script.then([&](QWidget* w) {
        strShown = QString::fromLatin1(w->metaObject()->className());
        if (auto* d = qobject_cast<QDialog*>(w))
            d->reject();
    });
    dlg->btnCreateClick();
    QTRY_VERIFY2(script.done(), qPrintable(script.failure()));
    QCOMPARE(strShown, strThen);
    if (!strAnswer.isEmpty())
        QVERIFY2(
            strAsked.startsWith(QStringLiteral("共有%1帧").arg(nFrames)), qPrintable(strAsked));
    QCOMPARE(spyEncode.size(), 0);
    // The answer "first 512 frames" must not cut the recording itself: all the frames are still
    // there after the size dialog is cancelled.
    QCOMPARE(thread->lstImg.size(), nFrames);
    QCOMPARE(dlg->nStatus, int(MainDialog::Idle));
}

void TestMainDialog::qtOwnTextsFollowTheLanguage_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("strOpen");
    QTest::addColumn<QString>("strCancel");
    QTest::addColumn<QString>("strLookIn");
    QTest::newRow("Chinese") << QLocale(QLocale::Chinese, QLocale::China)
                             << QStringLiteral("打开(&O)") << QStringLiteral("取消")
                             << QStringLiteral("查找范围：");
    QTest::newRow("French sees Chinese too")
        << QLocale(QLocale::French, QLocale::France) << QStringLiteral("打开(&O)")
        << QStringLiteral("取消") << QStringLiteral("查找范围：");
    QTest::newRow("English") << QLocale(QLocale::English, QLocale::UnitedStates)
                             << QStringLiteral("&Open") << QStringLiteral("Cancel")
                             << QStringLiteral("Look in:");
}

void TestMainDialog::qtOwnTextsFollowTheLanguage()
{
    QFETCH(QLocale, locale);
    QFETCH(QString, strOpen);
    QFETCH(QString, strCancel);
    QFETCH(QString, strLookIn);
    // The returned objects keep the tables installed, so they are held until the end of the
    // function, past the last text that is compared.
    const auto translators = InstallTranslations(locale);
    // Qt's own widget-based file dialog, as the program opens it on X11.
    QFileDialog dlgFile(nullptr, QStringLiteral("Open"));
    // Forces Qt's widget version, whose buttons and labels can be found and read from here.
    dlgFile.setOption(QFileDialog::DontUseNativeDialog);
    dlgFile.setAcceptMode(QFileDialog::AcceptOpen);
    auto* buttons = dlgFile.findChild<QDialogButtonBox*>();
    QVERIFY(buttons);
    QStringList lstButtons;
    for (QAbstractButton* pb : buttons->buttons())
        lstButtons << pb->text();
    QVERIFY2(lstButtons.contains(strOpen), qPrintable(lstButtons.join(QLatin1Char('|'))));
    QVERIFY2(lstButtons.contains(strCancel), qPrintable(lstButtons.join(QLatin1Char('|'))));
    // The name Qt gives this label inside its own file dialog.
    auto* lblLookIn = dlgFile.findChild<QLabel*>(QStringLiteral("lookInLabel"));
    QVERIFY(lblLookIn);
    QCOMPARE(lblLookIn->text(), strLookIn);
    // The program's own table comes with it.
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    QCOMPARE(dlg->pbCapture->text(),
        locale.language() == QLocale::English ? QStringLiteral("Start") : QStringLiteral("开始"));
    // The window is destroyed while the local tables still exist; cleanup would come too late for
    // that.
    pDlg.reset();
}

void TestMainDialog::recordCursorEntryIsRemembered()
{
    // The cursor entry is the second one of the More menu, reached through the parent of the rate
    // submenu. value(1) gives null instead of failing when the menu is shorter.
    const auto entry = [](QMenu* menuRate) {
        auto* menuMore = qobject_cast<QMenu*>(menuRate->parent());
        return menuMore == nullptr ? nullptr : menuMore->actions().value(1);
    };
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    // Off on a first run, so a recording is exactly the screen unless the user asks.
    WithRateMenu(dlg, [&entry](QMenu* menuRate) {
        QAction* action = entry(menuRate);
        QVERIFY(action);
        QCOMPARE(action->text(), QStringLiteral("录制鼠标指针"));
        QVERIFY(action->isCheckable());
        QVERIFY(!action->isChecked());
        // The test display offers XFixes: the entry is usable and needs no explanation.
        QVERIFY(action->isEnabled());
        // An action without a tool tip of its own reports its text instead, so equality with the
        // text also means that no explanation was set.
        QVERIFY(action->toolTip().isEmpty() || action->toolTip() == action->text());
        action->trigger();
    });
    // This is a new menu object, so the check mark must come from the window's state and not from
    // the action triggered before.
    WithRateMenu(dlg, [&entry](QMenu* menuRate) { QVERIFY(entry(menuRate)->isChecked()); });
    pDlg.reset();
    {
        QSettings settings(QStringLiteral("tavrel.org"), QStringLiteral("Tavrel"));
        QCOMPARE(settings.value(QStringLiteral("RecordCursor")).toBool(), true);
    }
    dlg = Open();
    QVERIFY(dlg);
    WithRateMenu(dlg, [&entry](QMenu* menuRate) {
        QAction* action = entry(menuRate);
        QVERIFY(action->isChecked());
        // Triggered again to switch it off: a stored "on" has to be replaced too.
        action->trigger();
    });
    pDlg.reset();
    QSettings settings(QStringLiteral("tavrel.org"), QStringLiteral("Tavrel"));
    QCOMPARE(settings.value(QStringLiteral("RecordCursor")).toBool(), false);
}

void TestMainDialog::recordCursorEntryExplainsWithoutX11()
{
    // Run again, this function alone, on a platform without an X server behind it.
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
        // The platform is fixed once the application object exists, so the test program starts
        // itself again with another one. The argument limits the child to this function; there the
        // platform is "offscreen", so it skips this branch and does not start a further child.
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        child.setProcessEnvironment(env);
        // Error output joins the normal output, so a failure in the child is shown whole in the
        // message below.
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
            { QStringLiteral("recordCursorEntryExplainsWithoutX11") });
        QVERIFY(child.waitForFinished(60000));
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
            child.readAll().constData());
        return;
    }
    {
        QSettings settings(QStringLiteral("tavrel.org"), QStringLiteral("Tavrel"));
        // Stored as on beforehand, to tell "cannot be used here" apart from "switched off by the
        // user".
        settings.setValue(QStringLiteral("RecordCursor"), true);
    }
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    WithRateMenu(dlg, [](QMenu* menuRate) {
        auto* menuMore = qobject_cast<QMenu*>(menuRate->parent());
        QVERIFY(menuMore);
        QAction* action = menuMore->actions().value(1);
        QVERIFY(action);
        QCOMPARE(action->text(), QStringLiteral("录制鼠标指针"));
        QVERIFY(!action->isEnabled());
        // Shown unchecked in spite of the stored choice, since the pointer would not be recorded
        // in this session.
        QVERIFY(!action->isChecked());
        QCOMPARE(action->toolTip(), QStringLiteral("只有在X11会话中才能录制鼠标指针。"));
    });
    // The stored choice is kept for a session where it can be used.
    pDlg.reset();
    QSettings settings(QStringLiteral("tavrel.org"), QStringLiteral("Tavrel"));
    QCOMPARE(settings.value(QStringLiteral("RecordCursor")).toBool(), true);
}

// Written out instead of using Qt's macro, because the settings folder must be in place before the
// application object and any settings object exist. The child process started above passes through
// here too and gets a folder of its own. The folder is declared first, so it is removed after the
// test and the application are gone.
int main(int argc, char** argv)
{
    // Settings go to a folder of this run's own, never to the user's.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QApplication app(argc, argv);
    TestMainDialog test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_maindialog.moc"
