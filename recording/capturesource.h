#pragma once

#include <QImage>
#include <QRect>

// Where the capture loop reads the screen from: the X server, or a compositor's screen-cast
// stream in a Wayland session. The loop picks one source for each recording and only ever asks
// it for the next frame.
class CxCaptureSource {
public:
    virtual ~CxCaptureSource() = default;

    // The pixels of rcGlobal (global screen coordinates, logical pixels) as an opaque 32-bit
    // image owned by the caller; a null image when the screen cannot be read now.
    virtual QImage Grab(const QRect& rcGlobal) = 0;
};
