/*
 * Runs GlobalShortcuts against a scripted portal and checks what it asks for, which signals it
 * raises, how it reports a refusal and what is offered when no portal answers. One bus daemon
 * lasts for the whole run, while a case that needs a portal starts the script on that bus in a
 * chosen mode and cleanup stops it again, so recorded calls do not carry over. The cases see the
 * portal's side through its test interface: Recorded reads back what arrived, Activate plays a key
 * press. The bus address must be in the environment before the first use of the session bus.
 */
#include "app/globalshortcuts.h"
#include "app/shortcutsdialog.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

// Global shortcuts in a Wayland session through the desktop's GlobalShortcuts portal: a
// stand-in portal on a private session bus takes the desktop's place, Qt stays on the test's X
// server and XDG_SESSION_TYPE says Wayland.
class TestPortalShortcuts : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void portalBindsBothShortcuts_data();
    void portalBindsBothShortcuts();
    void activatedShortcutReachesItsSignal_data();
    void activatedShortcutReachesItsSignal();
    void refusedBindIsReported();
    void entryFollowsThePortal_data();
    void entryFollowsThePortal();

private:
    void StartStandIn(const QString& strMode);
    // What the stand-in was sent, as it records it.
    QJsonObject Recorded();
    void Activate(const QString& strSession, const QString& strId);

    QProcess busDaemon;
    // One object serves all rows in turn; it can be started again only because cleanup has waited
    // for the previous process to end.
    QProcess standIn;
};

namespace {

const QLatin1String kPortalName("org.freedesktop.portal.Desktop");
const QLatin1String kPortalPath("/org/freedesktop/portal/desktop");
const QLatin1String kTestInterface("org.tavrel.test.PortalStandIn");
// An upper limit, not a delay: the waits end as soon as their condition holds.
const int kTimeoutMs = 10000;

CxShortcutSettings TurnedOn(const QKeySequence& seqStartEnd = QKeySequence("Ctrl+Alt+R"),
    const QKeySequence& seqPause = QKeySequence("Ctrl+Alt+P"))
{
    CxShortcutSettings settings;
    settings.bEnabled = true;
    settings.seqStartEnd = seqStartEnd;
    settings.seqPause = seqPause;
    return settings;
}

bool PortalOnBus()
{
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(kPortalName);
}

} // namespace

void TestPortalShortcuts::initTestCase()
{
    // The row without a portal compares with the answer for xcb under wayland, so on another
    // platform the run fails here.
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    // With --nofork the daemon stays the child that cleanupTestCase can stop; --print-address=1
    // writes its address to standard output, where it is read below.
    busDaemon.start(QStringLiteral("dbus-daemon"),
        { QStringLiteral("--session"), QStringLiteral("--nofork"),
            QStringLiteral("--print-address=1") });
    QVERIFY2(busDaemon.waitForStarted(5000), "dbus-daemon (package dbus-daemon) did not start");
    // A started process need not be listening yet; the complete address line is what shows that it
    // is.
    QTRY_VERIFY_WITH_TIMEOUT(busDaemon.canReadLine(), kTimeoutMs);
    // Before anything opens the session bus: the program's own connection goes to this one.
    qputenv("DBUS_SESSION_BUS_ADDRESS", busDaemon.readLine().trimmed());
    // Set only now that the application exists, because Qt may look at this variable when it picks
    // its platform plugin.
    qputenv("XDG_SESSION_TYPE", "wayland");
    QVERIFY(QDBusConnection::sessionBus().isConnected());
}

void TestPortalShortcuts::StartStandIn(const QString& strMode)
{
    standIn.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The system's python: python3-dbus and python3-gi are installed for it.
    standIn.start(QStringLiteral("/usr/bin/python3"),
        { QStringLiteral(TAVREL_TEST_DATA "/app/portalstandin.py"), strMode });
    QVERIFY2(standIn.waitForStarted(5000), "/usr/bin/python3 did not start");
    // Also ends when the script exits, so a missing Python module fails at once instead of after
    // the full ten seconds; the next check tells the two outcomes apart.
    QTRY_VERIFY_WITH_TIMEOUT(PortalOnBus() || standIn.state() == QProcess::NotRunning, kTimeoutMs);
    QVERIFY2(PortalOnBus(), "the stand-in portal (python3-dbus, python3-gi) did not come up");
}

void TestPortalShortcuts::cleanup()
{
    if (standIn.state() != QProcess::NotRunning) {
        standIn.terminate();
        if (!standIn.waitForFinished(5000))
            standIn.kill();
        standIn.waitForFinished(5000);
    }
    // The bus may drop the name a little after the process is gone. Without this wait the next
    // StartStandIn could take the old owner for the new one, or the row without a portal could
    // still find one.
    QTRY_VERIFY_WITH_TIMEOUT(!PortalOnBus(), kTimeoutMs);
}

void TestPortalShortcuts::cleanupTestCase()
{
    // Has to come before the daemon is stopped, since it asks the bus whether the portal's name is
    // gone.
    cleanup();
    if (busDaemon.state() != QProcess::NotRunning) {
        busDaemon.terminate();
        if (!busDaemon.waitForFinished(5000))
            busDaemon.kill();
        busDaemon.waitForFinished(5000);
    }
}

QJsonObject TestPortalShortcuts::Recorded()
{
    const QDBusMessage reply = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall(
            kPortalName, kPortalPath, kTestInterface, QStringLiteral("Recorded")),
        QDBus::Block, kTimeoutMs);
    // An error or a timeout yields an empty object, so callers see a missing value: the count of
    // shortcuts, for example, reads 0 instead of 2.
    if (reply.type() != QDBusMessage::ReplyMessage)
        return QJsonObject();
    return QJsonDocument::fromJson(reply.arguments().value(0).toString().toUtf8()).object();
}

void TestPortalShortcuts::Activate(const QString& strSession, const QString& strId)
{
    QDBusMessage msg = QDBusMessage::createMethodCall(
        kPortalName, kPortalPath, kTestInterface, QStringLiteral("Activate"));
    // Wrapped so that the session travels as a D-Bus object path; a bare QString would be sent as
    // a plain string.
    msg << QVariant::fromValue(QDBusObjectPath(strSession)) << strId;
    QDBusConnection::sessionBus().call(msg, QDBus::Block, kTimeoutMs);
}

void TestPortalShortcuts::portalBindsBothShortcuts_data()
{
    QTest::addColumn<QKeySequence>("seqStartEnd");
    QTest::addColumn<QKeySequence>("seqPause");
    QTest::addColumn<QString>("strStartEndTrigger");
    QTest::addColumn<QString>("strPauseTrigger");

    // Modifiers are expected in capitals but the letter in lower case: Ctrl+Alt+R goes out as
    // CTRL+ALT+r.
    QTest::newRow("defaults") << QKeySequence("Ctrl+Alt+R") << QKeySequence("Ctrl+Alt+P")
                              << "CTRL+ALT+r"
                              << "CTRL+ALT+p";
    QTest::newRow("Shift, Super, function key")
        << QKeySequence("Shift+Meta+F9") << QKeySequence("Ctrl+Shift+1") << "SHIFT+LOGO+F9"
        << "CTRL+SHIFT+1";
    // PgUp has to be translated to Page_Up, while Print is spelled the same on both sides.
    QTest::newRow("keys Qt names otherwise")
        << QKeySequence("Ctrl+PgUp") << QKeySequence("Alt+Print") << "CTRL+Page_Up"
        << "ALT+Print";
}

void TestPortalShortcuts::portalBindsBothShortcuts()
{
    QFETCH(QKeySequence, seqStartEnd);
    QFETCH(QKeySequence, seqPause);
    QFETCH(QString, strStartEndTrigger);
    QFETCH(QString, strPauseTrigger);
    StartStandIn(QStringLiteral("grant"));

    GlobalShortcuts shortcuts;
    QCOMPARE(shortcuts.Apply(TurnedOn(seqStartEnd, seqPause)), QStringList());
    const QJsonObject recorded = Recorded();
    const QJsonArray lstSent = recorded.value(QLatin1String("shortcuts")).toArray();
    // Checked first because the lines below index both entries; they also fix the order, start-end
    // before pause.
    QCOMPARE(lstSent.size(), 2);
    QCOMPARE(lstSent[0].toObject().value(QLatin1String("id")).toString(), "start-end");
    QCOMPARE(lstSent[0].toObject().value(QLatin1String("preferred_trigger")).toString(),
        strStartEndTrigger);
    QCOMPARE(lstSent[1].toObject().value(QLatin1String("id")).toString(), "pause");
    QCOMPARE(lstSent[1].toObject().value(QLatin1String("preferred_trigger")).toString(),
        strPauseTrigger);
    for (const QJsonValue& value : lstSent)
        QVERIFY(!value.toObject().value(QLatin1String("description")).toString().isEmpty());

    // Release gives the keys back to the desktop: the session is closed.
    const QString strSession = recorded.value(QLatin1String("session")).toString();
    shortcuts.Release();
    // Polled, with a fresh Recorded call each time, because the close may arrive after Release has
    // returned.
    QTRY_VERIFY_WITH_TIMEOUT(
        Recorded().value(QLatin1String("closed")).toArray().contains(strSession), kTimeoutMs);
}

void TestPortalShortcuts::activatedShortcutReachesItsSignal_data()
{
    QTest::addColumn<QString>("strId");
    QTest::addColumn<bool>("bStartEnd");
    QTest::newRow("start-end") << "start-end" << true;
    QTest::newRow("pause") << "pause" << false;
}

void TestPortalShortcuts::activatedShortcutReachesItsSignal()
{
    QFETCH(QString, strId);
    QFETCH(bool, bStartEnd);
    StartStandIn(QStringLiteral("grant"));

    GlobalShortcuts shortcuts;
    // Both signals are watched from before Apply, so an activation that reaches the wrong one is
    // noticed: for "pause", spyStartEnd must stay at 0.
    QSignalSpy spyStartEnd(&shortcuts, &GlobalShortcuts::startEndPressed);
    QSignalSpy spyPause(&shortcuts, &GlobalShortcuts::pausePressed);
    QCOMPARE(shortcuts.Apply(TurnedOn()), QStringList());
    const QString strSession = Recorded().value(QLatin1String("session")).toString();
    QVERIFY(!strSession.isEmpty());

    // Another program's session first: the bus keeps the order, so when ours has arrived that
    // one has been seen and must have been ignored.
    Activate(QStringLiteral("/org/freedesktop/portal/desktop/session/other/s1"), strId);
    Activate(strSession, strId);
    QSignalSpy& spyMine = bStartEnd ? spyStartEnd : spyPause;
    QTRY_COMPARE_WITH_TIMEOUT(spyMine.count(), 1, kTimeoutMs);
    QCOMPARE((bStartEnd ? spyPause : spyStartEnd).count(), 0);

    // Released, the desktop's activations no longer count.
    shortcuts.Release();
    Activate(strSession, strId);
    Recorded(); // a round trip: the activation has been delivered by its answer
    // Runs the handlers of whatever has been delivered; an activation still accepted after Release
    // would raise the count from 1 to 2 here.
    QCoreApplication::processEvents();
    QCOMPARE(spyMine.count(), 1);
}

void TestPortalShortcuts::refusedBindIsReported()
{
    StartStandIn(QStringLiteral("refuse"));
    GlobalShortcuts shortcuts;
    const CxShortcutSettings settings = TurnedOn();
    // A refusal returns the key texts of both shortcuts, start-end first, in the native spelling a
    // user would read.
    QCOMPARE(shortcuts.Apply(settings),
        QStringList({ settings.seqStartEnd.toString(QKeySequence::NativeText),
            settings.seqPause.toString(QKeySequence::NativeText) }));
    // Shows that the request did reach the portal with both shortcuts, so the list above comes
    // from its refusal and not from a failure before sending.
    QCOMPARE(Recorded().value(QLatin1String("shortcuts")).toArray().size(), 2);
}

void TestPortalShortcuts::entryFollowsThePortal_data()
{
    QTest::addColumn<bool>("bPortal");
    QTest::newRow("desktop offers the portal") << true;
    QTest::newRow("no portal") << false;
}

void TestPortalShortcuts::entryFollowsThePortal()
{
    QFETCH(bool, bPortal);
    if (bPortal)
        StartStandIn(QStringLiteral("grant"));

    // An empty reason means that shortcuts are available, so emptiness must match bPortal.
    const QString strWhy = GlobalShortcuts::WhyUnavailable();
    QCOMPARE(strWhy.isEmpty(), bPortal);
    if (!bPortal) {
        QCOMPARE(strWhy,
            GlobalShortcuts::WhyUnavailable(QStringLiteral("xcb"), QStringLiteral("wayland")));
        QVERIFY2(strWhy.contains(QLatin1String("tavrel --toggle")), qPrintable(strWhy));
        GlobalShortcuts shortcuts;
        // Even with shortcuts turned on, a missing portal is not reported as refused keys; the
        // reason comes from WhyUnavailable alone.
        QCOMPARE(shortcuts.Apply(TurnedOn()), QStringList());
    }
    // Through the portal the keys are a wish, and the dialog says so.
    ShortcutsDialog dlg(TurnedOn());
    auto* lblDesktop = dlg.findChild<QLabel*>(QStringLiteral("lblDesktopKeys"));
    // The label must be absent, not merely empty, when there is no portal; its text is therefore
    // compared only if it was found.
    QCOMPARE(lblDesktop != nullptr, bPortal);
    if (lblDesktop != nullptr)
        QCOMPARE(lblDesktop->text(),
            ShortcutsDialog::tr(
                "桌面可能为这些快捷键分配其他按键，实际的按键以桌面的键盘设置为准。"));
}

QTEST_MAIN(TestPortalShortcuts)
#include "tst_portalshortcuts.moc"
