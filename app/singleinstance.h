#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

// One Tavrel per desktop session. The first run owns the name org.tavrel.Tavrel on the session
// bus and an object there; a later `tavrel` hands its command line to that object and ends, so
// `tavrel FILE.gif` opens the file in the running window and `tavrel --toggle` (bound to a key
// in the desktop's own keyboard settings) starts or ends its recording.
class SingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.tavrel.Tavrel")

public:
    static const QLatin1String kServiceName;
    static const QLatin1String kObjectPath;

    // The commands of the command line, as commandReceived carries them. Show brings the window
    // up; a second `tavrel` without options sends it.
    static const QLatin1String kStart;
    static const QLatin1String kStop;
    static const QLatin1String kPause;
    static const QLatin1String kToggle;
    static const QLatin1String kShow;

    enum Claim {
        First, // this run owns the name; commands arrive through the signals
        Second, // another run owns it; hand the command line over with SendToRunning
        NoBus, // no session bus: this run is on its own
    };

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // The one object of this run, or null; the capture window connects to it when it is built.
    static SingleInstance* Current();

    // Tries to own the name on connection (the session bus unless told otherwise).
    Claim Register(const QDBusConnection& connection = QDBusConnection::sessionBus());

    // Hands lstCommands and then lstFiles (absolute paths) to the run that owns the name on
    // connection. Returns an empty string when it took them all, else why not.
    static QString SendToRunning(const QStringList& lstCommands, const QStringList& lstFiles,
        const QDBusConnection& connection = QDBusConnection::sessionBus());

    // Hands a command of this run's own command line to the window, as one from another run.
    void Deliver(const QString& strCommand);

public slots:
    // Called over the bus. False for a command this version does not know. The signals follow
    // from the event loop, so the caller is answered before the window acts (which may open a
    // dialog).
    Q_SCRIPTABLE bool Command(const QString& strCommand);
    Q_SCRIPTABLE void Open(const QString& strPath);

signals:
    void commandReceived(QString strCommand);
    void openFileRequested(QString strPath);

private:
    QDBusConnection connBus;
    bool bRegistered = false;
};
