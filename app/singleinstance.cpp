/*
 * Gives one run a name on the bus and carries commands and files from later runs to it. Register
 * claims the name and tells a run which side it is on; SendToRunning is the sending side and calls
 * the Command and Open slots of the owner. Those slots, like Deliver, only queue a signal, so the
 * bus call is answered before the receivers act.
 */
#include "app/singleinstance.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

const QLatin1String SingleInstance::kServiceName("org.tavrel.Tavrel");
const QLatin1String SingleInstance::kObjectPath("/org/tavrel/Tavrel");
const QLatin1String SingleInstance::kStart("start");
const QLatin1String SingleInstance::kStop("stop");
const QLatin1String SingleInstance::kPause("pause");
const QLatin1String SingleInstance::kToggle("toggle");
const QLatin1String SingleInstance::kShow("show");

namespace {

SingleInstance* gpCurrent = nullptr;

// A running Tavrel answers at once (its work follows from its event loop); one that does not
// within this time is stuck, and the caller should not wait on it like on a dialog.
const int kCallTimeoutMs = 5000;

} // namespace

// QDBusConnection has no default constructor, so connBus starts out with a placeholder name. It is
// used only once bRegistered is set, after Register has stored the real connection.
SingleInstance::SingleInstance(QObject* parent)
    : QObject(parent)
    , connBus(QStringLiteral("tavrel-none"))
{
    gpCurrent = this;
}

SingleInstance::~SingleInstance()
{
    if (bRegistered) {
        connBus.unregisterObject(kObjectPath);
        connBus.unregisterService(kServiceName);
    }
    // The pointer may already belong to an object constructed later, which must stay current.
    if (gpCurrent == this)
        gpCurrent = nullptr;
}

SingleInstance* SingleInstance::Current() { return gpCurrent; }

SingleInstance::Claim SingleInstance::Register(const QDBusConnection& connection)
{
    if (!connection.isConnected() || connection.interface() == nullptr)
        return NoBus;
    // The object first, so a second run that sees the name finds someone to answer it.
    QDBusConnection conn = connection;
    // Only slots marked Q_SCRIPTABLE can be called from the bus.
    if (!conn.registerObject(kObjectPath, this, QDBusConnection::ExportScriptableSlots))
        return NoBus;
    // Two runs started together both ask; the bus gives the name to one and the other becomes
    // the second run.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply
        = conn.interface()->registerService(kServiceName,
            QDBusConnectionInterface::DontQueueService,
            QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid()) {
        conn.unregisterObject(kObjectPath);
        return NoBus;
    }
    // Because the request does not queue, a name that is taken is answered at once with another
    // value than ServiceRegistered. The object is withdrawn, as the owner of the name is the one
    // to answer.
    if (reply.value() != QDBusConnectionInterface::ServiceRegistered) {
        conn.unregisterObject(kObjectPath);
        return Second;
    }
    connBus = conn;
    bRegistered = true;
    return First;
}

QString SingleInstance::SendToRunning(
    const QStringList& lstCommands, const QStringList& lstFiles, const QDBusConnection& connection)
{
    QDBusConnection conn = connection;
    // Returns an empty string on success. A bus error, a timeout included, gives its message;
    // Command must also answer true, while Open has no result to check.
    auto call = [&conn](const QString& strMethod, const QString& strArgument) {
        QDBusMessage message = QDBusMessage::createMethodCall(
            kServiceName, kObjectPath, QStringLiteral("org.tavrel.Tavrel"), strMethod);
        message << strArgument;
        const QDBusMessage answer = conn.call(message, QDBus::Block, kCallTimeoutMs);
        if (answer.type() == QDBusMessage::ErrorMessage)
            return answer.errorMessage();
        if (strMethod == QLatin1String("Command")
            && (answer.arguments().isEmpty() || !answer.arguments().first().toBool()))
            return tr("正在运行的Tavrel不认识命令“%1”。").arg(strArgument);
        return QString();
    };
    // The first failure ends the hand-over: if "start" fails, a "pause" after it and all files
    // stay unsent. What was taken before is not undone.
    for (const QString& strCommand : lstCommands)
        if (QString strError = call(QStringLiteral("Command"), strCommand); !strError.isEmpty())
            return strError;
    for (const QString& strFile : lstFiles)
        if (QString strError = call(QStringLiteral("Open"), strFile); !strError.isEmpty())
            return strError;
    return QString();
}

void SingleInstance::Deliver(const QString& strCommand)
{
    // The lambda holds its own copy of the text, since it runs after this call has returned. With
    // this as context, it is dropped if the object is destroyed first.
    QMetaObject::invokeMethod(
        this, [this, strCommand] { emit commandReceived(strCommand); }, Qt::QueuedConnection);
}

bool SingleInstance::Command(const QString& strCommand)
{
    // The match is exact: "start" is queued, while "Start" or "--start" returns false and emits
    // nothing.
    for (const QLatin1String& known : { kStart, kStop, kPause, kToggle, kShow }) {
        if (strCommand == known) {
            Deliver(strCommand);
            return true;
        }
    }
    return false;
}

void SingleInstance::Open(const QString& strPath)
{
    QMetaObject::invokeMethod(
        this, [this, strPath] { emit openFileRequested(strPath); }, Qt::QueuedConnection);
}
