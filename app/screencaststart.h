#pragma once

#include "recording/capturesource.h"
#include "recording/screencastportal.h"

#include <QList>
#include <QObject>
#include <QRect>
#include <QString>

#include <functional>
#include <memory>

class QThread;

// What Start does in a Wayland session before the first frame: asks the desktop's screen-cast
// portal for the screen, connects to the stream it hands out and keeps the capture source until
// the capture takes it. One object per recording; deleting it ends the portal session, and with
// it the stream, so it lives until the capture has ended.
class ScreenCastStart : public QObject {
    Q_OBJECT
public:
    // Makes the portal session, a child of pParent.
    using NewPortal = std::function<ScreenCastPortal*(QObject* pParent)>;
    // Builds the capture source on the PipeWire remote nFd (taken over: closed whatever happens)
    // for the session's streams, and sets *pSpans when rcGlobal lies on more than one monitor.
    // Null, with the reason in *pError, when it cannot. Runs in a thread of its own: it may wait
    // for the streams' first frames.
    using ConnectStream = std::function<std::unique_ptr<CxCaptureSource>(int nFd,
        const QList<ScreenCastPortal::Stream>& lstStreams, const QRect& rcGlobal, bool* pSpans,
        QString* pError)>;

    // The portal on the session bus, and its streams received through PipeWire.
    static NewPortal DesktopPortal();
    static ConnectStream PipeWireStreams();

    ScreenCastStart(NewPortal fnNewPortal, ConnectStream fnConnect, QObject* pParent = nullptr);
    // Waits for a connection under way (it has a time limit of its own), then closes the session.
    ~ScreenCastStart() override;

    // Asks for the screen for a recording of rcGlobal (global coordinates, logical pixels), the
    // pointer drawn into the pixels by the compositor when bEmbedCursor, restoring the session
    // that strRestoreToken names (empty: the user is asked). Ends with ready() or failed(), never
    // inside this call. Only once per object.
    void Open(const QRect& rcGlobal, bool bEmbedCursor, const QString& strRestoreToken);

    // After ready(): the source for the capture, once; the caller owns it. Null otherwise.
    std::unique_ptr<CxCaptureSource> TakeSource();

    // The text for the user when the screen cast could not start.
    static QString FailureText(ScreenCastPortal::Failure nFailure, const QString& strDetail);

signals:
    // The portal started the session and gave the token for the next one (empty: none). Comes
    // before ready() or failed().
    void tokenReceived(const QString& strRestoreToken);
    // The source can be taken; bSpansMonitors: the rectangle lies on more than one monitor.
    void ready(bool bSpansMonitors);
    void failed(ScreenCastPortal::Failure nFailure, const QString& strDetail);
    // The desktop stopped sharing the screen (the user ended it there): no new frames come.
    void ended();

private:
    void PortalStarted(
        const QList<ScreenCastPortal::Stream>& lstStreams, const QString& strRestoreToken);
    void Connected();

    NewPortal fnNewPortal;
    ConnectStream fnConnect;
    ScreenCastPortal* pPortal = nullptr;
    QRect rcCapture;
    // The connection under way. What it fills in below is read only once it has finished.
    QThread* pConnecting = nullptr;
    std::unique_ptr<CxCaptureSource> pSource;
    bool bSpans = false;
    QString strError;
};
