#include "app/desktopcheck.h"
#include "app/startup.h"
#include "recording/gifthread.h"
#include "recording/pipewirecapture.h"
#include "tests/support/screenfixture.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QGuiApplication>
#include <QLabel>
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
// recording reads it. Not run by CTest: it needs mutter.
class TestMutterRecording : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void streamShowsTheWindowUnderTheRectangle();
    void recordingKeepsItsRateOnAStillScreen();

private:
    // The pattern's rectangle on the screen, inset so that an offset shows.
    QRect PatternRect() const;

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

    imgPattern = MakeTestPattern(QSize(320, 240));
    pWindow = std::make_unique<QLabel>();
    pWindow->setWindowFlags(Qt::FramelessWindowHint);
    pWindow->setPixmap(QPixmap::fromImage(imgPattern));
    pWindow->setContentsMargins(0, 0, 0, 0);
    pWindow->setFixedSize(imgPattern.size());
    pWindow->move(200, 150);
    pWindow->show();
    QVERIFY(QTest::qWaitForWindowExposed(pWindow.get()));

    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusInterface cast(kService, QStringLiteral("/org/gnome/Mutter/ScreenCast"), kService, bus);
    const QDBusReply<QDBusObjectPath> session
        = cast.call(QStringLiteral("CreateSession"), QVariantMap());
    QVERIFY2(session.isValid(), qPrintable(session.error().message()));
    strSession = session.value().path();
    QDBusInterface sessionIface(kService, strSession, kService + QStringLiteral(".Session"), bus);
    // Cursor mode 0: hidden, so the pixels are the window's alone.
    const QDBusReply<QDBusObjectPath> stream = sessionIface.call(QStringLiteral("RecordMonitor"),
        QString(), QVariantMap { { QStringLiteral("cursor-mode"), QVariant::fromValue(0u) } });
    QVERIFY2(stream.isValid(), qPrintable(stream.error().message()));
    NodeWatch watch;
    QVERIFY(bus.connect(kService, stream.value().path(), kService + QStringLiteral(".Stream"),
        QStringLiteral("PipeWireStreamAdded"), &watch, SLOT(added(uint))));
    const QDBusMessage started = sessionIface.call(QStringLiteral("Start"));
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
        QDBusInterface(kService, strSession, kService + QStringLiteral(".Session"),
            QDBusConnection::sessionBus())
            .call(QStringLiteral("Stop"));
    pWindow.reset();
}

QRect TestMutterRecording::PatternRect() const
{
    // Where the X server says the window's content is: what the compositor shows there.
    return QRect(pWindow->mapToGlobal(QPoint(10, 7)), QSize(240, 180));
}

void TestMutterRecording::streamShowsTheWindowUnderTheRectangle()
{
    QVERIFY(pCapture);
    const QRect rc = PatternRect();
    const QImage expected = imgPattern.copy(QRect(QPoint(10, 7), rc.size()));
    // The compositor shows a newly mapped window a frame or two after mapping it.
    QTRY_VERIFY_WITH_TIMEOUT(SameRgb(pCapture->Grab(rc), expected), kTimeoutMs);
    QCOMPARE(pCapture->StreamSize(0), kMonitor.size());
    QVERIFY(!pCapture->SpansMonitors(rc));
}

void TestMutterRecording::recordingKeepsItsRateOnAStillScreen()
{
    QVERIFY(pCapture);
    const QRect rc = PatternRect();
    const QImage expected = imgPattern.copy(QRect(QPoint(10, 7), rc.size()));
    GifThread thread;
    QSignalSpy spyIng(&thread, &GifThread::sendCaptureIngMsgToMain);
    QSignalSpy spyEnd(&thread, &GifThread::sendCaptureEndMsgToMain);
    thread.start();
    // The screen stays still: the stream sends next to nothing, and the recording must go on at
    // its rate from the last frame it was sent.
    thread.SetCaptureSource(std::move(pCapture));
    thread.revCaptureMsgFromMain(rc.x(), rc.y(), rc.width(), rc.height(), 10);
    QTRY_VERIFY_WITH_TIMEOUT(spyIng.size() >= 15, kTimeoutMs);
    thread.revEndCaptureMsgFromMain();
    QTRY_COMPARE_WITH_TIMEOUT(spyEnd.size(), 1, kTimeoutMs);
    QVERIFY(thread.lstImg.size() >= 15);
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
