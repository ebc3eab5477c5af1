#include "app/desktopcheck.h"

#include <QProcess>
#include <QTest>

// The session checks behind the start-up and Start messages, against X servers of the test's
// own: one without a compositing manager, then with one.
class TestDesktopCheck : public QObject {
    Q_OBJECT

private slots:
    void findsCompositingManagerOfDisplay();
    void waylandSessionsCannotCapture_data();
    void waylandSessionsCannotCapture();
};

void TestDesktopCheck::findsCompositingManagerOfDisplay()
{
    // -displayfd 1: the server picks a free display and writes its number to its standard output.
    QProcess xvfb;
    xvfb.start(QStringLiteral("Xvfb"),
        { QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
            QStringLiteral("0"), QStringLiteral("64x64x24"), QStringLiteral("-nolisten"),
            QStringLiteral("tcp"), QStringLiteral("-noreset") });
    QVERIFY2(xvfb.waitForStarted(), "Xvfb is needed for this test");
    QByteArray number;
    while (!number.contains('\n') && xvfb.waitForReadyRead(10000))
        number += xvfb.readAllStandardOutput();
    QVERIFY(!number.trimmed().isEmpty());
    const QByteArray display = ':' + number.trimmed();

    QCOMPARE(CompositingManagerRunning(display), false);

    QProcess compositor;
    compositor.start(
        QStringLiteral("xcompmgr"), { QStringLiteral("-d"), QString::fromLatin1(display) });
    QVERIFY2(compositor.waitForStarted(), "xcompmgr is needed for this test");
    QTRY_VERIFY_WITH_TIMEOUT(CompositingManagerRunning(display), 10000);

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
    QTest::newRow("Wayland with EGL") << "wayland-egl"
                                      << "" << false;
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

QTEST_GUILESS_MAIN(TestDesktopCheck)
#include "tst_desktopcheck.moc"
