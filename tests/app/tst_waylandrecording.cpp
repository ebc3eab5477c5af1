#include "app/countdown.h"
#include "app/maindialog.h"
#include "captions/cxcaption.h"
#include "recording/cxframe.h"
#include "recording/gifthread.h"
#include "recording/screencastportal.h"
#include "tests/preview/modal.h"
#include "tests/support/patternsource.h"
#include "tests/support/screenfixture.h"

#include <QCursor>
#include <QDBusConnection>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

// Start in a Wayland session: the capture window asks the desktop's screen-cast portal for the
// screen and records the stream it hands out. The portal and the stream are stand-ins here
// (XDG_SESSION_TYPE says Wayland, Qt stays on the test's X server): the portal answers as the
// test tells it to, and the stream shows a known pattern.
class TestWaylandRecording : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void recordsTheStreamUnderTheRectangle();
    void failureSaysWhyAndChangesNothing_data();
    void failureSaysWhyAndChangesNothing();
    void sharingStoppedAtTheDesktopEndsTheRecording();
    void tokenIsStoredAndSentBackAtTheNextStart();
    void pointerOptionAsksForTheEmbeddedCursor_data();
    void pointerOptionAsksForTheEmbeddedCursor();
    void rectangleOnTwoMonitorsIsSaidOnce();
    void endWhileAskingGivesUp();
    void countdownFollowsTheDesktopsAnswer_data();
    void countdownFollowsTheDesktopsAnswer();
    void withoutXWaylandStartExplains();

private:
    MainDialog* Open();
    // The capture rectangle of the open window, in global coordinates.
    QRect CaptureOnScreen() const;
    // The portal answers Start: the session runs, with strToken for the next one.
    void AnswerStarted(const QString& strToken = QString());
    // Waits for nFrames frames, presses End and waits for the window to be idle again.
    void RecordFrames(int nFrames);

    std::unique_ptr<MainDialog> pDlg;
    // The stand-in portal the window made at its last Start.
    QPointer<class StandInPortal> pPortal;
    int nPortalsMade = 0;
    // What the stream stand-in does and was given; the connection runs in a thread of its own.
    QImage imgScreen;
    std::shared_ptr<CxSourceLog> pLog;
    QString strConnectError;
    bool bSpans = false;
    QRect rcConnected;
    QList<ScreenCastPortal::Stream> lstConnected;
};

// Answers nothing by itself: the test makes it emit what a portal would.
class StandInPortal : public ScreenCastPortal {
public:
    explicit StandInPortal(QObject* pParent)
        : ScreenCastPortal(QDBusConnection(QStringLiteral("tavrel-test-no-bus")), pParent)
    {
    }

    void Open(bool bEmbed, const QString& strToken) override
    {
        ++nOpened;
        bEmbedCursor = bEmbed;
        strTokenSent = strToken;
    }
    void Close() override { bClosed = true; }
    // A descriptor the stream stand-in must close, as it would the PipeWire remote.
    int TakePipeWireFd() override { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

    int nOpened = 0;
    bool bEmbedCursor = false;
    QString strTokenSent;
    bool bClosed = false;
};

namespace {

const QLatin1String kOrganisation("tavrel.org");
const QLatin1String kApplication("Tavrel");
const QLatin1String kTokenKey("ScreenCastRestoreToken");
const ScreenCastPortal::Stream kMonitor { 57, QRect(0, 0, 1280, 800) };

QString StoredToken()
{
    QSettings settings(kOrganisation, kApplication);
    return settings.value(kTokenKey).toString();
}

} // namespace

void TestWaylandRecording::initTestCase()
{
    // The session the window asks about; the platform stays xcb, as it is through XWayland.
    qputenv("XDG_SESSION_TYPE", "wayland");
    QCOMPARE(CurrentCaptureRoute(), CaptureRoute::ScreenCast);
}

void TestWaylandRecording::init()
{
    QSettings settings(kOrganisation, kApplication);
    settings.clear();
    settings.sync();
    imgScreen = MakeTestPattern(QSize(1280, 800));
    pLog = std::make_shared<CxSourceLog>();
    strConnectError.clear();
    bSpans = false;
    nPortalsMade = 0;
}

void TestWaylandRecording::cleanup()
{
    pDlg.reset();
    FreeCaptions();
}

MainDialog* TestWaylandRecording::Open()
{
    pDlg = std::make_unique<MainDialog>();
    pDlg->fnNewPortal = [this](QObject* pParent) {
        auto* pNew = new StandInPortal(pParent);
        pPortal = pNew;
        ++nPortalsMade;
        return pNew;
    };
    pDlg->fnConnectStream
        = [this](int nFd, const QList<ScreenCastPortal::Stream>& lstStreams, const QRect& rcGlobal,
              bool* pSpans, QString* pError) -> std::unique_ptr<CxCaptureSource> {
        ::close(nFd);
        lstConnected = lstStreams;
        rcConnected = rcGlobal;
        if (!strConnectError.isEmpty()) {
            *pError = strConnectError;
            return nullptr;
        }
        *pSpans = bSpans;
        return std::make_unique<PatternSource>(imgScreen, pLog);
    };
    pDlg->move(200, 150);
    pDlg->show();
    if (!QTest::qWaitForWindowExposed(pDlg.get()))
        return nullptr;
    return pDlg.get();
}

QRect TestWaylandRecording::CaptureOnScreen() const
{
    pDlg->UpdateCaptureRect();
    return pDlg->rcCapture.translated(pDlg->mapToGlobal(QPoint(0, 0)));
}

void TestWaylandRecording::AnswerStarted(const QString& strToken)
{
    QVERIFY(pPortal);
    emit pPortal->started({ kMonitor }, strToken);
}

void TestWaylandRecording::RecordFrames(int nFrames)
{
    QSignalSpy spyIng(pDlg->pThread, &GifThread::sendCaptureIngMsgToMain);
    QTRY_COMPARE_WITH_TIMEOUT(pDlg->nStatus, int(MainDialog::Capturing), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(spyIng.size() >= nFrames, 10000);
    pDlg->pbCapture->click();
    QTRY_COMPARE_WITH_TIMEOUT(pDlg->nStatus, int(MainDialog::Idle), 5000);
}

void TestWaylandRecording::recordsTheStreamUnderTheRectangle()
{
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    dlg->nCaptureRate = 10;
    QSignalSpy spyCommand(dlg, &MainDialog::sendCaptureMsgToThread);
    const QRect rcExpected = CaptureOnScreen();
    dlg->pbCapture->click();

    // Waiting for the desktop: Start cannot be pressed again, and nothing is recorded yet.
    QCOMPARE(nPortalsMade, 1);
    QCOMPARE(pPortal->nOpened, 1);
    QCOMPARE(dlg->nStatus, int(MainDialog::AskingDesktop));
    QVERIFY(!dlg->pbCapture->isEnabled());
    QCOMPARE(dlg->lblStatus->text(), QStringLiteral("等待桌面授权..."));
    QCOMPARE(spyCommand.size(), 0);

    AnswerStarted(QStringLiteral("token-1"));
    QTRY_COMPARE_WITH_TIMEOUT(spyCommand.size(), 1, 10000);
    QVERIFY(dlg->pbCapture->isEnabled());
    QCOMPARE(dlg->pbCapture->text(), QStringLiteral("结束"));
    QCOMPARE(rcConnected, rcExpected);
    QCOMPARE(lstConnected.size(), 1);
    QCOMPARE(lstConnected.first().nNodeId, kMonitor.nNodeId);
    QPointer<StandInPortal> pSession = pPortal;
    RecordFrames(3);
    if (QTest::currentTestFailed())
        return;

    const QList<CxFrame*>& lstImg = dlg->pThread->lstImg;
    QVERIFY(lstImg.size() >= 3);
    QCOMPARE(int(lstImg.size()), int(pLog->Asked().size()));
    const QImage expected = imgScreen.copy(rcExpected);
    for (CxFrame* frame : lstImg) {
        QVERIFY(SameRgb(frame->Image(), expected));
        QCOMPARE(frame->nDelay, 10);
    }
    // The stream went in the worker's thread, then the portal session was closed.
    QCOMPARE(pLog->pDestroyedIn.load(), static_cast<QThread*>(dlg->pThread));
    QTRY_VERIFY_WITH_TIMEOUT(pSession.isNull(), 5000);
    QCOMPARE(StoredToken(), QStringLiteral("token-1"));
}

void TestWaylandRecording::sharingStoppedAtTheDesktopEndsTheRecording()
{
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    dlg->nCaptureRate = 10;
    QSignalSpy spyIng(dlg->pThread, &GifThread::sendCaptureIngMsgToMain);
    dlg->pbCapture->click();
    AnswerStarted();
    QTRY_COMPARE_WITH_TIMEOUT(dlg->nStatus, int(MainDialog::Capturing), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(spyIng.size() >= 2, 10000);

    // The user ends the sharing in the desktop's own indicator: as if End had been pressed.
    emit pPortal->ended();
    QTRY_COMPARE_WITH_TIMEOUT(dlg->nStatus, int(MainDialog::Idle), 5000);
    QCOMPARE(dlg->pbCapture->text(), QStringLiteral("开始"));
    QVERIFY(dlg->pThread->lstImg.size() >= 2);
}

void TestWaylandRecording::failureSaysWhyAndChangesNothing_data()
{
    QTest::addColumn<bool>("bPortalStarts");
    QTest::addColumn<int>("nFailure");
    QTest::addColumn<QString>("strDetail");
    QTest::addColumn<QString>("strText");
    QTest::newRow("no portal")
        << false << int(ScreenCastPortal::NoPortal) << QString()
        << QStringLiteral(
               "桌面没有提供屏幕录制门户（xdg-desktop-portal的ScreenCast接口），在Wayland会话中无法"
               "录制屏幕。\n请安装xdg-desktop-portal和与桌面相配的后端（GNOME、KDE或wlroots），详见"
               "README。");
    QTest::newRow("refused") << false << int(ScreenCastPortal::Refused) << QString()
                             << QStringLiteral("屏幕录制未获允许，没有开始录制。");
    QTest::newRow("portal error") << false << int(ScreenCastPortal::Failed)
                                  << QStringLiteral("SelectSources: code 2")
                                  << QStringLiteral("无法开始屏幕录制：SelectSources: code 2");
    // The session ran, but its stream never sent a frame.
    QTest::newRow("stream without frames")
        << true << int(ScreenCastPortal::Failed) << QStringLiteral("no frame within 5000 ms")
        << QStringLiteral("无法开始屏幕录制：no frame within 5000 ms");
}

void TestWaylandRecording::failureSaysWhyAndChangesNothing()
{
    QFETCH(bool, bPortalStarts);
    QFETCH(int, nFailure);
    QFETCH(QString, strDetail);
    QFETCH(QString, strText);
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    // An earlier recording with a caption, which a failed Start must leave alone.
    auto* frame = new CxFrame;
    frame->SetPicture(QImage(20, 20, QImage::Format_RGB32));
    dlg->pThread->lstImg.append(frame);
    glstCaptions.append(new CxCaption(1));
    dlg->lblStatus->setText(QStringLiteral("1 Frames"));
    QSignalSpy spyCommand(dlg, &MainDialog::sendCaptureMsgToThread);

    dlg->pbCapture->click();
    QVERIFY(pPortal);
    QPointer<StandInPortal> pSession = pPortal;
    MessageBoxCatcher catcher;
    catcher.Arm();
    if (bPortalStarts) {
        strConnectError = strDetail;
        AnswerStarted();
    } else {
        emit pPortal->failed(ScreenCastPortal::Failure(nFailure), strDetail);
    }
    QTRY_VERIFY_WITH_TIMEOUT(catcher.bSeen, 10000);
    QCOMPARE(catcher.strTitle, QStringLiteral("屏幕录制不可用"));
    QCOMPARE(catcher.strText, strText);

    QCOMPARE(dlg->nStatus, int(MainDialog::Idle));
    QVERIFY(dlg->pbCapture->isEnabled());
    QCOMPARE(dlg->pbCapture->text(), QStringLiteral("开始"));
    QCOMPARE(dlg->lblStatus->text(), QStringLiteral("1 Frames"));
    QCOMPARE(spyCommand.size(), 0);
    QCOMPARE(dlg->pThread->lstImg.size(), 1);
    QCOMPARE(dlg->pThread->lstImg.first(), frame);
    QCOMPARE(glstCaptions.size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(pSession.isNull(), 5000);
    // The next Start asks again.
    dlg->pbCapture->click();
    QCOMPARE(nPortalsMade, 2);
    QCOMPARE(dlg->nStatus, int(MainDialog::AskingDesktop));
}

void TestWaylandRecording::tokenIsStoredAndSentBackAtTheNextStart()
{
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    dlg->pbCapture->click();
    QCOMPARE(pPortal->strTokenSent, QString());
    AnswerStarted(QStringLiteral("token-A"));
    // Kept as soon as the portal gives it, not only when the window goes.
    QCOMPARE(StoredToken(), QStringLiteral("token-A"));
    RecordFrames(1);
    if (QTest::currentTestFailed())
        return;

    dlg->pbCapture->click();
    QCOMPARE(pPortal->strTokenSent, QStringLiteral("token-A"));
    AnswerStarted(QStringLiteral("token-B"));
    RecordFrames(1);
    if (QTest::currentTestFailed())
        return;

    // The next run starts with the last token.
    pDlg.reset();
    dlg = Open();
    QVERIFY(dlg);
    dlg->pbCapture->click();
    QCOMPARE(pPortal->strTokenSent, QStringLiteral("token-B"));
    // A portal that gives no token has spent the old one.
    AnswerStarted(QString());
    QVERIFY(!QSettings(kOrganisation, kApplication).contains(kTokenKey));
    RecordFrames(1);
}

void TestWaylandRecording::pointerOptionAsksForTheEmbeddedCursor_data()
{
    QTest::addColumn<bool>("bRecordCursor");
    QTest::newRow("on") << true;
    QTest::newRow("off") << false;
}

void TestWaylandRecording::pointerOptionAsksForTheEmbeddedCursor()
{
    QFETCH(bool, bRecordCursor);
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    // As where the portal is on the bus.
    dlg->pfnCursorUnavailable = [] { return QString(); };
    dlg->bRecordCursor = bRecordCursor;
    // The X server's pointer over the rectangle: were it drawn, the frames would show it.
    const QRect rc = CaptureOnScreen();
    QCursor::setPos(rc.center());
    QTRY_COMPARE(QCursor::pos(), rc.center());

    dlg->pbCapture->click();
    QCOMPARE(pPortal->bEmbedCursor, bRecordCursor);
    AnswerStarted();
    RecordFrames(2);
    if (QTest::currentTestFailed())
        return;
    const QImage expected = imgScreen.copy(rc);
    for (CxFrame* frame : dlg->pThread->lstImg)
        QVERIFY(SameRgb(frame->Image(), expected));
}

void TestWaylandRecording::rectangleOnTwoMonitorsIsSaidOnce()
{
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    bSpans = true;
    dlg->pbCapture->click();
    AnswerStarted();
    QSignalSpy spyIng(dlg->pThread, &GifThread::sendCaptureIngMsgToMain);
    // The recording goes on while the note is up.
    QTRY_VERIFY_WITH_TIMEOUT(spyIng.size() >= 3, 10000);
    QCOMPARE(dlg->nStatus, int(MainDialog::Capturing));
    QStringList lstShown;
    for (QMessageBox* box : dlg->findChildren<QMessageBox*>())
        if (box->isVisible())
            lstShown << box->text();
    QCOMPARE(lstShown,
        QStringList { QStringLiteral("捕获区域跨越了多个显示器：只录制区域中心所在的显示器，"
                                     "伸出该显示器的部分不会录下。") });
    dlg->pbCapture->click();
    QTRY_COMPARE_WITH_TIMEOUT(dlg->nStatus, int(MainDialog::Idle), 5000);
    QVERIFY(!dlg->pThread->lstImg.isEmpty());
}

void TestWaylandRecording::endWhileAskingGivesUp()
{
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    auto* frame = new CxFrame;
    frame->SetPicture(QImage(20, 20, QImage::Format_RGB32));
    dlg->pThread->lstImg.append(frame);
    QSignalSpy spyCommand(dlg, &MainDialog::sendCaptureMsgToThread);
    dlg->pbCapture->click();
    QCOMPARE(dlg->nStatus, int(MainDialog::AskingDesktop));
    // The frames belong to the window only while it is idle: no editor, no output size dialog.
    ModalScript script;
    dlg->btnCreateClick();
    dlg->btnEditClick();
    QVERIFY2(script.failure().isEmpty(), qPrintable(script.failure()));

    QPointer<StandInPortal> pSession = pPortal;
    // End, as the global shortcut or `tavrel --stop` gives it.
    dlg->ToggleCapture();
    QCOMPARE(dlg->nStatus, int(MainDialog::Idle));
    QVERIFY(dlg->pbCapture->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(pSession.isNull(), 5000);
    QCOMPARE(spyCommand.size(), 0);
    QCOMPARE(dlg->pThread->lstImg.size(), 1);
}

void TestWaylandRecording::countdownFollowsTheDesktopsAnswer_data()
{
    QTest::addColumn<bool>("bEndDuringCountdown");
    QTest::newRow("counted down, then recorded") << false;
    QTest::newRow("ended during the countdown") << true;
}

void TestWaylandRecording::countdownFollowsTheDesktopsAnswer()
{
    QFETCH(bool, bEndDuringCountdown);
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    dlg->nCountdownSeconds = 3;
    dlg->pCountdown->SetSecondMs(100);
    QSignalSpy spyCommand(dlg, &MainDialog::sendCaptureMsgToThread);
    dlg->pbCapture->click();
    // The desktop's dialog comes first; the seconds run once the screen is handed out.
    QCOMPARE(dlg->nStatus, int(MainDialog::AskingDesktop));
    QVERIFY(!dlg->pCountdown->IsRunning());
    QPointer<StandInPortal> pSession = pPortal;
    AnswerStarted();
    QTRY_COMPARE_WITH_TIMEOUT(dlg->nStatus, int(MainDialog::CountingDown), 10000);
    if (bEndDuringCountdown) {
        dlg->pbCapture->click();
        QCOMPARE(dlg->nStatus, int(MainDialog::Idle));
        QTRY_VERIFY_WITH_TIMEOUT(pSession.isNull(), 5000);
        QVERIFY(pLog->bDestroyed.load());
        QCOMPARE(spyCommand.size(), 0);
        return;
    }
    RecordFrames(2);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(spyCommand.size(), 1);
    QCOMPARE(int(dlg->pThread->lstImg.size()), int(pLog->Asked().size()));
    for (CxFrame* frame : dlg->pThread->lstImg)
        QVERIFY(SameRgb(frame->Image(), imgScreen.copy(CaptureOnScreen())));
    QTRY_VERIFY_WITH_TIMEOUT(pSession.isNull(), 5000);
}

void TestWaylandRecording::withoutXWaylandStartExplains()
{
    MainDialog* dlg = Open();
    QVERIFY(dlg);
    dlg->pfnCaptureRoute = [] { return CaptureRoute::NeedsXWayland; };
    QSignalSpy spyCommand(dlg, &MainDialog::sendCaptureMsgToThread);
    MessageBoxCatcher catcher;
    catcher.Arm();
    dlg->pbCapture->click();
    QVERIFY(catcher.bSeen);
    QCOMPARE(catcher.strTitle, QStringLiteral("屏幕录制不可用"));
    QCOMPARE(catcher.strText,
        QStringLiteral(
            "在Wayland会话中，录制需要本程序通过XWayland运行，这样捕获窗口才能知道自己"
            "在屏幕上的位置。\n请在桌面上启用XWayland，不要把QT_QPA_PLATFORM设为wayland，"
            "然后重新启动本程序。"));
    QCOMPARE(nPortalsMade, 0);
    QCOMPARE(spyCommand.size(), 0);
    QCOMPARE(dlg->nStatus, int(MainDialog::Idle));
}

QTEST_MAIN(TestWaylandRecording)
#include "tst_waylandrecording.moc"
