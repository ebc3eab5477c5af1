/*
 * Runs a Python script as a child process that takes the portal's name on the private bus, and
 * reads back the calls it was sent. Start and Stop both wait for the name on the bus, since the
 * process starting or ending does not yet settle who owns it. The script and Calls share one file
 * in the temporary folder, which Start removes before each run.
 */
#include "tests/support/screencaststandin.h"

#include "tests/support/privatebus.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QJsonDocument>
#include <QTest>

namespace {

const QLatin1String kPortalName("org.freedesktop.portal.Desktop");
const int kWaitMs = 10000;

} // namespace

ScreenCastStandIn::ScreenCastStandIn(const PrivateBus& privateBus, const QString& strScriptPath)
    : bus(privateBus)
    , strScript(strScriptPath)
{
}

ScreenCastStandIn::~ScreenCastStandIn() { Stop(); }

bool ScreenCastStandIn::NameOnBus() const
{
    const QDBusConnection conn = bus.Connection();
    return conn.isConnected() && conn.interface()->isServiceRegistered(kPortalName);
}

bool ScreenCastStandIn::Start(const QStringList& lstArgs, QString& strError)
{
    Stop();
    const QString strLog = dirLog.filePath(QStringLiteral("calls.jsonl"));
    QFile::remove(strLog);
    // With the name already taken, the wait below would succeed at once, whether or not the new
    // process ever came up.
    if (NameOnBus()) {
        strError = QStringLiteral("another service owns ") + kPortalName;
        return false;
    }
    procStandIn.setProcessEnvironment(bus.Environment());
    procStandIn.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The system's python: python3-dbus and python3-gi are installed for it.
    procStandIn.start(QStringLiteral("/usr/bin/python3"),
        QStringList { strScript, QStringLiteral("--log"), strLog } + lstArgs);
    if (!procStandIn.waitForStarted(kWaitMs)) {
        strError = QStringLiteral("/usr/bin/python3 did not start");
        return false;
    }
    // A script that exits early ends this wait at once instead of using up the ten seconds. The
    // wait can therefore succeed without the name, which is why the name is asked for again below.
    const bool bSettled = QTest::qWaitFor(
        [this] { return NameOnBus() || procStandIn.state() == QProcess::NotRunning; }, kWaitMs);
    if (!bSettled || !NameOnBus()) {
        strError = QStringLiteral("the stand-in portal (python3-dbus, python3-gi) did not come up");
        Stop();
        return false;
    }
    return true;
}

void ScreenCastStandIn::Stop()
{
    if (procStandIn.state() != QProcess::NotRunning) {
        procStandIn.terminate();
        if (!procStandIn.waitForFinished(kWaitMs))
            procStandIn.kill();
        // Collects the process after a kill; after a normal exit it returns at once.
        procStandIn.waitForFinished(kWaitMs);
    }
    // The bus lets the name go a moment after the process: the next Start must not see it.
    if (!QTest::qWaitFor([this] { return !NameOnBus(); }, kWaitMs))
        qWarning("the stand-in portal's name stayed on the bus");
}

QList<QJsonObject> ScreenCastStandIn::Calls(const QString& strCall) const
{
    QList<QJsonObject> lstCalls;
    QFile log(dirLog.filePath(QStringLiteral("calls.jsonl")));
    if (!log.open(QIODevice::ReadOnly))
        return lstCalls;
    while (!log.atEnd()) {
        // A line that is not a JSON object becomes an empty object: it is listed when strCall is
        // empty and dropped by any other filter.
        const QJsonObject call = QJsonDocument::fromJson(log.readLine()).object();
        if (strCall.isEmpty() || call.value(QLatin1String("call")).toString() == strCall)
            lstCalls << call;
    }
    return lstCalls;
}

bool ScreenCastStandIn::EndSessions()
{
    const QDBusMessage reply = bus.Connection().call(
        QDBusMessage::createMethodCall(kPortalName,
            QStringLiteral("/org/freedesktop/portal/desktop"),
            QStringLiteral("org.tavrel.test.ScreenCastStandIn"), QStringLiteral("EndSessions")),
        QDBus::Block, kWaitMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}
