#include "recording/pipewirecapture.h"

#include <unistd.h>

// Not written yet: no stream ever connects.
struct PipeWireCapture::Impl { };

PipeWireCapture::PipeWireCapture()
    : pImpl(std::make_unique<Impl>())
{
}

PipeWireCapture::~PipeWireCapture() = default;

bool PipeWireCapture::Connect(
    int nFd, const QList<Monitor>& /*lstMonitors*/, int /*nTimeoutMs*/, QString* pError)
{
    if (nFd >= 0)
        ::close(nFd);
    if (pError)
        *pError = QStringLiteral("not available");
    return false;
}

QImage PipeWireCapture::Grab(const QRect& /*rcGlobal*/) { return QImage(); }

bool PipeWireCapture::SpansMonitors(const QRect& /*rcGlobal*/) const { return false; }

qint64 PipeWireCapture::FramesReceived() const { return 0; }

QSize PipeWireCapture::StreamSize(int /*nMonitor*/) const { return QSize(); }
