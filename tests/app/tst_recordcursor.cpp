#include "app/maindialog.h"
#include "recording/cursoroverlay.h"
#include "recording/gifthread.h"
#include "tests/support/pointerfixture.h"
#include "tests/support/screenfixture.h"

#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

#include <functional>
#include <memory>

// The capture window's "Record Mouse Pointer" entry: where it sits in the More menu, that it is
// remembered, that it is greyed out with its reason where the pointer cannot be read, and what
// a recording made through the window shows with it on and off.
class TestRecordCursor : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void entryFollowsTheRateGroup_data();
    void entryFollowsTheRateGroup();
    void choiceSurvivesRestart();
    void unreadablePointerDisablesTheEntry();
    void recordingShowsThePointerOverTheRectangle_data();
    void recordingShowsThePointerOverTheRectangle();

private:
    MainDialog* Open(const QPoint& ptAt = QPoint(60, 60));
    // Opens the More menu, hands it and its pointer entry to fnInside and closes it again.
    void WithMoreMenu(MainDialog* dlg, const std::function<void(QMenu*, QAction*)>& fnInside);
    // Presses Start, waits for nFrames frames and presses End; the frames stay in the worker.
    void Record(MainDialog* dlg, int nFrames);
    static bool StoredChoice();
    // Opens the window over a pattern (kept in below) and waits until the pattern shows through
    // its capture rectangle, which then lies at kCaptureOnScreen; returns the window, and in
    // imgShown what the rectangle shows.
    MainDialog* OpenOverPattern(std::unique_ptr<QWidget>& below, QImage& imgShown);

    std::unique_ptr<MainDialog> pDlg;
};

namespace {

const QLatin1String kOrganisation("tavrel.org");
const QLatin1String kApplication("Tavrel");

// Where the capture rectangle of a 300x250 window at (975, 545) lies on the screen.
const QRect kCaptureOnScreen(QPoint(980, 594), QSize(290, 165));

// Answers the check with what an X server without the extension makes it say.
QString NoExtension() { return CursorOverlay::WhyUnavailable("xcb", false, false, false); }

} // namespace

void TestRecordCursor::init()
{
    QSettings settings(kOrganisation, kApplication);
    settings.clear();
    settings.sync();
}

void TestRecordCursor::cleanup() { pDlg.reset(); }

MainDialog* TestRecordCursor::Open(const QPoint& ptAt)
{
    pDlg = std::make_unique<MainDialog>();
    pDlg->move(ptAt);
    pDlg->show();
    if (!QTest::qWaitForWindowExposed(pDlg.get()))
        return nullptr;
    return pDlg.get();
}

void TestRecordCursor::WithMoreMenu(
    MainDialog* dlg, const std::function<void(QMenu*, QAction*)>& fnInside)
{
    bool bRan = false;
    RunWhenModal([&] {
        auto* menuMore = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menuMore == nullptr)
            return;
        QAction* actCursor = nullptr;
        for (QAction* action : menuMore->actions())
            if (action->text() == MainDialog::tr("录制鼠标指针"))
                actCursor = action;
        fnInside(menuMore, actCursor);
        bRan = true;
        menuMore->close();
    });
    dlg->pbMore->click();
    QVERIFY(bRan);
}

void TestRecordCursor::Record(MainDialog* dlg, int nFrames)
{
    auto* thread = dlg->findChild<GifThread*>();
    QVERIFY(thread);
    QSignalSpy spyIng(thread, &GifThread::sendCaptureIngMsgToMain);
    dlg->pbCapture->click();
    QCOMPARE(dlg->nStatus, int(MainDialog::Capturing));
    QTRY_VERIFY_WITH_TIMEOUT(spyIng.size() >= nFrames, 10000);
    dlg->pbCapture->click();
    QTRY_COMPARE_WITH_TIMEOUT(dlg->nStatus, int(MainDialog::Idle), 5000);
}

bool TestRecordCursor::StoredChoice()
{
    QSettings settings(kOrganisation, kApplication);
    return settings.value(QStringLiteral("RecordCursor")).toBool();
}

MainDialog* TestRecordCursor::OpenOverPattern(std::unique_ptr<QWidget>& below, QImage& imgShown)
{
    const QPoint ptPattern(970, 540);
    const QImage pattern = MakeTestPattern(QSize(305, 255));
    below.reset(ShowPatternOnScreen(pattern, ptPattern));
    {
        QSettings settings(kOrganisation, kApplication);
        settings.setValue(QStringLiteral("DialogWidth"), 300);
        settings.setValue(QStringLiteral("DialogHeight"), 250);
    }
    MainDialog* dlg = Open(QPoint(975, 545));
    imgShown = pattern.copy(kCaptureOnScreen.translated(-ptPattern));
    // The compositor shows the cleared rectangle a little after the window is mapped.
    for (int i = 0; i < 100 && !SameRgb(GrabScreen(kCaptureOnScreen), imgShown); ++i)
        QTest::qWait(50);
    return SameRgb(GrabScreen(kCaptureOnScreen), imgShown) ? dlg : nullptr;
}

void TestRecordCursor::entryFollowsTheRateGroup_data()
{
    QTest::addColumn<QString>("strTable");
    QTest::addColumn<QStringList>("entries");
    QTest::newRow("Chinese") << QString()
                             << QStringList { "录制频率", "录制鼠标指针", "显示鼠标点击", "倒计时",
                                    "全局快捷键...", "窗口置顶", "打开Gif文件", "语言", "关于" };
    QTest::newRow("English") << ":/qm/en.qm"
                             << QStringList { "Capture Rate", "Record Mouse Pointer",
                                    "Highlight Mouse Clicks", "Countdown", "Global Shortcuts...",
                                    "On the Top", "Open Gif File", "Language", "About" };
}

void TestRecordCursor::entryFollowsTheRateGroup()
{
    QFETCH(QString, strTable);
    QFETCH(QStringList, entries);
    QTranslator translator;
    if (!strTable.isEmpty()) {
        QVERIFY(translator.load(strTable));
        QCoreApplication::installTranslator(&translator);
    }
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    WithMoreMenu(dlg, [&](QMenu* menuMore, QAction*) {
        QStringList texts;
        for (QAction* action : menuMore->actions())
            texts << action->text();
        QCOMPARE(texts, entries);
        // Off on a first run, so a recording made without touching it is the screen as it is.
        QAction* actCursor = menuMore->actions().at(1);
        QVERIFY(actCursor->isCheckable());
        QVERIFY(!actCursor->isChecked());
        QVERIFY(actCursor->isEnabled());
        QCOMPARE(actCursor->toolTip(), actCursor->text());
    });
    pDlg.reset();
    QCoreApplication::removeTranslator(&translator);
}

void TestRecordCursor::choiceSurvivesRestart()
{
    for (bool bOn : { true, false }) {
        MainDialog* dlg = Open();
        QVERIFY(dlg);
        WithMoreMenu(dlg, [&](QMenu*, QAction* actCursor) {
            QVERIFY(actCursor);
            QCOMPARE(actCursor->isChecked(), !bOn);
            actCursor->trigger();
        });
        pDlg.reset();
        QCOMPARE(StoredChoice(), bOn);
        dlg = Open();
        QVERIFY(dlg);
        WithMoreMenu(dlg, [&](QMenu*, QAction* actCursor) {
            QVERIFY(actCursor);
            QCOMPARE(actCursor->isChecked(), bOn);
        });
        pDlg.reset();
    }
}

void TestRecordCursor::unreadablePointerDisablesTheEntry()
{
    {
        QSettings settings(kOrganisation, kApplication);
        settings.setValue(QStringLiteral("RecordCursor"), true);
    }
    std::unique_ptr<QWidget> below;
    QImage expected;
    MainDialog* dlg = OpenOverPattern(below, expected);
    QVERIFY(dlg);
    dlg->pfnCursorUnavailable = &NoExtension;
    WithMoreMenu(dlg, [&](QMenu* menuMore, QAction* actCursor) {
        QVERIFY(actCursor);
        QVERIFY(!actCursor->isEnabled());
        QVERIFY(!actCursor->isChecked());
        QCOMPARE(
            actCursor->toolTip(), QStringLiteral("X服务器不提供XFixes扩展，无法读取鼠标指针。"));
        QVERIFY(menuMore->toolTipsVisible());
    });

    // Recording works as before: the frames are the screen, with no pointer in them.
    QVERIFY(!MovePointerTo(kCaptureOnScreen.center()).img.isNull());
    Record(dlg, 2);
    if (QTest::currentTestFailed())
        return;
    auto* thread = dlg->findChild<GifThread*>();
    for (CxFrame* frame : thread->lstImg)
        QVERIFY(SameRgb(frame->Image(), expected));

    // The choice is kept for a desktop that can read the pointer.
    pDlg.reset();
    QVERIFY(StoredChoice());
}

void TestRecordCursor::recordingShowsThePointerOverTheRectangle_data()
{
    QTest::addColumn<bool>("bOn");
    QTest::newRow("on") << true;
    QTest::newRow("off") << false;
}

void TestRecordCursor::recordingShowsThePointerOverTheRectangle()
{
    QFETCH(bool, bOn);
    {
        QSettings settings(kOrganisation, kApplication);
        settings.setValue(QStringLiteral("RecordCursor"), bOn);
    }
    // The pattern lies under the window and shows through its see-through rectangle.
    std::unique_ptr<QWidget> below;
    QImage screen;
    MainDialog* dlg = OpenOverPattern(below, screen);
    QVERIFY(dlg);
    const QRect rcScreen = kCaptureOnScreen;

    // Over its see-through middle the window shows the arrow, set again at every move; set
    // here first, the server shows the arrow there from the start and a move changes nothing.
    const QPoint ptAt = rcScreen.topLeft() + QPoint(100, 60);
    dlg->setCursor(Qt::ArrowCursor);
    QVERIFY(!MovePointerTo(ptAt).img.isNull());
    const CxPointerImage pointer = CursorOverlay().Fetch();
    QCOMPARE(pointer.ptPosition, ptAt);

    Record(dlg, 2);
    if (QTest::currentTestFailed())
        return;
    auto* thread = dlg->findChild<GifThread*>();
    QVERIFY(thread->lstImg.size() >= 2);
    for (CxFrame* frame : thread->lstImg) {
        const QImage img = frame->Image();
        if (bOn) {
            QCOMPARE(PointerMismatch(img, screen, rcScreen.topLeft(), pointer), QString());
            QVERIFY(!SameRgb(img, screen));
        } else {
            QVERIFY(SameRgb(img, screen));
        }
    }
}

int main(int argc, char** argv)
{
    // Settings go to a folder of this run's own, never to the user's.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QApplication app(argc, argv);
    TestRecordCursor test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_recordcursor.moc"
