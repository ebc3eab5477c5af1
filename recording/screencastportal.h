#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include <functional>

class QDBusMessage;

// A screen-cast session of the desktop portal (org.freedesktop.portal.ScreenCast): the way a
// program in a Wayland session is given the screen's pixels, as PipeWire streams of the monitors
// the user allows. The user is asked once; the restore token the portal hands back lets later
// sessions start without asking again. The session's steps are virtual so that a test can put a
// stand-in in the portal's place.
class ScreenCastPortal : public QObject {
    Q_OBJECT
public:
    // One monitor's stream: its PipeWire node, and where the monitor lies in the compositor's
    // logical layout (a null rectangle when the portal does not say).
    struct Stream {
        quint32 nNodeId = 0;
        QRect rcLogical;
    };

    enum Failure {
        NoPortal, // no portal service on the session bus, or it has no ScreenCast interface
        Refused, // the user refused or cancelled the request
        Failed, // any other error on the way; the detail says which
    };
    Q_ENUM(Failure)

    // How long one step may take before the session fails: the reply to each call, and the
    // Response that answers it. Start's Response waits for a person at the desktop's dialog.
    struct Timeouts {
        int nReplyMs = 25000;
        int nAnswerMs = 60000;
        int nStartAnswerMs = 10 * 60000;
    };

    explicit ScreenCastPortal(const QDBusConnection& bus, QObject* parent = nullptr);
    // Closes the session, which ends its streams.
    ~ScreenCastPortal() override;

    // True when the bus offers the portal's ScreenCast interface. Blocks for at most a few
    // seconds when the service does not answer.
    static bool Offered(const QDBusConnection& bus);

    // For the sessions opened after this call.
    void SetTimeouts(const Timeouts& timeouts);

    // Opens a session for monitors: CreateSession, SelectSources (the cursor embedded in the
    // pixels when bEmbedCursor, else hidden; persist_mode 2, with strRestoreToken when it is not
    // empty, on interfaces from version 4, which know them), Start and OpenPipeWireRemote, each
    // answered through its Request. Ends with exactly one of started() and failed(), never
    // inside this call. A session already open is closed first, silently.
    virtual void Open(bool bEmbedCursor, const QString& strRestoreToken);

    // Ends the session (also a half-opened one, whose pending answer then reports nothing).
    virtual void Close();

    // The PipeWire remote of the started session; the caller owns the descriptor and closes it.
    // -1 before started() or once taken.
    virtual int TakePipeWireFd();

    // Whether the started session's pixels carry the pointer. A portal that offers no embedded
    // cursor gets the pointer hidden even when it was asked for; one that offers only the
    // embedded cursor shows it even when it was not.
    virtual bool CursorEmbedded() const;

signals:
    // The session runs: its streams, and the token to store for the next session (empty when the
    // portal gave none).
    void started(const QList<ScreenCastPortal::Stream>& lstStreams, const QString& strRestoreToken);
    void failed(ScreenCastPortal::Failure nFailure, const QString& strDetail);
    // The desktop ended the started session (the user stopped sharing); its streams are gone.
    void ended();

private slots:
    void onResponse(const QDBusMessage& msg);
    void onSessionClosed(const QDBusMessage& msg);
    void onAnswerTimeout();

private:
    enum Step { Idle, Probing, Creating, Selecting, Starting, OpeningRemote, Running };

    void Probe();
    void CreateSession();
    void SelectSources();
    void StartSession();
    void OpenRemote();
    void ReadStart(const QVariantMap& results);

    // Sends strMethod on the ScreenCast interface (or another of the service's interfaces) and
    // hands a successful reply to fnReply; an error fails the session. Replies that arrive after
    // the session has been closed or reopened are dropped.
    void Call(const QString& strInterface, const QString& strMethod,
        const QList<QVariant>& lstArguments,
        const std::function<void(const QDBusMessage&)>& fnReply);
    // A call answered through a Request object: subscribes to its Response first, then calls.
    void Request(const QString& strMethod, const QList<QVariant>& lstArguments,
        const QString& strToken, int nAnswerMs);
    void WatchRequest(const QString& strPath);
    void ForgetRequests();
    void Fail(Failure nFailure, const QString& strDetail);
    QString NewToken();
    QString ObjectPath(const QString& strKind, const QString& strToken) const;
    QString StepName() const;

    QDBusConnection connBus;
    Timeouts timeouts;
    Step nStep = Idle;
    // Counts Open and Close calls: a reply carries the count of its session.
    quint64 nGeneration = 0;
    bool bEmbedCursor = false;
    bool bCursorEmbedded = false;
    QString strRestoreToken;
    uint nCursorModes = 0;
    uint nVersion = 0;
    QString strPredictedSession;
    QString strSession;
    QStringList lstRequests; // the pending request's object paths (predicted, and as returned)
    int nAnswerMs = 0;
    QTimer timerAnswer;
    QList<Stream> lstStreams;
    QString strNewToken;
    int nPipeWireFd = -1;
    int nTokens = 0;
};
