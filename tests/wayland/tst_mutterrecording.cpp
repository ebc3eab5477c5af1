#include "app/desktopcheck.h"
#include "app/startup.h"
#include "recording/gifthread.h"
#include "recording/pipewirecapture.h"
#include "tests/support/screenfixture.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>

// Recording under a real compositor: run inside tests/wayland/run-mutter.sh, which gives this
// program a Wayland session of mutter's with XWayland and PipeWire. A window of known pixels is
// put on XWayland, where the program's own windows live; mutter's own screen-cast interface (which
// asks no person, unlike the portal) streams the monitor, and the stream is read the way a
// recording reads it. Not run by CTest, as it needs mutter: the test command runs it through
// run-mutter.sh.
class TestMutterRecording : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void windowKnowsWhereTheServerPutsIt();
    void streamShowsTheWindowUnderTheRectangle();
    void streamFollowsTheScreenWhenItChanges();
    void recordingKeepsItsRateOnAStillScreen();

private:
    // The rectangle recorded: the pattern window's content as the X server places it, inset so
    // that an offset shows. Null when the server cannot be asked.
    QRect PatternRect() const;
    // What a recording of PatternRect() must show.
    QImage PatternExpected() const;

    std::unique_ptr<QLabel> pWindow;
    QImage imgPattern;
    QString strSession;
    quint32 nNode = 0;
    std::unique_ptr<PipeWireCapture> pCapture;
};

namespace {

const QLatin1String kService("org.gnome.Mutter.ScreenCast");
const QRect kMonitor(0, 0, 1280, 720);
const int kTimeoutMs = 10000;
const QPoint kInset(10, 7);
const QSize kRecorded(240, 180);

// A connection to the session's PipeWire daemon, as the portal's OpenPipeWireRemote hands one
// out; -1 when there is none.
int ConnectPipeWire()
{
    QByteArray path = qgetenv("PIPEWIRE_RUNTIME_DIR");
    if (path.isEmpty())
        path = qgetenv("XDG_RUNTIME_DIR");
    path += "/pipewire-0";
    const int nFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    if (nFd < 0 || size_t(path.size()) >= sizeof(addr.sun_path))
        return -1;
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    if (::connect(nFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(nFd);
        return -1;
    }
    return nFd;
}

// Where the X server has the content of window wid (its absolute upper-left corner and size),
// as xwininfo reports it; the compositor's frame around it is not part of it. Null when xwininfo
// (x11-utils) gives no answer.
QRect ContentOnServer(WId wid)
{
    QProcess xwininfo;
    xwininfo.start(QStringLiteral("xwininfo"), { QStringLiteral("-id"), QString::number(wid) });
    if (!xwininfo.waitForFinished(kTimeoutMs) || xwininfo.exitCode() != 0)
        return QRect();
    const QString strInfo = QString::fromLocal8Bit(xwininfo.readAllStandardOutput());
    auto fnValue = [&strInfo](const char* pKey) {
        const QRegularExpression re(QStringLiteral("%1:\\s*(-?\\d+)").arg(QLatin1String(pKey)));
        const QRegularExpressionMatch match = re.match(strInfo);
        return match.hasMatch() ? match.captured(1).toInt() : -1;
    };
    return QRect(fnValue("Absolute upper-left X"), fnValue("Absolute upper-left Y"),
        fnValue("Width"), fnValue("Height"));
}

// A call to mutter's screen-cast interface (strPart names the session's or the stream's, after
// the service's name). Plain messages: a QDBusInterface would cache the service's introspection
// for the life of the connection.
QDBusMessage CallMutter(const QString& strPath, const QString& strPart, const QString& strMethod,
    const QList<QVariant>& lstArguments = {})
{
    QDBusMessage msg
        = QDBusMessage::createMethodCall(kService, strPath, kService + strPart, strMethod);
    msg.setArguments(lstArguments);
    return QDBusConnection::sessionBus().call(msg, QDBus::Block, kTimeoutMs);
}

// Receives the stream's node id.
class NodeWatch : public QObject {
    Q_OBJECT
public:
    quint32 nNode = 0;
public slots:
    void added(uint nNodeId) { nNode = nNodeId; }
};

} // namespace

void TestMutterRecording::initTestCase()
{
    // The choice the program makes at start, made by main below before the QApplication.
    QVERIFY2(IsWaylandSession(CxSessionEnv::Current()), "run this inside run-mutter.sh");
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QCOMPARE(CurrentCaptureRoute(), CaptureRoute::ScreenCast);

    // A window with the compositor's frame around it, so that the content's place and the
    // frame's differ.
    imgPattern = MakeTestPattern(QSize(320, 240));
    pWindow = std::make_unique<QLabel>();
    pWindow->setPixmap(QPixmap::fromImage(imgPattern));
    pWindow->setContentsMargins(0, 0, 0, 0);
    pWindow->setFixedSize(imgPattern.size());
    pWindow->move(200, 150);
    pWindow->show();
    QVERIFY(QTest::qWaitForWindowExposed(pWindow.get()));

    QDBusConnection bus = QDBusConnection::sessionBus();
    const QDBusReply<QDBusObjectPath> session
        = CallMutter(QStringLiteral("/org/gnome/Mutter/ScreenCast"), QString(),
            QStringLiteral("CreateSession"), { QVariantMap() });
    QVERIFY2(session.isValid(), qPrintable(session.error().message()));
    strSession = session.value().path();
    // Cursor mode 0: hidden, so the pixels are the window's alone.
    const QDBusReply<QDBusObjectPath> stream = CallMutter(strSession, QStringLiteral(".Session"),
        QStringLiteral("RecordMonitor"),
        { QString(), QVariantMap { { QStringLiteral("cursor-mode"), QVariant::fromValue(0u) } } });
    QVERIFY2(stream.isValid(), qPrintable(stream.error().message()));
    NodeWatch watch;
    QVERIFY(bus.connect(kService, stream.value().path(), kService + QStringLiteral(".Stream"),
        QStringLiteral("PipeWireStreamAdded"), &watch, SLOT(added(uint))));
    const QDBusMessage started
        = CallMutter(strSession, QStringLiteral(".Session"), QStringLiteral("Start"));
    QVERIFY2(started.type() != QDBusMessage::ErrorMessage, qPrintable(started.errorMessage()));
    QTRY_VERIFY_WITH_TIMEOUT(watch.nNode != 0, kTimeoutMs);
    nNode = watch.nNode;

    const int nFd = ConnectPipeWire();
    QVERIFY2(nFd >= 0, "no PipeWire daemon in this session");
    pCapture = std::make_unique<PipeWireCapture>();
    QString strError;
    QVERIFY2(
        pCapture->Connect(nFd, { { nNode, kMonitor } }, 5000, &strError), qPrintable(strError));
}

void TestMutterRecording::cleanupTestCase()
{
    pCapture.reset();
    if (!strSession.isEmpty())
        CallMutter(strSession, QStringLiteral(".Session"), QStringLiteral("Stop"));
    pWindow.reset();
}

QRect TestMutterRecording::PatternRect() const
{
    const QRect rcContent = ContentOnServer(pWindow->winId());
    if (rcContent.size() != imgPattern.size())
        return QRect();
    return QRect(rcContent.topLeft() + kInset, kRecorded);
}

QImage TestMutterRecording::PatternExpected() const
{
    return imgPattern.copy(QRect(kInset, kRecorded));
}

void TestMutterRecording::windowKnowsWhereTheServerPutsIt()
{
    // The capture window takes its rectangle from Qt's idea of where it is: on XWayland that must
    // be where the X server, and so the compositor, has its content, below the frame.
    const QRect rcContent = ContentOnServer(pWindow->winId());
    QCOMPARE(rcContent.size(), imgPattern.size());
    QCOMPARE(pWindow->mapToGlobal(QPoint(0, 0)), rcContent.topLeft());
    QVERIFY2(pWindow->frameGeometry().topLeft() != rcContent.topLeft(),
        "the compositor put no frame around the window: the check shows nothing");
}

void TestMutterRecording::streamShowsTheWindowUnderTheRectangle()
{
    QVERIFY(pCapture);
    const QRect rc = PatternRect();
    QVERIFY(!rc.isNull());
    // The compositor shows a newly mapped window a frame or two after mapping it.
    QTRY_VERIFY_WITH_TIMEOUT(SameRgb(pCapture->Grab(rc), PatternExpected()), kTimeoutMs);
    QCOMPARE(pCapture->StreamSize(0), kMonitor.size());
    QVERIFY(!pCapture->SpansMonitors(rc));
}

void TestMutterRecording::streamFollowsTheScreenWhenItChanges()
{
    QVERIFY(pCapture);
    const QRect rcBefore = PatternRect();
    QVERIFY(!rcBefore.isNull());
    const qint64 nReceived = pCapture->FramesReceived();
    pWindow->move(pWindow->pos() + QPoint(170, 110));
    QTRY_VERIFY_WITH_TIMEOUT(
        PatternRect().topLeft() == rcBefore.topLeft() + QPoint(170, 110), kTimeoutMs);
    const QRect rcAfter = PatternRect();
    QTRY_VERIFY_WITH_TIMEOUT(SameRgb(pCapture->Grab(rcAfter), PatternExpected()), kTimeoutMs);
    QVERIFY(pCapture->FramesReceived() > nReceived);
    // Where the window was, it is no more.
    QVERIFY(!SameRgb(pCapture->Grab(rcBefore), PatternExpected()));
}

void TestMutterRecording::recordingKeepsItsRateOnAStillScreen()
{
    QVERIFY(pCapture);
    const QRect rc = PatternRect();
    QVERIFY(!rc.isNull());
    QTRY_VERIFY_WITH_TIMEOUT(SameRgb(pCapture->Grab(rc), PatternExpected()), kTimeoutMs);
    const QImage expected = PatternExpected();
    PipeWireCapture* pStream = pCapture.get();
    const qint64 nReceivedBefore = pStream->FramesReceived();
    GifThread thread;
    QSignalSpy spyIng(&thread, &GifThread::sendCaptureIngMsgToMain);
    QSignalSpy spyEnd(&thread, &GifThread::sendCaptureEndMsgToMain);
    thread.start();
    // The screen stays still: the stream sends next to nothing, and the recording must go on at
    // its rate from the last frame it was sent.
    QElapsedTimer timer;
    timer.start();
    thread.SetCaptureSource(std::move(pCapture));
    thread.revCaptureMsgFromMain(rc.x(), rc.y(), rc.width(), rc.height(), 10);
    QTRY_VERIFY_WITH_TIMEOUT(spyIng.size() >= 15, kTimeoutMs);
    // The source lives until the capture ends.
    const qint64 nReceivedDuring = pStream->FramesReceived() - nReceivedBefore;
    thread.revEndCaptureMsgFromMain();
    QTRY_COMPARE_WITH_TIMEOUT(spyEnd.size(), 1, kTimeoutMs);
    const qint64 nElapsedMs = timer.elapsed();
    qInfo("%d frames recorded in %lld ms from %lld frames of the compositor",
        int(thread.lstImg.size()), nElapsedMs, nReceivedDuring);
    QVERIFY2(nReceivedDuring < 15, "the screen did not stand still: the check shows nothing");
    QVERIFY(thread.lstImg.size() >= 15);
    // Passes come one period apart and a late one is not made up for by a burst.
    QVERIFY(thread.lstImg.size() <= nElapsedMs / 100 + 2);
    for (CxFrame* frame : thread.lstImg) {
        QCOMPARE(frame->nDelay, 10);
        QVERIFY(SameRgb(frame->Image(), expected));
    }
    thread.revEndThread();
    thread.wait();
}

int main(int argc, char** argv)
{
    ChooseQtPlatform();
    QApplication app(argc, argv);
    TestMutterRecording test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mutterrecording.moc"
