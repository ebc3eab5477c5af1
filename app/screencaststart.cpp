/*
 * Brings a screen cast up in steps linked by signals: Open starts the portal session,
 * PortalStarted takes the PipeWire descriptor and connects in a worker thread, and Connected, back
 * in this object's thread, reports the outcome. The worker leaves its results in pSource, bSpans
 * and strError, which are read only after the thread was waited for. The source stays here until
 * TakeSource moves it out.
 */
#include "app/screencaststart.h"

#include "recording/pipewirecapture.h"

#include <QDBusConnection>
#include <QThread>

#include <utility>

namespace {

// How long the first frame of every stream may take. A compositor sends one as soon as the
// stream runs; waiting longer only delays the message when it never comes.
const int kFirstFrameTimeoutMs = 5000;

// Blocks until Connect returns, which is why it runs in the worker thread and not in the event
// loop. *pSpans is written on success only.
std::unique_ptr<CxCaptureSource> ConnectPipeWire(int nFd,
    const QList<ScreenCastPortal::Stream>& lstStreams, const QRect& rcGlobal, bool* pSpans,
    QString* pError)
{
    QList<PipeWireCapture::Monitor> lstMonitors;
    for (const ScreenCastPortal::Stream& stream : lstStreams)
        lstMonitors.append({ stream.nNodeId, stream.rcLogical });
    auto pCapture = std::make_unique<PipeWireCapture>();
    if (!pCapture->Connect(nFd, lstMonitors, kFirstFrameTimeoutMs, pError))
        return nullptr;
    *pSpans = pCapture->SpansMonitors(rcGlobal);
    return pCapture;
}

} // namespace

ScreenCastStart::NewPortal ScreenCastStart::DesktopPortal()
{
    return [](QObject* pParent) {
        return new ScreenCastPortal(QDBusConnection::sessionBus(), pParent);
    };
}

ScreenCastStart::ConnectStream ScreenCastStart::PipeWireStreams() { return &ConnectPipeWire; }

ScreenCastStart::ScreenCastStart(
    NewPortal fnNewPortalIn, ConnectStream fnConnectIn, QObject* pParent)
    : QObject(pParent)
    , fnNewPortal(std::move(fnNewPortalIn))
    , fnConnect(std::move(fnConnectIn))
{
}

ScreenCastStart::~ScreenCastStart()
{
    // The worker writes into members of this object, so it has to end before they are destroyed.
    // The pointer is null again once Connected has run.
    if (pConnecting != nullptr) {
        pConnecting->wait();
        delete pConnecting;
    }
    // The source, if nobody took it, goes before the session its stream belongs to.
    pSource.reset();
    if (pPortal != nullptr)
        pPortal->Close();
}

void ScreenCastStart::Open(const QRect& rcGlobal, bool bEmbedCursor, const QString& strRestoreToken)
{
    rcCapture = rcGlobal;
    pPortal = fnNewPortal(this);
    connect(pPortal, &ScreenCastPortal::started, this, &ScreenCastStart::PortalStarted);
    connect(pPortal, &ScreenCastPortal::failed, this, &ScreenCastStart::failed);
    connect(pPortal, &ScreenCastPortal::ended, this, &ScreenCastStart::ended);
    pPortal->Open(bEmbedCursor, strRestoreToken);
}

void ScreenCastStart::PortalStarted(
    const QList<ScreenCastPortal::Stream>& lstStreams, const QString& strRestoreToken)
{
    // Sent before the steps that can still fail, so the token gets out even when the connection is
    // not made.
    emit tokenReceived(strRestoreToken);
    const int nFd = pPortal->TakePipeWireFd();
    if (nFd < 0) {
        emit failed(ScreenCastPortal::Failed, tr("屏幕录制门户没有给出PipeWire连接。"));
        return;
    }
    // The lambda fills in members that Connected reads only after wait(), which orders both.
    pConnecting = QThread::create([this, nFd, lstStreams] {
        pSource = fnConnect(nFd, lstStreams, rcCapture, &bSpans, &strError);
    });
    // The finished signal comes from the worker, so Connected is queued to this object's thread.
    // Connecting before start() means that even a very short run is not missed.
    connect(pConnecting, &QThread::finished, this, &ScreenCastStart::Connected);
    pConnecting->start();
}

void ScreenCastStart::Connected()
{
    // The finished signal is emitted shortly before the thread really ends, and a QThread must not
    // be deleted while it still runs.
    pConnecting->wait();
    delete pConnecting;
    pConnecting = nullptr;
    if (!pSource) {
        emit failed(ScreenCastPortal::Failed, strError);
        return;
    }
    emit ready(bSpans);
}

std::unique_ptr<CxCaptureSource> ScreenCastStart::TakeSource() { return std::move(pSource); }

QString ScreenCastStart::FailureText(ScreenCastPortal::Failure nFailure, const QString& strDetail)
{
    switch (nFailure) {
    case ScreenCastPortal::NoPortal:
        return tr("桌面没有提供屏幕录制门户（xdg-desktop-portal的ScreenCast接口），"
                  "在Wayland会话中无法录制屏幕。\n"
                  "请安装xdg-desktop-portal和与桌面相配的后端（GNOME、KDE或wlroots），"
                  "详见README。");
    case ScreenCastPortal::Refused:
        return tr("屏幕录制未获允许，没有开始录制。");
    case ScreenCastPortal::Failed:
        break;
    }
    return tr("无法开始屏幕录制：%1").arg(strDetail);
}
