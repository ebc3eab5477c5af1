/*
 * Runs a dbus-daemon of its own for a test, with its configuration, socket and XDG folders under
 * one temporary folder. Start writes the configuration, launches the daemon, reads the address it
 * prints and opens a named connection to it. That address and connection name are the shared
 * state: Environment and Connection depend on them, and Stop clears them.
 */
#include "tests/support/privatebus.h"

#include <QDir>
#include <QFile>
#include <QTest>

namespace {

// Limits each wait separately, so Start may take two of these before it gives up.
const int kStartMs = 10000;

// The session bus's own configuration without its service directories: the machine's portal,
// if it has one, must not be started when a test looks for a portal nobody provides.
QByteArray BusConfig(const QString& strSocketDir)
{
    // With unix:dir the daemon picks a random socket name in the folder, so its address is known
    // only once it prints it.
    return QByteArrayLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                             "Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:dir=")
        + strSocketDir.toUtf8()
        + QByteArrayLiteral("</listen>\n"
                            "  <auth>EXTERNAL</auth>\n"
                            "  <policy context=\"default\">\n"
                            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                            "    <allow eavesdrop=\"true\"/>\n"
                            "    <allow own=\"*\"/>\n"
                            "  </policy>\n"
                            "</busconfig>\n");
}

} // namespace

PrivateBus::PrivateBus()
{
    const QDir root(dirRoot.path());
    for (const char* pszDir : { "home", "config", "data", "cache", "state", "runtime", "bus" })
        root.mkpath(QString::fromLatin1(pszDir));
    // The XDG rules require a runtime folder that only its owner can access.
    QFile::setPermissions(root.filePath(QStringLiteral("runtime")),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

PrivateBus::~PrivateBus() { Stop(); }

QProcessEnvironment PrivateBus::Environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QDir root(dirRoot.path());
    env.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), root.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_STATE_HOME"), root.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("runtime")));
    // Before Start has read the address, the variable keeps whatever value the test program
    // inherited.
    if (!strAddress.isEmpty())
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), strAddress);
    return env;
}

bool PrivateBus::Start(QString& strError)
{
    if (!dirRoot.isValid()) {
        strError = QStringLiteral("no temporary folder for the bus");
        return false;
    }
    const QString strConfig = dirRoot.filePath(QStringLiteral("bus.conf"));
    QFile config(strConfig);
    if (!config.open(QIODevice::WriteOnly)
        || config.write(BusConfig(dirRoot.filePath(QStringLiteral("bus")))) < 0) {
        strError = QStringLiteral("cannot write ") + strConfig;
        return false;
    }
    // Closing flushes the buffered text, so the daemon finds the whole configuration when it reads
    // the file.
    config.close();
    procDaemon.setProcessEnvironment(Environment());
    // Keeps standard output to the address line and leaves error text apart for the failure
    // message below.
    procDaemon.setProcessChannelMode(QProcess::SeparateChannels);
    // Without forking, the daemon stays the direct child, so its state and termination can be
    // followed through procDaemon.
    procDaemon.start(QStringLiteral("dbus-daemon"),
        { QStringLiteral("--config-file=") + strConfig, QStringLiteral("--nofork"),
            QStringLiteral("--print-address=1") });
    if (!procDaemon.waitForStarted(kStartMs)) {
        strError = QStringLiteral("dbus-daemon (package dbus-daemon) did not start");
        return false;
    }
    const bool bAnswered = QTest::qWaitFor(
        [this] { return procDaemon.canReadLine() || procDaemon.state() == QProcess::NotRunning; },
        kStartMs);
    // The wait also succeeds when the daemon exits, so a complete line has to be checked for
    // again.
    if (!bAnswered || !procDaemon.canReadLine()) {
        strError = QStringLiteral("dbus-daemon gave no address: ")
            + QString::fromLocal8Bit(procDaemon.readAllStandardError());
        Stop();
        return false;
    }
    strAddress = QString::fromLatin1(procDaemon.readLine().trimmed());
    // Connection names are shared across the program; including the address keeps those of
    // different buses apart.
    strConnection = QStringLiteral("tavrel-test-bus-") + strAddress;
    if (!Connection().isConnected()) {
        // Built before Stop, which clears strAddress.
        strError = QStringLiteral("cannot connect to the private bus at ") + strAddress;
        Stop();
        return false;
    }
    return true;
}

QDBusConnection PrivateBus::Connection() const
{
    if (strConnection.isEmpty())
        return QDBusConnection(QStringLiteral("tavrel-test-bus-none"));
    // The first call connects; later calls with the same name return that same connection.
    return QDBusConnection::connectToBus(strAddress, strConnection);
}

void PrivateBus::Stop()
{
    if (!strConnection.isEmpty())
        QDBusConnection::disconnectFromBus(strConnection);
    strConnection.clear();
    strAddress.clear();
    // A daemon that already ended is skipped, so Stop can run again from the destructor after a
    // failed Start.
    if (procDaemon.state() != QProcess::NotRunning) {
        procDaemon.terminate();
        if (!procDaemon.waitForFinished(kStartMs))
            procDaemon.kill();
        // Collects the process after a kill; if it already finished, this returns at once.
        procDaemon.waitForFinished(kStartMs);
    }
}
