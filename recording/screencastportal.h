#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QRect>
#include <QString>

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

    explicit ScreenCastPortal(const QDBusConnection& bus, QObject* parent = nullptr);
    // Closes the session, which ends its streams.
    ~ScreenCastPortal() override;

    // True when the bus offers the portal's ScreenCast interface.
    static bool Offered(const QDBusConnection& bus);

    // Opens a session for monitors: CreateSession, SelectSources (the cursor embedded in the
    // pixels when bEmbedCursor, else hidden; persist_mode 2 with strRestoreToken when it is not
    // empty), Start and OpenPipeWireRemote, each answered through its Request. Ends with exactly
    // one of started() and failed(), never inside this call.
    virtual void Open(bool bEmbedCursor, const QString& strRestoreToken);

    // Ends the session (also a half-opened one, whose pending answer then reports nothing).
    virtual void Close();

    // The PipeWire remote of the started session; the caller owns the descriptor and closes it.
    // -1 before started() or once taken.
    virtual int TakePipeWireFd();

signals:
    // The session runs: its streams, and the token to store for the next session (empty when the
    // portal gave none).
    void started(const QList<ScreenCastPortal::Stream>& lstStreams, const QString& strRestoreToken);
    void failed(ScreenCastPortal::Failure nFailure, const QString& strDetail);
};
