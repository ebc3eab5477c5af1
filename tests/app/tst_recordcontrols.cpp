/*
 * Drives a real MainDialog on the test display and checks it from three sides: its widgets and
 * fields, the signals between it and its GifThread, and the pixels on the screen and in the
 * recorded frames. A test stores settings if it needs them, opens the window through Open or
 * OpenForCapture, acts on it, and waits on signal spies where frames matter, since a worker takes
 * those at its own pace. Settings carry state from one window to the next within a test. The
 * capture tests share fixed screen coordinates, so window, pattern and capture rectangle have to
 * change together.
 */
#include "app/countdown.h"
#include "app/maindialog.h"
#include "app/settingsstore.h"
#include "app/windowplace.h"
#include "recording/cxframe.h"
#include "recording/gifthread.h"
#include "tests/support/screenfixture.h"
#include "tests/support/xtestinput.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

#include <functional>
#include <memory>

// The recording controls beyond Start and End: the countdown before the first frame, pausing and
// resuming a recording, the recorded time, and the window's remembered place and pin.
class TestRecordControls : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls init before and cleanup after each test function, and for a data-driven one
    // around each row, so no row sees the settings or the window of the row before.
    void init();
    void cleanup();

    void countdownMenuIsRemembered_data();
    void countdownMenuIsRemembered();
    void firstFrameAfterCountdownIsTheScreen();
    void endDuringCountdownLeavesNoFrames();
    void pauseSkipsThePausedSpan();
    void recordedTimeLeavesPausesOut();
    void storedPlaceIsRestoredOrFitted_data();
    void storedPlaceIsRestoredOrFitted();
    void placeAndPinSurviveRestart();

private:
    // With pAt null the window is not moved, so its place is its own choice. The result is owned
    // by pDlg and is null if the window never got exposed, which callers have to check.
    MainDialog* Open(const QPoint* pAt);
    // A 300x250 window at (975, 545), whose capture rectangle is then kCaptureOnScreen.
    MainDialog* OpenForCapture();
    void WithCountdownMenu(MainDialog* dlg, const std::function<void(QMenu*)>& fnInside);
    static QImage Solid(QRgb rgb);

    std::unique_ptr<MainDialog> pDlg;
};

namespace {

// Follows from the window that OpenForCapture makes: 980 is 975 + 5 and 594 is 545 + 49, while 290
// is 300 less 5 on each side and 165 is 250 less 49 above and 36 below.
const QRect kCaptureOnScreen(QPoint(980, 594), QSize(290, 165));
const unsigned int kXKeyP = 0x70;

// Compares the frames from nFrom up to but not including nTo. An empty range gives true, so a
// caller has to check the list's length itself, and nTo must not exceed it.
bool AllFramesAre(const QList<CxFrame*>& lst, qsizetype nFrom, qsizetype nTo, const QImage& img)
{
    for (qsizetype i = nFrom; i < nTo; ++i)
        if (!SameRgb(lst.at(i)->Image(), img))
            return false;
    return true;
}

} // namespace

void TestRecordControls::init()
{
    QSettings settings(kSettingsOrganisation, kSettingsApplication);
    settings.clear();
    settings.sync();
}

void TestRecordControls::cleanup() { pDlg.reset(); }

MainDialog* TestRecordControls::Open(const QPoint* pAt)
{
    // The new window is constructed before the assignment destroys an old one. A test that
    // restarts the window therefore resets pDlg first, or the new one would start before the old
    // one has ended.
    pDlg = std::make_unique<MainDialog>();
    if (pAt != nullptr)
        pDlg->move(*pAt);
    pDlg->show();
    if (!QTest::qWaitForWindowExposed(pDlg.get()))
        return nullptr;
    return pDlg.get();
}

MainDialog* TestRecordControls::OpenForCapture()
{
    {
        // The size reaches the window through the settings, so it has to be stored before Open
        // constructs the window.
        QSettings settings(kSettingsOrganisation, kSettingsApplication);
        settings.setValue(QStringLiteral("DialogWidth"), 300);
        settings.setValue(QStringLiteral("DialogHeight"), 250);
    }
    const QPoint ptAt(975, 545);
    return Open(&ptAt);
}

QImage TestRecordControls::Solid(QRgb rgb)
{
    QImage img(kCaptureOnScreen.size(), QImage::Format_RGB32);
    img.fill(rgb);
    return img;
}

void TestRecordControls::WithCountdownMenu(
    MainDialog* dlg, const std::function<void(QMenu*)>& fnInside)
{
    // Stays false if no popup or no countdown submenu is found. Without it the checks inside
    // fnInside could be skipped and the test would still pass.
    bool bRan = false;
    // Set up before the click, because bRan is read as soon as click() returns: the callback has
    // to run while the menu is still open.
    RunWhenModal([&] {
        auto* menuMore = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menuMore == nullptr)
            return;
        // The second submenu: the rate's comes first, the language's later.
        QMenu* menuCountdown = nullptr;
        // Actions without a submenu are passed over, and the null check keeps the first match
        // after the rate's, so the language submenu further down cannot replace it.
        for (QAction* action : menuMore->actions())
            if (action->menu() != nullptr && action != menuMore->actions().first()
                && menuCountdown == nullptr)
                menuCountdown = action->menu();
        if (menuCountdown != nullptr) {
            fnInside(menuCountdown);
            bRan = true;
        }
        // Closed whether or not the submenu was found, so that the open menu does not hold up the
        // test.
        menuMore->close();
    });
    dlg->pbMore->click();
    QVERIFY(bRan);
}

void TestRecordControls::countdownMenuIsRemembered_data()
{
    QTest::addColumn<QString>("strTable");
    QTest::addColumn<QString>("strTitle");
    QTest::addColumn<QStringList>("entries");
    // An empty table name means that no translator is installed; the program's own texts are
    // Chinese.
    QTest::newRow("Chinese") << QString() << "倒计时"
                             << QStringList { "0 秒", "3 秒", "5 秒", "10 秒" };
    QTest::newRow("English") << ":/qm/en.qm"
                             << "Countdown" << QStringList { "0 sec", "3 sec", "5 sec", "10 sec" };
}

void TestRecordControls::countdownMenuIsRemembered()
{
    QFETCH(QString, strTable);
    QFETCH(QString, strTitle);
    QFETCH(QStringList, entries);
    QTranslator translator;
    if (!strTable.isEmpty()) {
        QVERIFY(translator.load(strTable));
        QCoreApplication::installTranslator(&translator);
    }
    // Joins the texts of all checked entries, so a menu with two of them checked gives "0 秒|3 秒"
    // and fails the comparison just as one with none does.
    auto checked = [](QMenu* menu) {
        QStringList lst;
        for (QAction* action : menu->actions())
            if (action->isChecked())
                lst << action->text();
        return lst.join(QLatin1Char('|'));
    };
    MainDialog* dlg = Open(nullptr);
    QVERIFY(dlg);
    WithCountdownMenu(dlg, [&](QMenu* menu) {
        QCOMPARE(menu->title(), strTitle);
        QStringList texts;
        for (QAction* action : menu->actions())
            texts << action->text();
        QCOMPARE(texts, entries);
        // Off on a first run: Start records at once, as it always did.
        QCOMPARE(checked(menu), entries.first());
        menu->actions().at(1)->trigger();
    });
    // The first window is gone before the settings are read and the second one opens, so the
    // choice can only have come through the store. The stored value is the seconds, 3, not the
    // entry's index, 1.
    pDlg.reset();
    QCOMPARE(QSettings(kSettingsOrganisation, kSettingsApplication)
                 .value(QStringLiteral("Countdown"))
                 .toInt(),
        3);

    dlg = Open(nullptr);
    QVERIFY(dlg);
    WithCountdownMenu(dlg, [&](QMenu* menu) { QCOMPARE(checked(menu), entries.at(1)); });
    // Start now counts down instead of recording.
    QSignalSpy spyCommand(dlg, &MainDialog::sendCaptureMsgToThread);
    dlg->pbCapture->click();
    QCOMPARE(dlg->nStatus, int(MainDialog::CountingDown));
    QCOMPARE(spyCommand.size(), 0);
    dlg->pbCapture->click();
    QCOMPARE(dlg->nStatus, int(MainDialog::Idle));
    // The window goes before the translator, so that it does not get a language change while the
    // test is ending.
    pDlg.reset();
    QCoreApplication::removeTranslator(&translator);
}

void TestRecordControls::firstFrameAfterCountdownIsTheScreen()
{
    // The pattern reaches from (970, 540) to 1275 across and 795 down, which covers the whole
    // capture rectangle. Moved into the pattern's coordinates, that rectangle starts at (980 -
    // 970, 594 - 540) = (10, 54), and this part of the pattern is what a frame has to show.
    const QPoint ptPattern(970, 540);
    const QImage pattern = MakeTestPattern(QSize(305, 255));
    std::unique_ptr<QWidget> below(ShowPatternOnScreen(pattern, ptPattern));
    MainDialog* dlg = OpenForCapture();
    QVERIFY(dlg);
    const QImage expected = pattern.copy(kCaptureOnScreen.translated(-ptPattern));
    // The pattern has to be visible through the window before Start; otherwise the later
    // difference could come from a slow repaint and not from the number.
    QTRY_VERIFY_WITH_TIMEOUT(SameRgb(GrabScreen(kCaptureOnScreen), expected), 20000);

    dlg->nCountdownSeconds = 3;
    // Shortens the counted second, so three of them take about 1.2 seconds.
    dlg->pCountdown->SetSecondMs(400);
    auto* thread = dlg->findChild<GifThread*>();
    QSignalSpy spyCommand(dlg, &MainDialog::sendCaptureMsgToThread);
    QSignalSpy spyIng(thread, &GifThread::sendCaptureIngMsgToMain);
    // What the screen shows at the moment the worker is told to grab: the worker may take its
    // first frame right away, so the number must be gone from the screen by then.
    QImage imgAtCommand;
    // The test object lives in the thread that emits, so the grab runs inside the emit itself and
    // not in a later pass of the event loop, when the number might have gone in the meantime.
    connect(dlg, &MainDialog::sendCaptureMsgToThread, this,
        [&imgAtCommand] { imgAtCommand = GrabScreen(kCaptureOnScreen); });
    dlg->pbCapture->click();
    QCOMPARE(dlg->pbCapture->text(), QStringLiteral("结束"));
    // The number covers part of the rectangle while it counts, and nothing is recorded yet.
    QTRY_VERIFY_WITH_TIMEOUT(!SameRgb(GrabScreen(kCaptureOnScreen), expected), 5000);
    QCOMPARE(spyCommand.size(), 0);

    QTRY_VERIFY_WITH_TIMEOUT(spyIng.size() >= 2, 20000);
    QCOMPARE(spyCommand.size(), 1);
    QVERIFY(SameRgb(imgAtCommand, expected));
    dlg->pbCapture->click();
    // End only asks the worker to stop. The frame list is read once the window is idle, because
    // the worker fills it while recording.
    QTRY_COMPARE_WITH_TIMEOUT(dlg->nStatus, int(MainDialog::Idle), 20000);
    QVERIFY(!thread->lstImg.isEmpty());
    QVERIFY(SameRgb(thread->lstImg.first()->Image(), expected));
}

void TestRecordControls::endDuringCountdownLeavesNoFrames()
{
    MainDialog* dlg = OpenForCapture();
    QVERIFY(dlg);
    auto* thread = dlg->findChild<GifThread*>();
    // An earlier recording, which the Start below gives up.
    QSignalSpy spyIng(thread, &GifThread::sendCaptureIngMsgToMain);
    dlg->pbCapture->click();
    QTRY_VERIFY_WITH_TIMEOUT(spyIng.size() >= 2, 10000);
    dlg->pbCapture->click();
    QTRY_COMPARE_WITH_TIMEOUT(dlg->nStatus, int(MainDialog::Idle), 20000);
    // There must be frames here, or the empty list after the cancelled countdown would prove
    // nothing.
    QVERIFY(!thread->lstImg.isEmpty());

    dlg->nCountdownSeconds = 10;
    // Both spies are made after the earlier recording, so their counts concern the cancelled
    // countdown alone.
    QSignalSpy spyCommand(dlg, &MainDialog::sendCaptureMsgToThread);
    QSignalSpy spyFinished(dlg->pCountdown, &Countdown::finished);
    dlg->pbCapture->click();
    QCOMPARE(dlg->nStatus, int(MainDialog::CountingDown));
    dlg->ToggleCapture();
    // Idle at once, without a wait: the worker was not told to record, so there is nothing to
    // stop.
    QCOMPARE(dlg->nStatus, int(MainDialog::Idle));
    QCOMPARE(dlg->pbCapture->text(), QStringLiteral("开始"));
    QCOMPARE(dlg->lblStatus->text(), QStringLiteral("0 Frames"));
    QVERIFY(thread->lstImg.isEmpty());
    QVERIFY(!dlg->pCountdown->IsRunning());
    // Edit and Create have nothing to work on.
    QCOMPARE(spyCommand.size(), 0);
    QCOMPARE(spyFinished.size(), 0);
}

void TestRecordControls::pauseSkipsThePausedSpan()
{
    MainDialog* dlg = OpenForCapture();
    QVERIFY(dlg);
    auto* thread = dlg->findChild<GifThread*>();
    // One colour for each phase, so a frame's colour tells when it was taken; a green one would
    // have been recorded during the pause.
    const QImage before = Solid(qRgb(200, 30, 30));
    const QImage paused = Solid(qRgb(30, 200, 30));
    const QImage after = Solid(qRgb(30, 30, 200));
    std::unique_ptr<QWidget> screenBefore(ShowPatternOnScreen(before, kCaptureOnScreen.topLeft()));
    QVERIFY(SameRgb(GrabScreen(kCaptureOnScreen), before));
    QVERIFY(!dlg->pbPause->isVisible());

    QSignalSpy spyIng(thread, &GifThread::sendCaptureIngMsgToMain);
    QSignalSpy spyPaused(thread, &GifThread::sendCapturePausedMsgToMain);
    dlg->pbCapture->click();
    QVERIFY(dlg->pbPause->isVisible());
    QCOMPARE(dlg->pbPause->text(), QStringLiteral("暂停"));
    QTRY_VERIFY_WITH_TIMEOUT(spyIng.size() >= 3, 10000);
    dlg->pbPause->click();
    QCOMPARE(dlg->pbPause->text(), QStringLiteral("继续"));
    // The button's text changes at once, but the worker may still add a frame before it takes
    // notice. Only its paused message gives the count that has to stay.
    QVERIFY(spyPaused.wait(10000));
    const int nBefore = spyPaused.last().at(0).toInt();

    // The screen changes while paused, for several of the loop's passes.
    std::unique_ptr<QWidget> screenPaused(ShowPatternOnScreen(paused, kCaptureOnScreen.topLeft()));
    QVERIFY(SameRgb(GrabScreen(kCaptureOnScreen), paused));
    // Counted after the green screen is confirmed, so the five further passes all happen with
    // green showing.
    const qsizetype nPassesThen = spyPaused.size();
    QTRY_VERIFY_WITH_TIMEOUT(spyPaused.size() >= nPassesThen + 5, 10000);
    QCOMPARE(spyPaused.last().at(0).toInt(), nBefore);
    QCOMPARE(dlg->lblStatus->text(), QString::number(nBefore) + QStringLiteral(" Frames"));
    QVERIFY(dlg->lblElapsed->text().startsWith(QStringLiteral("已暂停 · ")));
    QCOMPARE(dlg->nStatus, int(MainDialog::Capturing));

    std::unique_ptr<QWidget> screenAfter(ShowPatternOnScreen(after, kCaptureOnScreen.topLeft()));
    QVERIFY(SameRgb(GrabScreen(kCaptureOnScreen), after));
    // Resumed by its key this time, typed through the X server into the focused window.
    QVERIFY2(XTestUnavailable().isEmpty(), qPrintable(XTestUnavailable()));
    // The key goes to whichever window has the focus, so the dialog has to be active before it is
    // typed.
    dlg->activateWindow();
    QTRY_VERIFY(dlg->isActiveWindow());
    QVERIFY(XTestKeyClick(kXKeyP));
    QVERIFY(XTestSettle());
    QCOMPARE(dlg->pbPause->text(), QStringLiteral("暂停"));
    // The last report still holds a count from before the pause until new frames come in, so this
    // waits for three frames taken after resuming.
    QTRY_VERIFY_WITH_TIMEOUT(spyIng.last().at(0).toInt() >= nBefore + 3, 10000);
    dlg->pbCapture->click();
    QTRY_COMPARE_WITH_TIMEOUT(dlg->nStatus, int(MainDialog::Idle), 20000);
    QVERIFY(!dlg->pbPause->isVisible());

    const QList<CxFrame*>& lst = thread->lstImg;
    QVERIFY(lst.size() >= nBefore + 3);
    // With nBefore 4 and 7 frames, frames 0 to 3 have to be red and 4 to 6 blue.
    QVERIFY(AllFramesAre(lst, 0, nBefore, before));
    QVERIFY(AllFramesAre(lst, nBefore, lst.size(), after));
    // The last frame before the pause has the same delay as the others, so the paused span does
    // not turn into a long wait in the GIF.
    for (CxFrame* frame : lst)
        QCOMPARE(frame->nDelay, 5);
}

void TestRecordControls::recordedTimeLeavesPausesOut()
{
    MainDialog* dlg = Open(nullptr);
    QVERIFY(dlg);
    // The recording clock reads this variable, so time moves only when the test adds to it and the
    // labels are exact however long the waits take.
    qint64 nNowMs = 500000;
    dlg->recClock.fnNowMs = [&nNowMs] { return nNowMs; };
    auto* thread = dlg->findChild<GifThread*>();
    QSignalSpy spyIng(thread, &GifThread::sendCaptureIngMsgToMain);
    QVERIFY(!dlg->lblElapsed->isVisible());
    dlg->pbCapture->click();
    QTRY_COMPARE_WITH_TIMEOUT(dlg->lblElapsed->text(), QStringLiteral("00:00"), 10000);
    QVERIFY(dlg->lblElapsed->isVisible());
    QVERIFY(dlg->lblStatus->text().endsWith(QStringLiteral(" Frames")));

    nNowMs += 12400;
    QTRY_COMPARE_WITH_TIMEOUT(dlg->lblElapsed->text(), QStringLiteral("00:12"), 10000);
    dlg->TogglePause();
    QCOMPARE(dlg->lblElapsed->text(), QStringLiteral("已暂停 · 00:12"));
    nNowMs += 600000;
    // Made after the ten-minute jump, so the message it waits for is sent with the clock already
    // moved on, and the label still has to show 00:12.
    QSignalSpy spyPaused(thread, &GifThread::sendCapturePausedMsgToMain);
    QVERIFY(spyPaused.wait(10000));
    QCOMPARE(dlg->lblElapsed->text(), QStringLiteral("已暂停 · 00:12"));
    dlg->TogglePause();
    // 12.4 s before the pause and 47.6 s after it make exactly 60 s. Were the fraction dropped at
    // the pause, 59.6 s would show as 00:59.
    nNowMs += 47600;
    QTRY_COMPARE_WITH_TIMEOUT(dlg->lblElapsed->text(), QStringLiteral("01:00"), 10000);
    nNowMs += 3600000;
    QTRY_COMPARE_WITH_TIMEOUT(dlg->lblElapsed->text(), QStringLiteral("1:01:00"), 10000);

    dlg->ToggleCapture();
    QTRY_COMPARE_WITH_TIMEOUT(dlg->nStatus, int(MainDialog::Idle), 20000);
    QVERIFY(!dlg->lblElapsed->isVisible());
    // Idle, the pause does nothing and the time stays away.
    dlg->TogglePause();
    QVERIFY(!dlg->bPaused);
    QVERIFY(!dlg->lblElapsed->isVisible());
}

void TestRecordControls::storedPlaceIsRestoredOrFitted_data()
{
    QTest::addColumn<QPoint>("ptStored");
    // True where the stored place has to be used unchanged, false where the window has to be
    // brought fully onto the screen. At x 1000 there are 280 pixels left on the 1280 wide screen,
    // at 1275 only 5.
    QTest::addColumn<bool>("bKept");
    QTest::newRow("on the screen") << QPoint(200, 150) << true;
    QTest::newRow("half over the right edge") << QPoint(1000, 300) << true;
    QTest::newRow("far right and below") << QPoint(5000, 4000) << false;
    QTest::newRow("left of every screen") << QPoint(-2000, 100) << false;
    QTest::newRow("title strip above the screen") << QPoint(300, -15) << false;
    QTest::newRow("only a sliver at the right") << QPoint(1275, 300) << false;
}

void TestRecordControls::storedPlaceIsRestoredOrFitted()
{
    QFETCH(QPoint, ptStored);
    QFETCH(bool, bKept);
    const QRect rcAvailable = QGuiApplication::primaryScreen()->availableGeometry();
    QCOMPARE(rcAvailable, QRect(0, 0, 1280, 800)); // the rows are laid out for this screen
    {
        QSettings settings(kSettingsOrganisation, kSettingsApplication);
        settings.setValue(QStringLiteral("DialogX"), ptStored.x());
        settings.setValue(QStringLiteral("DialogY"), ptStored.y());
    }
    MainDialog* dlg = Open(nullptr);
    QVERIFY(dlg);
    QTRY_VERIFY(dlg->windowHandle()->isExposed());
    if (bKept) {
        QCOMPARE(dlg->pos(), ptStored);
    } else {
        QVERIFY2(rcAvailable.contains(dlg->frameGeometry()),
            qPrintable(QStringLiteral("window at %1,%2")
                           .arg(dlg->frameGeometry().x())
                           .arg(dlg->frameGeometry().y())));
        // Moved no further than needed: the side that was on the screen stays.
        if (ptStored.y() >= 0 && ptStored.y() + 400 <= 800)
            QCOMPARE(dlg->y(), ptStored.y());
    }
}

void TestRecordControls::placeAndPinSurviveRestart()
{
    const QPoint ptAt(321, 123);
    MainDialog* dlg = Open(&ptAt);
    QVERIFY(dlg);
    QVERIFY(!(dlg->windowFlags() & Qt::WindowStaysOnTopHint));
    dlg->pbTop->click();
    // Changing window flags in Qt hides the widget, so the pin has to show the window again, and
    // at the same place.
    QTRY_VERIFY(dlg->isVisible());
    QTRY_COMPARE(dlg->pos(), ptAt);
    pDlg.reset();
    {
        QSettings settings(kSettingsOrganisation, kSettingsApplication);
        QCOMPARE(settings.value(QStringLiteral("DialogX")).toInt(), 321);
        QCOMPARE(settings.value(QStringLiteral("DialogY")).toInt(), 123);
        QCOMPARE(settings.value(QStringLiteral("OnTop")).toBool(), true);
    }

    dlg = Open(nullptr);
    QVERIFY(dlg);
    QCOMPARE(dlg->pos(), ptAt);
    QVERIFY(dlg->windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(dlg->pbTop->isChecked());
    // Unpinned once more, the next run starts unpinned.
    dlg->pbTop->click();
    QTRY_VERIFY(dlg->isVisible());
    QVERIFY(!(dlg->windowFlags() & Qt::WindowStaysOnTopHint));
    pDlg.reset();
    QCOMPARE(QSettings(kSettingsOrganisation, kSettingsApplication)
                 .value(QStringLiteral("OnTop"))
                 .toBool(),
        false);
}

int main(int argc, char** argv)
{
    // Settings go to a folder of this run's own, never to the user's.
    QTemporaryDir config;
    // Set before the first QSettings is made, as Qt works out the settings path once. The folder
    // is declared first and so is removed last, after the test and the application are gone.
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QApplication app(argc, argv);
    TestRecordControls test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_recordcontrols.moc"
