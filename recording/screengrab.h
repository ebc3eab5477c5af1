#pragma once

#include <QImage>
#include <QRect>

#include <memory>

// Reads rectangles of the primary screen for the capture loop. On an X server that offers
// shared-memory image transfer the server writes the pixels straight into a segment shared with
// this process (one copy fewer than an ordinary reply, and no temporary pixmap on the server);
// everywhere else, and for rectangles that leave the screen, Qt's own screen grab is used.
// One object per thread that grabs; it is created, used and destroyed in that thread.
class ScreenGrab {
public:
    enum Method {
        Automatic, // shared memory where the server offers it, else Qt's grab
        QtGrab, // always Qt's grab (for comparison in the benchmark)
    };

    explicit ScreenGrab(Method method = Automatic);
    ~ScreenGrab();
    ScreenGrab(const ScreenGrab&) = delete;
    ScreenGrab& operator=(const ScreenGrab&) = delete;

    // The pixels of rcGlobal (global screen coordinates) as an opaque 32-bit image owned by the
    // caller, at the pixel size the screen delivers; a null image when the screen cannot be read.
    QImage Grab(const QRect& rcGlobal);

    // True while grabs go through shared memory; false once it failed or when it is not offered.
    bool UsesSharedMemory() const;

    // Whether the mouse pointer can be drawn into grabs: it needs an X server (not Wayland, not
    // an off-screen platform) that offers the XFixes extension's cursor image.
    enum PointerSupport { PointerAvailable, PointerNeedsX11, PointerNeedsXFixes };
    static PointerSupport PointerSupported();

    // Draws the pointer's current image, alpha-blended, into img, a grab whose top-left pixel is
    // at ptGlobal; the part outside img is clipped, and a pointer wholly outside leaves img as
    // it was. Returns false (img unchanged) when the pointer's image cannot be had.
    bool DrawPointer(QImage& img, const QPoint& ptGlobal);

private:
    struct SharedMemory;
    QImage GrabWithQt(const QRect& rcGlobal);

    std::unique_ptr<SharedMemory> pShm;
    // The last pointer image, kept while the server reports the same cursor serial.
    QImage imgPointer;
    unsigned nPointerSerial = 0;
};
