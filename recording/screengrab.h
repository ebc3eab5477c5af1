#pragma once

#include <QImage>
#include <QRect>

#include <memory>

#include "recording/capturesource.h"

// Reads rectangles of the primary screen for the capture loop. On an X server that offers
// shared-memory image transfer the server writes the pixels straight into a segment shared with
// this process (one copy fewer than an ordinary reply, and no temporary pixmap on the server);
// everywhere else, and for rectangles that leave the screen, Qt's own screen grab is used.
// One object per thread that grabs; it is created, used and destroyed in that thread.
class ScreenGrab : public CxCaptureSource {
public:
    enum Method {
        Automatic, // shared memory where the server offers it, else Qt's grab
        QtGrab, // always Qt's grab (for comparison in the benchmark)
    };

    explicit ScreenGrab(Method method = Automatic);
    ~ScreenGrab() override;
    ScreenGrab(const ScreenGrab&) = delete;
    ScreenGrab& operator=(const ScreenGrab&) = delete;

    // The pixels of rcGlobal (global screen coordinates) as an opaque 32-bit image owned by the
    // caller, at the pixel size the screen delivers; a null image when the screen cannot be read.
    QImage Grab(const QRect& rcGlobal) override;

    // True while grabs go through shared memory; false once it failed or when it is not offered.
    bool UsesSharedMemory() const;

private:
    struct SharedMemory;
    QImage GrabWithQt(const QRect& rcGlobal);

    std::unique_ptr<SharedMemory> pShm;
};
