#include "app/desktopcheck.h"
#include "app/maindialog.h"
#include "app/settingsstore.h"
#include "captions/cxcaption.h"
#include "recording/cxframe.h"
#include "recording/gifthread.h"
#include "tests/support/pipewireharness.h"
#include "tests/support/privatebus.h"
#include "tests/support/screencaststandin.h"
#include "tests/support/screenfixture.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <memory>

// Start in a Wayland session from end to end, with nothing in a stand-in's place but the desktop
// itself: the window asks the screen-cast portal on the session bus (a stand-in service on a
// private bus, answering as the portal does), whose remote leads to a private PipeWire daemon
// where a producer node plays a known picture; the stream is received through PipeWire and
// recorded by the capture loop. XDG_SESSION_TYPE says Wayland; Qt stays on the test's X server,
// as it does through XWayland.
class TestWaylandEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void recordsThePictureUnderTheRectangle_data();
    void recordsThePictureUnderTheRectangle();
    void rateHoldsWhenTheStreamStopsSending();
    void restoreTokenIsStoredAndSentBack();
    void pointerOptionAsksForTheEmbeddedCursor_data();
    void pointerOptionAsksForTheEmbeddedCursor();
    void failureSaysWhyAndLeavesTheWindowIdle_data();
    void failureSaysWhyAndLeavesTheWindowIdle();

private:
    // Opens the capture window and finds its Start button.
    bool OpenWindow();
    // A producer at nScale stream pixels per logical pixel, nRate frames a second (0: only when
    // a consumer starts), for a monitor around the window, and the stand-in portal handing out
    // its stream with lstArgs besides.
    bool StartDesktop(int nScale, int nRate, const QStringList& lstArgs = {});
    // Presses Start and waits until the recording has nFrames frames; with bEnd, presses End and
    // waits for the recording's end.
    void Record(int nFrames, bool bEnd = true);
    void PressEnd();
    // The window is idle: Start can be pressed, nothing says it waits for the desktop.
    void VerifyIdle();
    QList<CxFrame*> Frames() const;

    PipeWireHarness harness;
    PrivateBus bus;
    std::unique_ptr<ScreenCastStandIn> standIn;
    std::unique_ptr<PipeWireProducer> producer;
    std::unique_ptr<MainDialog> pDlg;
    QPushButton* pbStart = nullptr;
    GifThread* pThread = nullptr;
    std::unique_ptr<QSignalSpy> spyCommand;
    // The worker's reports, counted once the window has had them.
    int nFramesReported = 0;
    int nEndsReported = 0;
    QRect rcMonitor;
};

namespace {

// One bound for everything that waits: the daemons, the portal, the stream and the sanitizer
// build may all be slow on a busy machine.
const int kWaitMs = 20000;
const QPoint kWindowAt(200, 150);
const QLatin1String kTokenKey("ScreenCastRestoreToken");

// A picture in which every pixel differs from its neighbours in every channel, so that a shift
// by one pixel, a wrong scale or swapped channels show. Logical coordinates on the monitor.
QRgb MonitorPixel(int x, int y)
{
    return qRgb((x * 37 + y * 11) & 0xff, (x * 5 + y * 53 + 90) & 0xff, (x * x + y * 7) & 0xff);
}

// The monitor as a compositor renders it at nScale stream pixels per logical pixel.
QImage MonitorPicture(const QSize& sizeLogical, int nScale)
{
    QImage img(sizeLogical * nScale, QImage::Format_RGB32);
    for (int y = 0; y < img.height(); ++y) {
        auto* pRow = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x)
            pRow[x] = MonitorPixel(x / nScale, y / nScale);
    }
    return img;
}

// What a recording of rcGlobal must show, the monitor lying at rcMonitorAt.
QImage Expected(const QRect& rcGlobal, const QRect& rcMonitorAt)
{
    QImage img(rcGlobal.size(), QImage::Format_RGB32);
    const QPoint ptOffset = rcGlobal.topLeft() - rcMonitorAt.topLeft();
    for (int y = 0; y < img.height(); ++y) {
        auto* pRow = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x)
            pRow[x] = MonitorPixel(ptOffset.x() + x, ptOffset.y() + y);
    }
    return img;
}

QString StoredToken()
{
    return QSettings(kSettingsOrganisation, kSettingsApplication).value(kTokenKey).toString();
}

QJsonObject OptionsOf(const QJsonObject& call)
{
    return call.value(QLatin1String("options")).toObject();
}

} // namespace

void TestWaylandEndToEnd::initTestCase()
{
    // The session the window asks about; the platform stays xcb, as it is through XWayland.
    qputenv("XDG_SESSION_TYPE", "wayland");
    QCOMPARE(CurrentCaptureRoute(), CaptureRoute::ScreenCast);
    QString strError;
    QVERIFY2(bus.Start(strError), qPrintable(strError));
    // The window reaches the portal through Qt's session bus, made at its first use.
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().toUtf8());
    const QDBusConnection session = QDBusConnection::sessionBus();
    QVERIFY(session.isConnected());
    QVERIFY2(bus.Connection().interface()->isServiceRegistered(session.baseService()),
        "Qt's session bus was made before the private bus was there");
    QVERIFY2(harness.Start(&strError, kWaitMs), qPrintable(strError));
    standIn = std::make_unique<ScreenCastStandIn>(bus);
}

void TestWaylandEndToEnd::init()
{
    QSettings settings(kSettingsOrganisation, kSettingsApplication);
    settings.clear();
    settings.setValue(QStringLiteral("CaptureRate"), 10);
    settings.setValue(QStringLiteral("DialogX"), kWindowAt.x());
    settings.setValue(QStringLiteral("DialogY"), kWindowAt.y());
    settings.sync();
}

void TestWaylandEndToEnd::cleanup()
{
    spyCommand.reset();
    pDlg.reset();
    pbStart = nullptr;
    pThread = nullptr;
    FreeCaptions();
    standIn->Stop();
    producer.reset();
}

void TestWaylandEndToEnd::cleanupTestCase()
{
    standIn.reset();
    bus.Stop();
}

bool TestWaylandEndToEnd::OpenWindow()
{
    pDlg = std::make_unique<MainDialog>();
    pDlg->show();
    if (!QTest::qWaitForWindowExposed(pDlg.get()))
        return false;
    for (QPushButton* pb : pDlg->findChildren<QPushButton*>())
        if (pb->text() == QStringLiteral("开始"))
            pbStart = pb;
    pThread = pDlg->findChild<GifThread*>();
    if (pbStart == nullptr || pThread == nullptr)
        return false;
    spyCommand = std::make_unique<QSignalSpy>(pDlg.get(), &MainDialog::sendCaptureMsgToThread);
    // Queued to this thread after the window's own handlers, which were connected first: once
    // counted here, the window shows the report.
    nFramesReported = 0;
    nEndsReported = 0;
    connect(pThread, &GifThread::sendCaptureIngMsgToMain, this,
        [this](int nFrames) { nFramesReported = nFrames; });
    connect(pThread, &GifThread::sendCaptureEndMsgToMain, this, [this] { ++nEndsReported; });
    // The monitor lies around the window, not at the origin, so that its place in the layout
    // matters.
    rcMonitor = pDlg->frameGeometry().adjusted(-37, -23, 41, 29);
    return true;
}

bool TestWaylandEndToEnd::StartDesktop(int nScale, int nRate, const QStringList& lstArgs)
{
    producer = std::make_unique<PipeWireProducer>(harness);
    PipeWireProducer::Options options;
    options.size = rcMonitor.size() * nScale;
    options.nRate = nRate;
    QString strError;
    if (!producer->Start(options, MonitorPicture(rcMonitor.size(), nScale), kWaitMs, &strError)) {
        qWarning("%s", qPrintable(strError));
        return false;
    }
    const QString strStream = QStringLiteral("%1,%2,%3,%4,%5")
                                  .arg(producer->NodeId())
                                  .arg(rcMonitor.x())
                                  .arg(rcMonitor.y())
                                  .arg(rcMonitor.width())
                                  .arg(rcMonitor.height());
    if (!standIn->Start(QStringList { QStringLiteral("--stream"), strStream,
                            QStringLiteral("--pipewire-socket"), harness.SocketPath() }
                + lstArgs,
            strError)) {
        qWarning("%s", qPrintable(strError));
        return false;
    }
    return true;
}

void TestWaylandEndToEnd::Record(int nFrames, bool bEnd)
{
    const qsizetype nCommands = spyCommand->size();
    nFramesReported = 0;
    pbStart->click();
    QTRY_VERIFY_WITH_TIMEOUT(spyCommand->size() > nCommands, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(nFramesReported >= nFrames, kWaitMs);
    if (bEnd)
        PressEnd();
}

void TestWaylandEndToEnd::PressEnd()
{
    const int nEnds = nEndsReported;
    QCOMPARE(pbStart->text(), QStringLiteral("结束"));
    pbStart->click();
    QTRY_VERIFY_WITH_TIMEOUT(nEndsReported > nEnds, kWaitMs);
}

void TestWaylandEndToEnd::VerifyIdle()
{
    QVERIFY(pbStart->isEnabled());
    QCOMPARE(pbStart->text(), QStringLiteral("开始"));
    for (QLabel* label : pDlg->findChildren<QLabel*>())
        QVERIFY2(
            label->text() != QStringLiteral("等待桌面授权..."), "still waiting for the desktop");
}

QList<CxFrame*> TestWaylandEndToEnd::Frames() const { return pThread->lstImg; }

void TestWaylandEndToEnd::recordsThePictureUnderTheRectangle_data()
{
    QTest::addColumn<int>("nScale");
    QTest::newRow("1x stream") << 1;
    // A monitor at twice the density: the stream has twice the pixels of the logical layout.
    QTest::newRow("2x stream") << 2;
}

void TestWaylandEndToEnd::recordsThePictureUnderTheRectangle()
{
    QFETCH(int, nScale);
    QVERIFY(OpenWindow());
    QVERIFY(StartDesktop(nScale, 0));
    Record(3);
    if (QTest::currentTestFailed())
        return;
    VerifyIdle();
    QCOMPARE(spyCommand->size(), 1);
    const QList<QVariant> command = spyCommand->first();
    const QRect rcGlobal(
        command.at(0).toInt(), command.at(1).toInt(), command.at(2).toInt(), command.at(3).toInt());
    QVERIFY(rcMonitor.contains(rcGlobal));
    const QImage expected = Expected(rcGlobal, rcMonitor);
    QVERIFY(Frames().size() >= 3);
    for (CxFrame* frame : Frames())
        QVERIFY(SameRgb(frame->Image(), expected));
    // The session ended with the recording.
    QTRY_VERIFY_WITH_TIMEOUT(!standIn->Calls(QStringLiteral("Session.Close")).isEmpty(), kWaitMs);
}

void TestWaylandEndToEnd::rateHoldsWhenTheStreamStopsSending()
{
    QVERIFY(OpenWindow());
    // The stream runs at its own rate, faster than the recording's, then stops as a
    // compositor's does when the screen stands still.
    QVERIFY(StartDesktop(1, 30));
    QElapsedTimer timer;
    timer.start();
    Record(10, false);
    if (QTest::currentTestFailed())
        return;
    producer->SetSending(false);
    const qint64 nSent = producer->FramesSent();
    const int nAtStop = nFramesReported;
    QTRY_VERIFY_WITH_TIMEOUT(nFramesReported >= nAtStop + 15, kWaitMs);
    PressEnd();
    if (QTest::currentTestFailed())
        return;
    const qint64 nElapsedMs = timer.elapsed();
    QCOMPARE(producer->FramesSent(), nSent);

    const QList<CxFrame*> lstFrames = Frames();
    const QList<QVariant> command = spyCommand->first();
    const QImage expected = Expected(QRect(command.at(0).toInt(), command.at(1).toInt(),
                                         command.at(2).toInt(), command.at(3).toInt()),
        rcMonitor);
    for (CxFrame* frame : lstFrames) {
        QCOMPARE(frame->nDelay, 10);
        QVERIFY(SameRgb(frame->Image(), expected));
    }
    // Passes come one period apart and a late one is never made up for by a burst, so the
    // recording cannot hold more frames than the time the test saw allows. The lower bound is
    // loose: a busy machine may lose passes, but not most of them.
    const qint64 nMost = nElapsedMs / 100 + 2;
    QVERIFY2(lstFrames.size() <= nMost,
        qPrintable(QStringLiteral("%1 frames in %2 ms").arg(lstFrames.size()).arg(nElapsedMs)));
    QVERIFY(lstFrames.size() >= nAtStop + 15);
    QCOMPARE(int(lstFrames.size()), nFramesReported);
}

void TestWaylandEndToEnd::restoreTokenIsStoredAndSentBack()
{
    QVERIFY(OpenWindow());
    QVERIFY(StartDesktop(1, 0, { QStringLiteral("--restore-token"), QStringLiteral("tok") }));
    Record(1);
    if (QTest::currentTestFailed())
        return;
    QList<QJsonObject> lstSelect = standIn->Calls(QStringLiteral("SelectSources"));
    QCOMPARE(lstSelect.size(), 1);
    QCOMPARE(OptionsOf(lstSelect.at(0)).value(QLatin1String("persist_mode")).toInt(), 2);
    QVERIFY(!OptionsOf(lstSelect.at(0)).contains(QLatin1String("restore_token")));
    QCOMPARE(StoredToken(), QStringLiteral("tok"));

    // The next Start, in a new run of the program, asks to restore the session the token names
    // and keeps the token the portal hands out in its place.
    pDlg.reset();
    QVERIFY(OpenWindow());
    Record(1);
    if (QTest::currentTestFailed())
        return;
    lstSelect = standIn->Calls(QStringLiteral("SelectSources"));
    QCOMPARE(lstSelect.size(), 2);
    QCOMPARE(OptionsOf(lstSelect.at(1)).value(QLatin1String("persist_mode")).toInt(), 2);
    QCOMPARE(OptionsOf(lstSelect.at(1)).value(QLatin1String("restore_token")).toString(),
        QStringLiteral("tok"));
    QCOMPARE(StoredToken(), QStringLiteral("tok-2"));
}

void TestWaylandEndToEnd::pointerOptionAsksForTheEmbeddedCursor_data()
{
    QTest::addColumn<bool>("bRecordCursor");
    QTest::addColumn<int>("nCursorMode");
    QTest::newRow("pointer recorded: embedded") << true << 2;
    QTest::newRow("pointer not recorded: hidden") << false << 1;
}

void TestWaylandEndToEnd::pointerOptionAsksForTheEmbeddedCursor()
{
    QFETCH(bool, bRecordCursor);
    QFETCH(int, nCursorMode);
    QSettings(kSettingsOrganisation, kSettingsApplication)
        .setValue(QStringLiteral("RecordCursor"), bRecordCursor);
    QVERIFY(OpenWindow());
    QVERIFY(StartDesktop(1, 0));
    Record(1);
    if (QTest::currentTestFailed())
        return;
    const QList<QJsonObject> lstSelect = standIn->Calls(QStringLiteral("SelectSources"));
    QCOMPARE(lstSelect.size(), 1);
    QCOMPARE(OptionsOf(lstSelect.at(0)).value(QLatin1String("cursor_mode")).toInt(), nCursorMode);
}

void TestWaylandEndToEnd::failureSaysWhyAndLeavesTheWindowIdle_data()
{
    QTest::addColumn<bool>("bPortal");
    QTest::addColumn<QString>("strText");
    QTest::newRow("refused") << true << QStringLiteral("屏幕录制未获允许，没有开始录制。");
    QTest::newRow("no portal on the bus")
        << false
        << QStringLiteral(
               "桌面没有提供屏幕录制门户（xdg-desktop-portal的ScreenCast接口），在Wayland会话中无法"
               "录制屏幕。\n请安装xdg-desktop-portal和与桌面相配的后端（GNOME、KDE或wlroots），详见"
               "README。");
}

void TestWaylandEndToEnd::failureSaysWhyAndLeavesTheWindowIdle()
{
    QFETCH(bool, bPortal);
    QFETCH(QString, strText);
    QVERIFY(OpenWindow());
    if (bPortal)
        QVERIFY(StartDesktop(1, 0, { QStringLiteral("--respond"), QStringLiteral("Start=1") }));
    MessageBoxCatcher catcher;
    catcher.Arm();
    pbStart->click();
    QTRY_VERIFY_WITH_TIMEOUT(catcher.bSeen, kWaitMs);
    QCOMPARE(catcher.strTitle, QStringLiteral("屏幕录制不可用"));
    QCOMPARE(catcher.strText, strText);
    VerifyIdle();
    QCOMPARE(spyCommand->size(), 0);
    QVERIFY(Frames().isEmpty());
    if (bPortal)
        QCOMPARE(standIn->Calls(QStringLiteral("OpenPipeWireRemote")).size(), 0);
}

QTEST_MAIN(TestWaylandEndToEnd)
#include "tst_waylandendtoend.moc"
