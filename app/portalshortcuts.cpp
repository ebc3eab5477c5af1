/*
 * Binds two global shortcuts through the desktop portal on D-Bus and turns the portal's
 * activations into Qt signals. Bind drops any earlier session, creates a new one and binds the
 * shortcuts in it; both steps go through Request, which makes the portal's call-then-Response
 * exchange look like one blocking call. onResponse hands the answer to the waiting Request through
 * member fields, so one request is handled at a time. The session path and the list of bound ids
 * then decide which activations are passed on, until Close resets both.
 */
#include "app/portalshortcuts.h"

#include "app/globalshortcuts.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QTimer>

namespace {

const QLatin1String kService("org.freedesktop.portal.Desktop");
const QLatin1String kPath("/org/freedesktop/portal/desktop");
const QLatin1String kInterface("org.freedesktop.portal.GlobalShortcuts");
const QLatin1String kRequestInterface("org.freedesktop.portal.Request");
const QLatin1String kSessionInterface("org.freedesktop.portal.Session");

// A desktop that answers nothing must not keep the menu from opening.
const int kProbeTimeoutMs = 3000;
// The desktop may ask the user to confirm the shortcuts before it answers.
const int kAnswerTimeoutMs = 60000;

// One entry of the portal's a(sa{sv}) shortcut lists.
struct PortalShortcut {
    QString strId;
    QVariantMap options;
};

} // namespace

// Has to stand at global scope, because the macro specialises a Qt template; that is why the
// unnamed namespace is closed and opened again around it. It must also come before the type is
// registered.
Q_DECLARE_METATYPE(PortalShortcut)

namespace {

// Writes the fields in the order of the wire type (sa{sv}); the reading operator below must keep
// the same order.
QDBusArgument& operator<<(QDBusArgument& arg, const PortalShortcut& shortcut)
{
    arg.beginStructure();
    arg << shortcut.strId << shortcut.options;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, PortalShortcut& shortcut)
{
    arg.beginStructure();
    arg >> shortcut.strId >> shortcut.options;
    arg.endStructure();
    return arg;
}

void RegisterTypes()
{
    // The static's initialiser runs once per process, however many objects are made. The element
    // is registered before the list because the list's D-Bus signature is built from the
    // element's.
    static const bool bRegistered = [] {
        qDBusRegisterMetaType<PortalShortcut>();
        qDBusRegisterMetaType<QList<PortalShortcut>>();
        return true;
    }();
    Q_UNUSED(bRegistered);
}

// Real portals hand the session handle over as a string, the documentation as an object path.
QString PathOf(const QVariant& value)
{
    // An object path does not convert with toString(), so its type is tested first. A missing
    // value gives an empty string, which Bind takes as having no session.
    if (value.metaType() == QMetaType::fromType<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

// The keysym names of the keys Qt's portable text spells otherwise.
QString KeyName(int nKey)
{
    // Letters become lower case, as the keysyms of unshifted keys are: Key_R is 17 after Key_A,
    // and 'a' + 17 is 'r'. Keys neither here nor in the table keep Qt's text, such as F9.
    if (nKey >= Qt::Key_A && nKey <= Qt::Key_Z)
        return QString(QChar(char16_t('a' + (nKey - Qt::Key_A))));
    struct KeyPair {
        int nQtKey;
        const char* pszName;
    };
    static const KeyPair kKeys[] = { { Qt::Key_Space, "space" }, { Qt::Key_PageUp, "Page_Up" },
        { Qt::Key_PageDown, "Page_Down" }, { Qt::Key_Escape, "Escape" },
        { Qt::Key_Backspace, "BackSpace" }, { Qt::Key_Print, "Print" },
        { Qt::Key_Delete, "Delete" }, { Qt::Key_Insert, "Insert" } };
    for (const KeyPair& pair : kKeys)
        if (pair.nQtKey == nKey)
            return QString::fromLatin1(pair.pszName);
    return QKeySequence(nKey).toString(QKeySequence::PortableText);
}

} // namespace

const QLatin1String PortalShortcuts::kStartEndId("start-end");
const QLatin1String PortalShortcuts::kPauseId("pause");

PortalShortcuts::PortalShortcuts(const QDBusConnection& bus, QObject* parent)
    : QObject(parent)
    , connBus(bus)
{
    RegisterTypes();
}

PortalShortcuts::~PortalShortcuts() { Close(); }

bool PortalShortcuts::Offered(const QDBusConnection& bus)
{
    if (!bus.isConnected())
        return false;
    QDBusMessage msg = QDBusMessage::createMethodCall(
        kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    msg << QString(kInterface) << QStringLiteral("version");
    // Blocks for at most kProbeTimeoutMs. An ordinary reply is enough and the version in it is not
    // looked at; an error, including a timeout, counts as not offered.
    const QDBusMessage reply = bus.call(msg, QDBus::Block, kProbeTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}

QString PortalShortcuts::PreferredTrigger(const QKeySequence& seq)
{
    if (seq.isEmpty())
        return QString();
    // Only the first combination of a sequence is used. Ctrl+Shift+R gives "CTRL+SHIFT+r"; an
    // empty sequence has already returned an empty string.
    const QKeyCombination combination = seq[0];
    const Qt::KeyboardModifiers modifiers = combination.keyboardModifiers();
    QStringList lstParts;
    if (modifiers & Qt::ControlModifier)
        lstParts << QStringLiteral("CTRL");
    if (modifiers & Qt::AltModifier)
        lstParts << QStringLiteral("ALT");
    if (modifiers & Qt::ShiftModifier)
        lstParts << QStringLiteral("SHIFT");
    if (modifiers & Qt::MetaModifier)
        lstParts << QStringLiteral("LOGO");
    lstParts << KeyName(combination.key());
    return lstParts.join(QLatin1Char('+'));
}

QString PortalShortcuts::NewToken()
{
    // The counter keeps this object's tokens apart, and the random part, 0 to 999999, makes a
    // clash with another object on the same connection unlikely.
    return QStringLiteral("tavrel%1_%2")
        .arg(++nTokens)
        .arg(QRandomGenerator::global()->bounded(1000000));
}

bool PortalShortcuts::Request(const QString& strMethod, const QList<QVariant>& lstArguments,
    const QString& strToken, QVariantMap& results)
{
    // The portal derives the request's path from the caller's unique name and token: ":1.42"
    // becomes "1_42", so token tavrel1_7 gives
    // /org/freedesktop/portal/desktop/request/1_42/tavrel1_7. strToken must therefore equal the
    // handle_token inside lstArguments.
    QString strSender = connBus.baseService().mid(1);
    strSender.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString strPredicted = QStringLiteral("%1/request/%2/%3").arg(kPath, strSender, strToken);
    // Subscribed before the call: a quick desktop answers before the call returns.
    connBus.connect(kService, strPredicted, kRequestInterface, QStringLiteral("Response"), this,
        SLOT(onResponse(uint, QVariantMap)));
    // Cleared before the call so that the answer to an earlier request cannot pass for this one's.
    bAnswered = false;
    QDBusMessage msg = QDBusMessage::createMethodCall(kService, kPath, kInterface, strMethod);
    msg.setArguments(lstArguments);
    QDBusPendingReply<QDBusObjectPath> reply = connBus.asyncCall(msg, kAnswerTimeoutMs);
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(kAnswerTimeoutMs);
    pWaiting = &loop;
    reply.waitForFinished();
    QString strRequest = strPredicted;
    bool bOk = !reply.isError();
    if (bOk && reply.value().path() != strPredicted) {
        // Older desktops name the request object otherwise; the call's answer says how.
        strRequest = reply.value().path();
        connBus.connect(kService, strRequest, kRequestInterface, QStringLiteral("Response"), this,
            SLOT(onResponse(uint, QVariantMap)));
    }
    // The call's reply only names the request; the result comes with the Response signal. The loop
    // ends through onResponse or the timer, and a timeout leaves bAnswered false. Other events are
    // handled meanwhile, so other slots can run before Request returns.
    if (bOk && !bAnswered)
        loop.exec();
    // The loop is a local variable; a later onResponse must not find a pointer to it.
    pWaiting = nullptr;
    connBus.disconnect(kService, strPredicted, kRequestInterface, QStringLiteral("Response"), this,
        SLOT(onResponse(uint, QVariantMap)));
    if (strRequest != strPredicted)
        connBus.disconnect(kService, strRequest, kRequestInterface, QStringLiteral("Response"),
            this, SLOT(onResponse(uint, QVariantMap)));
    // Response code 0 is success; another code means the request was cancelled or failed. results
    // is written only on success.
    if (!bOk || !bAnswered || nLastResponse != 0)
        return false;
    results = mapLastResults;
    return true;
}

void PortalShortcuts::onResponse(uint nResponse, const QVariantMap& results)
{
    // The answer is stored before the loop is told to quit, as Request reads these fields right
    // after. Without a waiting loop the answer is still recorded.
    bAnswered = true;
    nLastResponse = nResponse;
    mapLastResults = results;
    if (pWaiting != nullptr)
        pWaiting->quit();
}

QStringList PortalShortcuts::Bind(const CxShortcutSettings& settings)
{
    // Ends the previous session first, so binding again replaces the old shortcuts. The return
    // value lists the texts of shortcuts that were not bound; an empty list means both work.
    Close();
    const QStringList lstAll = { settings.seqStartEnd.toString(QKeySequence::NativeText),
        settings.seqPause.toString(QKeySequence::NativeText) };
    QVariantMap results;
    const QString strToken = NewToken();
    const QVariantMap createOptions = { { QStringLiteral("handle_token"), strToken },
        { QStringLiteral("session_handle_token"), NewToken() } };
    if (!Request(QStringLiteral("CreateSession"), { createOptions }, strToken, results))
        return lstAll;
    strSession = PathOf(results.value(QStringLiteral("session_handle")));
    if (strSession.isEmpty())
        return lstAll;
    // The portal sends this signal from its own path rather than the session's, so onActivated has
    // to compare the session itself.
    connBus.connect(kService, kPath, kInterface, QStringLiteral("Activated"), this,
        SLOT(onActivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));

    const QList<PortalShortcut> lstShortcuts = {
        { kStartEndId,
            { { QStringLiteral("description"), tr("开始/结束录制") },
                { QStringLiteral("preferred_trigger"), PreferredTrigger(settings.seqStartEnd) } } },
        { kPauseId,
            { { QStringLiteral("description"), tr("暂停/继续录制") },
                { QStringLiteral("preferred_trigger"), PreferredTrigger(settings.seqPause) } } },
    };
    const QString strBindToken = NewToken();
    const QVariantMap bindOptions = { { QStringLiteral("handle_token"), strBindToken } };
    // fromValue keeps the D-Bus types of the path and the list, so the message carries the
    // signature oa(sa{sv})sa{sv} that the method expects.
    const QList<QVariant> lstArguments = { QVariant::fromValue(QDBusObjectPath(strSession)),
        QVariant::fromValue(lstShortcuts), QString(), bindOptions };
    // The session already exists here, so a failed bind closes it instead of leaving it open
    // without shortcuts.
    if (!Request(QStringLiteral("BindShortcuts"), lstArguments, strBindToken, results)) {
        Close();
        return lstAll;
    }
    // The answer lists what the desktop bound; a desktop that leaves the list out bound both.
    QStringList lstIds = { kStartEndId, kPauseId };
    const QVariant varBound = results.value(QStringLiteral("shortcuts"));
    if (varBound.isValid()) {
        lstIds.clear();
        // A nested structure arrives still marshalled as a QDBusArgument and needs qdbus_cast,
        // which uses the operator>> above. If only "pause" is listed, lstBound holds that id and
        // the start/end text, lstAll[0], is returned as missing.
        const auto lstGot = qdbus_cast<QList<PortalShortcut>>(varBound.value<QDBusArgument>());
        for (const PortalShortcut& shortcut : lstGot)
            lstIds << shortcut.strId;
    }
    QStringList lstMissing;
    if (lstIds.contains(kStartEndId))
        lstBound << kStartEndId;
    else
        lstMissing << lstAll[0];
    if (lstIds.contains(kPauseId))
        lstBound << kPauseId;
    else
        lstMissing << lstAll[1];
    return lstMissing;
}

void PortalShortcuts::Close()
{
    // Cleared even when there is no session. The early return below makes repeated calls harmless,
    // which Bind and the destructor rely on.
    lstBound.clear();
    if (strSession.isEmpty())
        return;
    connBus.disconnect(kService, kPath, kInterface, QStringLiteral("Activated"), this,
        SLOT(onActivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    // Sent without waiting for an answer, so closing does not block. The session's path is the
    // call's target, so strSession is cleared only afterwards.
    connBus.asyncCall(QDBusMessage::createMethodCall(
        kService, strSession, kSessionInterface, QStringLiteral("Close")));
    strSession.clear();
}

void PortalShortcuts::onActivated(
    const QDBusObjectPath& session, const QString& strId, qulonglong, const QVariantMap&)
{
    // Drops activations of other sessions, and of ids the desktop did not report as bound.
    if (session.path() != strSession || !lstBound.contains(strId))
        return;
    if (strId == kStartEndId)
        emit startEndPressed();
    else if (strId == kPauseId)
        emit pausePressed();
}
