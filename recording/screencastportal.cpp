/*
 * Negotiates a screen recording session with the desktop portal over D-Bus and ends up holding a
 * PipeWire descriptor and the list of monitor streams. Open starts a chain in which each
 * successful answer triggers the next step: probe, CreateSession, SelectSources, Start,
 * OpenPipeWireRemote. Call handles direct replies, while Request adds the portal's second stage, a
 * Response signal that comes later on a request object. nStep says which answer is awaited, and
 * nGeneration, raised by each Close, makes replies to an abandoned attempt harmless. Errors run
 * through Fail, which cleans up with Close before it emits failed, so a receiver finds the object
 * idle.
 */
#include "recording/screencastportal.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QLatin1String kService("org.freedesktop.portal.Desktop");
const QLatin1String kPath("/org/freedesktop/portal/desktop");
const QLatin1String kInterface("org.freedesktop.portal.ScreenCast");
const QLatin1String kRequestInterface("org.freedesktop.portal.Request");
const QLatin1String kSessionInterface("org.freedesktop.portal.Session");
const QLatin1String kPropertiesInterface("org.freedesktop.DBus.Properties");

// Offered() runs on the GUI thread: a service that hangs must not hold the window for long.
const int kProbeTimeoutMs = 5000;

// The portal's source types and cursor modes (bit masks).
const uint kSourceMonitor = 1;
const uint kCursorHidden = 1;
const uint kCursorEmbedded = 2;
const uint kCursorMetadata = 4;
// The first interface version that knows persist_mode and restore_token.
const uint kPersistVersion = 4;
const uint kPersistUntilRevoked = 2;

// Errors that say the service or its ScreenCast interface is not there, rather than that it
// failed. GDBus services answer InvalidArgs for a property interface they do not have.
bool IsMissing(const QDBusError& error, bool bProbe)
{
    // InvalidArgs is kept out of this list because it means an absent interface only while
    // probing; from a later call it can be about the arguments themselves, and that counts as
    // Failed rather than NoPortal.
    static const QStringList kMissing
        = { QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"),
              QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"),
              QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
              QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"),
              QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod") };
    return kMissing.contains(error.name())
        || (bProbe && error.name() == QLatin1String("org.freedesktop.DBus.Error.InvalidArgs"));
}

// The cursor mode to ask for among those offered; 0 when the portal offers none (an interface
// older than cursor modes), and then none is sent.
uint CursorModeFor(bool bEmbed, uint nOffered)
{
    // Both lists are in order of preference and the first offered mode wins. With bEmbed true and
    // nOffered 5 (hidden and metadata), embedded fails the test 5 & 2, hidden passes 5 & 1, and
    // the result is 1. The two arrays must keep the same length, or the conditional expression in
    // the loop no longer compiles.
    const uint lstEmbedded[] = { kCursorEmbedded, kCursorHidden, kCursorMetadata };
    const uint lstHidden[] = { kCursorHidden, kCursorMetadata, kCursorEmbedded };
    for (uint nMode : bEmbed ? lstEmbedded : lstHidden)
        if (nOffered & nMode)
            return nMode;
    return 0;
}

// The session handle comes as a string from real portals and as an object path in the
// interface's description.
QString PathOf(const QVariant& value)
{
    if (value.metaType() == QMetaType::fromType<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    if (value.metaType() == QMetaType::fromType<QString>())
        return value.toString();
    // A missing or differently typed handle becomes an empty string, which the caller rejects
    // because it does not start with a slash.
    return QString();
}

// An (ii) pair inside an a{sv}.
bool PairOf(const QVariant& value, int& nFirst, int& nSecond)
{
    if (value.metaType() != QMetaType::fromType<QDBusArgument>())
        return false;
    // Const on purpose: QDBusArgument's const overloads read a structure, the non-const ones of
    // the same name begin writing one. The signature is checked before reading, so on false nFirst
    // and nSecond are left as they were.
    const QDBusArgument arg = value.value<QDBusArgument>();
    if (arg.currentSignature() != QLatin1String("(ii)"))
        return false;
    arg.beginStructure();
    arg >> nFirst >> nSecond;
    arg.endStructure();
    return true;
}

// A dictionary that Qt has not unpacked arrives as a QDBusArgument and must be streamed out; one
// already converted is taken as it is. Other types give an empty map, so callers see missing keys
// rather than an error.
QVariantMap MapOf(const QVariant& value)
{
    QVariantMap map;
    if (value.metaType() == QMetaType::fromType<QDBusArgument>())
        value.value<QDBusArgument>() >> map;
    else
        map = value.toMap();
    return map;
}

// The streams of Start's results, a(ua{sv}); false when they have another shape.
bool StreamsOf(const QVariant& value, QList<ScreenCastPortal::Stream>& lstStreams)
{
    if (value.metaType() != QMetaType::fromType<QDBusArgument>())
        return false;
    const QDBusArgument arg = value.value<QDBusArgument>();
    if (arg.currentSignature() != QLatin1String("a(ua{sv})"))
        return false;
    arg.beginArray();
    while (!arg.atEnd()) {
        // Fresh objects for each element, so that nothing carries over from the stream before.
        ScreenCastPortal::Stream stream;
        QVariantMap properties;
        arg.beginStructure();
        arg >> stream.nNodeId >> properties;
        arg.endStructure();
        // Both pairs are needed for a rectangle: position (1920, 0) with size (2560, 1440) gives
        // QRect(1920, 0, 2560, 1440). If either is absent or of another type, rcLogical keeps its
        // default and the stream is still listed.
        int nX = 0, nY = 0, nWidth = 0, nHeight = 0;
        if (PairOf(properties.value(QStringLiteral("position")), nX, nY)
            && PairOf(properties.value(QStringLiteral("size")), nWidth, nHeight))
            stream.rcLogical = QRect(nX, nY, nWidth, nHeight);
        lstStreams << stream;
    }
    arg.endArray();
    return true;
}

} // namespace

ScreenCastPortal::ScreenCastPortal(const QDBusConnection& bus, QObject* parent)
    : QObject(parent)
    , connBus(bus)
{
    // One timer serves all the steps, since a new request is made only after the answer to the
    // previous one.
    timerAnswer.setSingleShot(true);
    connect(&timerAnswer, &QTimer::timeout, this, &ScreenCastPortal::onAnswerTimeout);
}

// Close emits no signal, so destruction ends the session and closes a descriptor nobody took
// without calling back into receivers.
ScreenCastPortal::~ScreenCastPortal() { Close(); }

bool ScreenCastPortal::Offered(const QDBusConnection& bus)
{
    if (!bus.isConnected())
        return false;
    QDBusMessage msg = QDBusMessage::createMethodCall(
        kService, kPath, kPropertiesInterface, QStringLiteral("Get"));
    msg << QString(kInterface) << QStringLiteral("version");
    // The version number itself is not looked at: a normal reply is enough, and an error or a
    // timeout counts as not offered.
    return bus.call(msg, QDBus::Block, kProbeTimeoutMs).type() == QDBusMessage::ReplyMessage;
}

void ScreenCastPortal::SetTimeouts(const Timeouts& newTimeouts) { timeouts = newTimeouts; }

void ScreenCastPortal::Open(bool bEmbed, const QString& strToken)
{
    // Whatever an earlier Open left running is ended first, without a signal; its late replies
    // then carry an old generation.
    Close();
    bEmbedCursor = bEmbed;
    bCursorEmbedded = false;
    strRestoreToken = strToken;
    nVersion = 0;
    nCursorModes = 0;
    nStep = Probing;
    if (!connBus.isConnected()) {
        // The failure is reported from the event loop, so failed is never emitted while the caller
        // is still inside Open. The generation check drops it when Close or another Open came in
        // between.
        const quint64 nGen = nGeneration;
        QTimer::singleShot(0, this, [this, nGen] {
            if (nGen == nGeneration)
                Fail(NoPortal, QStringLiteral("no session bus"));
        });
        return;
    }
    Probe();
}

void ScreenCastPortal::Probe()
{
    Call(kPropertiesInterface, QStringLiteral("GetAll"), { QString(kInterface) },
        [this](const QDBusMessage& reply) {
            const QVariantMap properties = MapOf(reply.arguments().value(0));
            // This also catches a reply that is not a dictionary, since MapOf then gives an empty
            // map.
            if (!properties.contains(QStringLiteral("version"))) {
                Fail(NoPortal, QStringLiteral("the portal has no ScreenCast interface"));
                return;
            }
            nVersion = properties.value(QStringLiteral("version")).toUInt();
            nCursorModes = properties.value(QStringLiteral("AvailableCursorModes")).toUInt();
            const QVariant varTypes = properties.value(QStringLiteral("AvailableSourceTypes"));
            // Only a stated lack of monitors fails: a value of 2 has no monitor bit and stops
            // here, 3 passes, and a portal without this property is given the benefit of the
            // doubt.
            if (varTypes.isValid() && (varTypes.toUInt() & kSourceMonitor) == 0) {
                Fail(Failed, QStringLiteral("the portal offers no monitors to record"));
                return;
            }
            CreateSession();
        });
}

void ScreenCastPortal::CreateSession()
{
    nStep = Creating;
    // Two separate tokens, because the request and the session each become an object with a path
    // of its own.
    const QString strToken = NewToken();
    const QString strSessionToken = NewToken();
    // Known before the answer, so that a Close while it is pending still ends the session.
    strPredictedSession = ObjectPath(QStringLiteral("session"), strSessionToken);
    const QVariantMap options = { { QStringLiteral("handle_token"), strToken },
        { QStringLiteral("session_handle_token"), strSessionToken } };
    Request(QStringLiteral("CreateSession"), { options }, strToken, timeouts.nAnswerMs);
}

void ScreenCastPortal::SelectSources()
{
    nStep = Selecting;
    const QString strToken = NewToken();
    QVariantMap options = { { QStringLiteral("handle_token"), strToken },
        { QStringLiteral("types"), kSourceMonitor }, { QStringLiteral("multiple"), true } };
    const uint nCursorMode = CursorModeFor(bEmbedCursor, nCursorModes);
    if (nCursorMode != 0)
        options.insert(QStringLiteral("cursor_mode"), nCursorMode);
    // Records the mode asked for, not the wish in bEmbedCursor: when embedding was wanted but only
    // hidden is offered, this is false.
    bCursorEmbedded = nCursorMode == kCursorEmbedded;
    // The token from an earlier session lets the portal restore that choice of monitors. Portals
    // below this version get neither option, and Start then simply yields an empty new token.
    if (nVersion >= kPersistVersion) {
        options.insert(QStringLiteral("persist_mode"), kPersistUntilRevoked);
        if (!strRestoreToken.isEmpty())
            options.insert(QStringLiteral("restore_token"), strRestoreToken);
    }
    Request(QStringLiteral("SelectSources"),
        { QVariant::fromValue(QDBusObjectPath(strSession)), options }, strToken,
        timeouts.nAnswerMs);
}

// This step has its own, separately set time limit because the desktop may be showing the user a
// dialog while it is pending.
void ScreenCastPortal::StartSession()
{
    nStep = Starting;
    const QString strToken = NewToken();
    const QVariantMap options = { { QStringLiteral("handle_token"), strToken } };
    Request(QStringLiteral("Start"),
        { QVariant::fromValue(QDBusObjectPath(strSession)), QString(), options }, strToken,
        timeouts.nStartAnswerMs);
}

void ScreenCastPortal::OpenRemote()
{
    nStep = OpeningRemote;
    if (!(connBus.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing)) {
        Fail(Failed, QStringLiteral("the session bus cannot pass file descriptors"));
        return;
    }
    // A direct Call rather than a Request: the descriptor comes in the reply itself and no
    // Response signal follows.
    Call(kInterface, QStringLiteral("OpenPipeWireRemote"),
        { QVariant::fromValue(QDBusObjectPath(strSession)), QVariantMap() },
        [this](const QDBusMessage& reply) {
            const QVariant varFd = reply.arguments().value(0);
            const QDBusUnixFileDescriptor fd = varFd.value<QDBusUnixFileDescriptor>();
            if (reply.signature() != QLatin1String("h") || !fd.isValid()) {
                Fail(Failed, QStringLiteral("OpenPipeWireRemote gave no file descriptor"));
                return;
            }
            // The message's copy goes with it.
            nPipeWireFd = fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 3);
            // errno has to be read before Fail runs, as the calls made in Close could overwrite
            // it; building the text as an argument ensures that.
            if (nPipeWireFd < 0) {
                Fail(Failed, QStringLiteral("OpenPipeWireRemote: %1").arg(qt_error_string(errno)));
                return;
            }
            // Set before the signal, so that the receiver sees a running session and can call
            // TakePipeWireFd at once. From here on, a session closed by the desktop is reported
            // through ended instead of failed.
            nStep = Running;
            emit started(lstStreams, strNewToken);
        });
}

// Sends one asynchronous method call and runs fnReply only for a successful reply of the current
// attempt. Error replies, including the bus timeout after nReplyMs, go to Fail here, so fnReply
// need only check the content.
void ScreenCastPortal::Call(const QString& strInterface, const QString& strMethod,
    const QList<QVariant>& lstArguments, const std::function<void(const QDBusMessage&)>& fnReply)
{
    QDBusMessage msg = QDBusMessage::createMethodCall(kService, kPath, strInterface, strMethod);
    msg.setArguments(lstArguments);
    auto* pWatcher = new QDBusPendingCallWatcher(connBus.asyncCall(msg, timeouts.nReplyMs), this);
    // Both values are taken when the call is sent, since the members may have changed by the time
    // the reply comes.
    const quint64 nGen = nGeneration;
    const bool bProbe = nStep == Probing;
    connect(pWatcher, &QDBusPendingCallWatcher::finished, this,
        [this, pWatcher, nGen, bProbe, strMethod, fnReply] {
            // Stands before the generation check so that the watcher is also freed when its reply
            // is ignored.
            pWatcher->deleteLater();
            if (nGen != nGeneration)
                return;
            const QDBusMessage reply = pWatcher->reply();
            if (reply.type() == QDBusMessage::ReplyMessage) {
                fnReply(reply);
                return;
            }
            const QDBusError error = pWatcher->error();
            Fail(IsMissing(error, bProbe) ? NoPortal : Failed,
                QStringLiteral("%1: %2 (%3)").arg(strMethod, error.message(), error.name()));
        });
}

void ScreenCastPortal::Request(
    const QString& strMethod, const QList<QVariant>& lstArguments, const QString& strToken, int nMs)
{
    // Subscribed before the call: a quick portal answers before its reply has been read.
    const QString strPredicted = ObjectPath(QStringLiteral("request"), strToken);
    WatchRequest(strPredicted);
    // Kept in a member because the timer starts only once the reply is in, and the timeout message
    // needs the same number. The wait for the reply itself is limited separately by Call.
    nAnswerMs = nMs;
    Call(kInterface, strMethod, lstArguments,
        [this, strMethod, strPredicted](const QDBusMessage& reply) {
            if (reply.signature() != QLatin1String("o")) {
                Fail(Failed, QStringLiteral("%1 returned no request object").arg(strMethod));
                return;
            }
            // Answered already, before its reply was read: the session has moved on.
            if (!lstRequests.contains(strPredicted))
                return;
            // Older portals name the request otherwise; the reply says how.
            WatchRequest(reply.arguments().at(0).value<QDBusObjectPath>().path());
            timerAnswer.start(nAnswerMs);
        });
}

void ScreenCastPortal::WatchRequest(const QString& strPath)
{
    // When the portal uses the predicted path, the second call from Request ends here and the
    // signal is not connected twice.
    if (lstRequests.contains(strPath))
        return;
    lstRequests << strPath;
    connBus.connect(kService, strPath, kRequestInterface, QStringLiteral("Response"), this,
        SLOT(onResponse(QDBusMessage)));
}

void ScreenCastPortal::ForgetRequests()
{
    timerAnswer.stop();
    for (const QString& strPath : qAsConst(lstRequests))
        connBus.disconnect(kService, strPath, kRequestInterface, QStringLiteral("Response"), this,
            SLOT(onResponse(QDBusMessage)));
    lstRequests.clear();
}

void ScreenCastPortal::onResponse(const QDBusMessage& msg)
{
    // A Response already queued when its request was forgotten can still be delivered; its path is
    // no longer listed, so it cannot advance the wrong step.
    if (!lstRequests.contains(msg.path()))
        return;
    // Must come before the next step is started: that step adds its own request path and
    // subscription, which forgetting afterwards would remove. It also stops the timer for the
    // answer just received.
    ForgetRequests();
    if (msg.signature() != QLatin1String("ua{sv}")) {
        Fail(Failed, QStringLiteral("%1: a malformed Response").arg(StepName()));
        return;
    }
    const uint nResponse = msg.arguments().at(0).toUInt();
    // Codes 1 and 2 are told apart from other nonzero codes so that a refusal reaches the receiver
    // as Refused and not as a technical failure. Only 0 carries results worth reading.
    if (nResponse == 1 || nResponse == 2) {
        Fail(Refused,
            QStringLiteral("%1: %2").arg(StepName(),
                nResponse == 1 ? QStringLiteral("cancelled by the user")
                               : QStringLiteral("ended by the desktop")));
        return;
    }
    if (nResponse != 0) {
        Fail(Failed, QStringLiteral("%1: response %2").arg(StepName()).arg(nResponse));
        return;
    }
    const QVariantMap results = MapOf(msg.arguments().at(1));
    // Only these three steps use Request; probing and opening the remote are finished by their
    // direct replies.
    switch (nStep) {
    case Creating:
        strSession = PathOf(results.value(QStringLiteral("session_handle")));
        if (!strSession.startsWith(QLatin1Char('/'))) {
            // Cleared before Fail, because Close would otherwise send its call to the malformed
            // path. With it empty, Close falls back to the predicted session path and still ends
            // the session.
            strSession.clear();
            Fail(Failed, QStringLiteral("CreateSession gave no session handle"));
            return;
        }
        // Subscribed before the next step, so that a session the desktop closes during selection
        // or start is noticed as well.
        connBus.connect(kService, strSession, kSessionInterface, QStringLiteral("Closed"), this,
            SLOT(onSessionClosed(QDBusMessage)));
        SelectSources();
        break;
    case Selecting:
        StartSession();
        break;
    case Starting:
        ReadStart(results);
        break;
    default:
        break;
    }
}

void ScreenCastPortal::ReadStart(const QVariantMap& results)
{
    // StreamsOf appends, so the list has to be empty beforehand.
    lstStreams.clear();
    if (!StreamsOf(results.value(QStringLiteral("streams")), lstStreams)) {
        Fail(Failed, QStringLiteral("Start: malformed streams"));
        return;
    }
    if (lstStreams.isEmpty()) {
        Fail(Failed, QStringLiteral("Start: the portal gave no stream"));
        return;
    }
    strNewToken = results.value(QStringLiteral("restore_token")).toString();
    OpenRemote();
}

void ScreenCastPortal::onSessionClosed(const QDBusMessage& msg)
{
    // Ignores a signal from an earlier session that was still queued when this one began.
    if (strSession.isEmpty() || msg.path() != strSession)
        return;
    // Closed by the desktop: nothing to close on our side any more.
    connBus.disconnect(kService, strSession, kSessionInterface, QStringLiteral("Closed"), this,
        SLOT(onSessionClosed(QDBusMessage)));
    // With both paths empty, the Close that follows sends no call to a session that is already
    // gone.
    strSession.clear();
    strPredictedSession.clear();
    if (nStep == Running) {
        Close();
        emit ended();
    } else {
        Fail(Failed, QStringLiteral("%1: the desktop closed the session").arg(StepName()));
    }
}

// Runs only while a Response is outstanding, since ForgetRequests stops the timer. An nAnswerMs of
// 2500 reads as "2.5 s" in the message.
void ScreenCastPortal::onAnswerTimeout()
{
    Fail(Failed,
        QStringLiteral("%1: no answer within %2 s").arg(StepName()).arg(nAnswerMs / 1000.0));
}

// Close comes first so that a receiver may call Open again straight from its slot. Callers return
// right after Fail, as the session state they were working on has been reset. They build strDetail
// beforehand, while StepName still knows the step.
void ScreenCastPortal::Fail(Failure nFailure, const QString& strDetail)
{
    Close();
    emit failed(nFailure, strDetail);
}

// Brings the object back to idle from whatever step it is in and may be called repeatedly. It
// waits for no reply and emits nothing; Fail and onSessionClosed add their own signal afterwards.
void ScreenCastPortal::Close()
{
    // Cancels pending work in one stroke: replies and the delayed failure from Open compare their
    // stored number with this one and do nothing when it differs.
    ++nGeneration;
    // Ends the desktop's dialog too, when one is open for this request.
    for (const QString& strPath : qAsConst(lstRequests))
        connBus.send(QDBusMessage::createMethodCall(
            kService, strPath, kRequestInterface, QStringLiteral("Close")));
    // Only after the loop above, which needs the paths that this clears.
    ForgetRequests();
    if (!strSession.isEmpty())
        connBus.disconnect(kService, strSession, kSessionInterface, QStringLiteral("Closed"), this,
            SLOT(onSessionClosed(QDBusMessage)));
    // Before CreateSession is answered only the predicted path is known; once the portal has named
    // the session, its own handle takes precedence.
    const QString strEnd = strSession.isEmpty() ? strPredictedSession : strSession;
    if (!strEnd.isEmpty())
        connBus.send(QDBusMessage::createMethodCall(
            kService, strEnd, kSessionInterface, QStringLiteral("Close")));
    strSession.clear();
    strPredictedSession.clear();
    if (nPipeWireFd >= 0)
        ::close(nPipeWireFd);
    // Keeps a second Close from closing the same number again, which could by then belong to
    // another open file.
    nPipeWireFd = -1;
    lstStreams.clear();
    strNewToken.clear();
    nStep = Idle;
}

// Hands the descriptor over to the caller, who must close it; Close no longer touches it. Gives -1
// when there is none or it was taken before.
int ScreenCastPortal::TakePipeWireFd()
{
    const int nFd = nPipeWireFd;
    nPipeWireFd = -1;
    return nFd;
}

// Meaningful once SelectSources has run. Close leaves the value alone, so it can still be read
// after the session ended, until the next Open resets it.
bool ScreenCastPortal::CursorEmbedded() const { return bCursorEmbedded; }

// The counter keeps this object's tokens distinct, and the random part, 0 to 999999, makes a clash
// with another user of the same bus connection unlikely.
QString ScreenCastPortal::NewToken()
{
    return QStringLiteral("tavrel%1_%2")
        .arg(++nTokens)
        .arg(QRandomGenerator::global()->bounded(1000000));
}

QString ScreenCastPortal::ObjectPath(const QString& strKind, const QString& strToken) const
{
    // The unique name without its ':', dots as underscores, as the portal documents it.
    QString strSender = connBus.baseService().mid(1);
    // For the unique name ":1.42" and the token "tavrel3_512", a request path ends in
    // "/request/1_42/tavrel3_512". Dots must go because D-Bus object paths allow only letters,
    // digits and underscores between slashes.
    strSender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("%1/%2/%3/%4").arg(kPath, strKind, strSender, strToken);
}

// Names the current step for error texts, using the portal's method name where there is one. It
// has to be called before Close, after which it would just say "session".
QString ScreenCastPortal::StepName() const
{
    switch (nStep) {
    case Probing:
        return QStringLiteral("probe");
    case Creating:
        return QStringLiteral("CreateSession");
    case Selecting:
        return QStringLiteral("SelectSources");
    case Starting:
        return QStringLiteral("Start");
    case OpeningRemote:
        return QStringLiteral("OpenPipeWireRemote");
    default:
        return QStringLiteral("session");
    }
}
