/*
 * Checks how a desktop session is judged before any recording: whether a compositing manager runs
 * on a display, whether a platform and session type allow capture, and which route a capture
 * takes. The compositor check starts a private X server, then a real compositing manager on it,
 * and asks before, during and after that manager's life. The other checks are tables: a _data
 * function fills rows and the function of the same name runs once per row, passing the values
 * straight in, so the session the tests run in does not matter.
 */
#include "app/desktopcheck.h"

#include <QProcess>

// Lets the enum travel in a QVariant, which the "route" column and its QFETCH need. It has to
// stand at global scope, ahead of their first use.
Q_DECLARE_METATYPE(CaptureRoute)
#include <QTest>

// The session checks behind the start-up and Start messages, against X servers of the test's
// own: one without a compositing manager, then with one.
class TestDesktopCheck : public QObject {
    Q_OBJECT

private slots:
    void findsCompositingManagerOfDisplay();
    void waylandSessionsCannotCapture_data();
    void waylandSessionsCannotCapture();
    void waylandSessionRunsQtOnXWayland_data();
    void waylandSessionRunsQtOnXWayland();
    void routeFollowsSessionAndPlatform_data();
    void routeFollowsSessionAndPlatform();
};

void TestDesktopCheck::findsCompositingManagerOfDisplay()
{
    // -displayfd 1: the server picks a free display and writes its number to its standard output.
    QProcess xvfb;
    // With -noreset the server keeps running unchanged when its last client disconnects, so the
    // checks may come and go between the steps below.
    xvfb.start(QStringLiteral("Xvfb"),
        { QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
            QStringLiteral("0"), QStringLiteral("64x64x24"), QStringLiteral("-nolisten"),
            QStringLiteral("tcp"), QStringLiteral("-noreset") });
    QVERIFY2(xvfb.waitForStarted(), "Xvfb is needed for this test");
    QByteArray number;
    // The number can arrive in pieces, so reading goes on until the newline. After 10 s of
    // silence, or when the server exits, the wait returns false and the check below fails instead
    // of hanging.
    while (!number.contains('\n') && xvfb.waitForReadyRead(10000))
        number += xvfb.readAllStandardOutput();
    QVERIFY(!number.trimmed().isEmpty());
    // Output "99" and a newline becomes ":99", the form in which X clients take a display name.
    const QByteArray display = ':' + number.trimmed();

    QCOMPARE(CompositingManagerRunning(display), false);

    QProcess compositor;
    compositor.start(
        QStringLiteral("xcompmgr"), { QStringLiteral("-d"), QString::fromLatin1(display) });
    QVERIFY2(compositor.waitForStarted(), "xcompmgr is needed for this test");
    // A started process has not necessarily announced itself to the X server yet, so the answer is
    // polled.
    QTRY_VERIFY_WITH_TIMEOUT(CompositingManagerRunning(display), 10000);

    // The manager gets no chance to say goodbye here. The answer must turn false merely because
    // its connection to the server is gone.
    compositor.kill();
    compositor.waitForFinished();
    QTRY_VERIFY_WITH_TIMEOUT(!CompositingManagerRunning(display), 10000);

    xvfb.terminate();
    QVERIFY(xvfb.waitForFinished(10000));
}

void TestDesktopCheck::waylandSessionsCannotCapture_data()
{
    QTest::addColumn<QString>("strPlatform");
    QTest::addColumn<QString>("strSession");
    QTest::addColumn<bool>("bSupported");
    QTest::newRow("X11 session") << "xcb"
                                 << "x11" << true;
    QTest::newRow("no session type") << "xcb"
                                     << "" << true;
    QTest::newRow("native Wayland") << "wayland"
                                    << "wayland" << false;
    // No session type helps in this row, so the platform name alone must give the refusal, and it
    // is not the plain "wayland".
    QTest::newRow("Wayland with EGL") << "wayland-egl"
                                      << "" << false;
    // The platform looks like X11 here. The session type has to overrule it.
    QTest::newRow("X11 layer inside Wayland") << "xcb"
                                              << "wayland" << false;
}

void TestDesktopCheck::waylandSessionsCannotCapture()
{
    QFETCH(QString, strPlatform);
    QFETCH(QString, strSession);
    QFETCH(bool, bSupported);
    QCOMPARE(ScreenCaptureSupported(strPlatform, strSession), bSupported);
}

void TestDesktopCheck::waylandSessionRunsQtOnXWayland_data()
{
    QTest::addColumn<QString>("strSession");
    QTest::addColumn<bool>("bWaylandDisplay");
    QTest::addColumn<bool>("bXDisplay");
    QTest::addColumn<bool>("bPlatformChosen");
    QTest::addColumn<bool>("bWayland");
    QTest::addColumn<QByteArray>("strPlatform");
    QTest::newRow("X11 session") << "x11" << false << true << false << false << QByteArray();
    QTest::newRow("X display, no session type")
        << "" << false << true << false << false << QByteArray();
    QTest::newRow("Wayland with XWayland")
        << "wayland" << true << true << false << true << QByteArray("xcb");
    QTest::newRow("session type in capitals")
        << "Wayland" << true << true << false << true << QByteArray("xcb");
    // A Wayland display alone makes it a Wayland session (started outside a login manager).
    QTest::newRow("Wayland display, no session type")
        << "" << true << true << false << true << QByteArray("xcb");
    QTest::newRow("session type alone")
        << "wayland" << false << true << false << true << QByteArray("xcb");
    // Qt's own choice then is Wayland itself; Start says what is missing.
    QTest::newRow("Wayland without XWayland")
        << "wayland" << true << false << false << true << QByteArray();
    // Same session as "Wayland with XWayland" apart from the user's own choice: it still counts as
    // Wayland, but no platform is requested.
    QTest::newRow("the user chose the platform")
        << "wayland" << true << true << true << true << QByteArray();
    QTest::newRow("tty session") << "tty" << false << false << false << false << QByteArray();
}

void TestDesktopCheck::waylandSessionRunsQtOnXWayland()
{
    QFETCH(QString, strSession);
    QFETCH(bool, bWaylandDisplay);
    QFETCH(bool, bXDisplay);
    QFETCH(bool, bPlatformChosen);
    QFETCH(bool, bWayland);
    QFETCH(QByteArray, strPlatform);
    CxSessionEnv env;
    env.strSessionType = strSession;
    env.bWaylandDisplay = bWaylandDisplay;
    env.bXDisplay = bXDisplay;
    env.bPlatformChosen = bPlatformChosen;
    QCOMPARE(IsWaylandSession(env), bWayland);
    QCOMPARE(PlatformToRequest(env), strPlatform);
}

void TestDesktopCheck::routeFollowsSessionAndPlatform_data()
{
    QTest::addColumn<QString>("strPlatform");
    QTest::addColumn<bool>("bWayland");
    QTest::addColumn<CaptureRoute>("route");
    QTest::newRow("X11 session") << "xcb" << false << CaptureRoute::XServer;
    QTest::newRow("XWayland") << "xcb" << true << CaptureRoute::ScreenCast;
    QTest::newRow("native Wayland") << "wayland" << true << CaptureRoute::NeedsXWayland;
    QTest::newRow("Wayland with EGL") << "wayland-egl" << true << CaptureRoute::NeedsXWayland;
    // Grabs there show this process's own windows only; Start finds that out by itself.
    QTest::newRow("offscreen") << "offscreen" << false << CaptureRoute::XServer;
}

void TestDesktopCheck::routeFollowsSessionAndPlatform()
{
    QFETCH(QString, strPlatform);
    QFETCH(bool, bWayland);
    QFETCH(CaptureRoute, route);
    QCOMPARE(ChooseCaptureRoute(strPlatform, bWayland), route);
}

// Needs no display of its own: no GUI application object is created, and the one X server used is
// started by the test.
QTEST_GUILESS_MAIN(TestDesktopCheck)
#include "tst_desktopcheck.moc"
