#pragma once

#include "recording/capturesource.h"

#include <QList>
#include <QRect>
#include <QSize>
#include <QString>

#include <memory>

// The screen as a Wayland compositor hands it out: one PipeWire video stream per monitor, received
// in plain memory buffers (no GPU needed). Each stream keeps its newest frame; a compositor sends a
// frame only when the screen changes, so the newest frame is what the screen shows now and is
// reused for as long as nothing changes. Grab cuts the capture rectangle out of the monitor that
// holds the rectangle's centre, scaled from logical to stream pixels and back to the rectangle's
// logical size when the two differ (a monitor at twice the density streams twice the pixels).
class PipeWireCapture : public CxCaptureSource {
public:
    struct Monitor {
        quint32 nNodeId = 0;
        QRect rcLogical; // where the monitor lies in the logical layout; null: at 0,0, stream size
    };

    PipeWireCapture();
    ~PipeWireCapture() override;
    PipeWireCapture(const PipeWireCapture&) = delete;
    PipeWireCapture& operator=(const PipeWireCapture&) = delete;

    // Connects to the PipeWire remote nFd (taken over: closed by this object whatever happens)
    // and to every monitor's node, and waits up to nTimeoutMs for each stream's first frame.
    // False, with the reason in *pError, when a connection or a stream fails or no first frame
    // comes in time.
    bool Connect(int nFd, const QList<Monitor>& lstMonitors, int nTimeoutMs, QString* pError);

    QImage Grab(const QRect& rcGlobal) override;

    // True when rcGlobal lies on more than one monitor (Grab then takes the one holding its
    // centre).
    bool SpansMonitors(const QRect& rcGlobal) const;

    // Frames received so far on all streams, and the pixel size of a monitor's stream.
    qint64 FramesReceived() const;
    QSize StreamSize(int nMonitor) const;

private:
    struct Impl;
    std::unique_ptr<Impl> pImpl;
};
