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
//
// Frames arrive on PipeWire's own thread. Grab, SpansMonitors, FramesReceived and StreamSize may
// be called from any thread while the object lives; Connect and the destructor not at the same
// time as any of them.
class PipeWireCapture : public CxCaptureSource {
public:
    struct Monitor {
        quint32 nNodeId = 0;
        QRect rcLogical; // where the monitor lies in the logical layout; null: at 0,0, stream size
    };

    PipeWireCapture();
    // Stops the streams and closes the remote; from any thread but PipeWire's own.
    ~PipeWireCapture() override;
    PipeWireCapture(const PipeWireCapture&) = delete;
    PipeWireCapture& operator=(const PipeWireCapture&) = delete;

    // Connects to the PipeWire remote nFd (taken over: closed by this object whatever happens)
    // and to every monitor's node, and waits up to nTimeoutMs in all for each stream's first
    // frame. False, with the reason in *pError (a technical detail in English), when a connection
    // or a stream fails or no first frame comes in time; the object is then unconnected again.
    // Once connected, a further Connect fails.
    bool Connect(int nFd, const QList<Monitor>& lstMonitors, int nTimeoutMs, QString* pError);

    // The rectangle from the newest frame of the monitor holding its centre (else of the monitor
    // it covers most), at the rectangle's logical size as RGB32; what lies outside that monitor
    // is black. A null image before Connect succeeded or for an empty rectangle.
    QImage Grab(const QRect& rcGlobal) override;

    // True when rcGlobal lies on more than one monitor (Grab then takes the one holding its
    // centre).
    bool SpansMonitors(const QRect& rcGlobal) const;

    // Frames received so far on all streams (the damaged and empty buffers a stream may also
    // deliver are not counted), and the pixel size of a monitor's stream, in the order Connect
    // was given the monitors (an empty size before its format is known).
    qint64 FramesReceived() const;
    QSize StreamSize(int nMonitor) const;

private:
    struct Impl;
    std::unique_ptr<Impl> pImpl;
};
