#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

// A session bus of the test's own: a dbus-daemon without service activation, so that a name
// nobody owns stays unowned (no desktop service of the machine starts in its place), with HOME
// and every XDG_* directory pointing into a temporary folder, so that nothing started on it
// writes into the real home.
class PrivateBus {
public:
    PrivateBus();
    // Stops the daemon and closes this process's connection to it.
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Starts the daemon and waits until it is there; false, with the reason in strError, when it
    // does not come up.
    bool Start(QString& strError);
    // Stops it; safe to call twice.
    void Stop();

    // The bus's address, as DBUS_SESSION_BUS_ADDRESS takes it.
    QString Address() const { return strAddress; }
    // This process's own connection to the bus (its unique name is the portal's "sender").
    QDBusConnection Connection() const;
    // The environment of a process that is to use this bus as its session bus: the test's own
    // with DBUS_SESSION_BUS_ADDRESS, HOME and the XDG_* directories replaced.
    QProcessEnvironment Environment() const;
    // The temporary folder holding the bus's home and XDG directories.
    QString Folder() const { return dirRoot.path(); }

private:
    QTemporaryDir dirRoot;
    QProcess procDaemon;
    QString strAddress;
    QString strConnection;
};
