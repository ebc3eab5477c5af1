#pragma once

#include <QCoreApplication>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>

#include <memory>

// The mouse pointer as the X server shows it: its image (premultiplied ARGB, device pixels), the
// hot spot inside that image and the pointer's position on the screen.
struct CxPointerImage {
    QImage img;
    QPoint ptHotSpot;
    QPoint ptPosition;

    // Where the image lies on the screen: the hot spot sits on the pointer's position.
    QRect Box() const { return QRect(ptPosition - ptHotSpot, img.size()); }
};

// Draws the mouse pointer into grabbed frames. Screen grabs leave the pointer out, so the
// capture loop asks the X server for the pointer's current image (the XFixes extension, over
// Qt's own connection) and blends it into each frame. The request is sent before the grab and
// its answer taken after it: both travel to the server and back together, so the pointer costs
// the loop no round trip of its own. One object per thread that grabs, created, used and
// destroyed in that thread.
class CursorOverlay {
    Q_DECLARE_TR_FUNCTIONS(CursorOverlay)

public:
    CursorOverlay();
    ~CursorOverlay();
    CursorOverlay(const CursorOverlay&) = delete;
    CursorOverlay& operator=(const CursorOverlay&) = delete;

    // True when the pointer's image can be read on this display.
    bool Usable() const;

    // Asks the server for the pointer's image; the answer is taken by the next DrawInto or
    // Fetch. A second request before that replaces the first.
    void Request();

    // Draws the pointer into img, the frame grabbed at rcGlobal (global screen coordinates; img
    // may be larger on a high-density screen). Takes the answer to Request, or asks now when
    // none is pending. A pointer wholly outside the frame leaves it as it is; one across its edge
    // is clipped. Returns false when the server gave no image (the frame is then unchanged).
    bool DrawInto(QImage& img, const QRect& rcGlobal);

    // The pointer as the server shows it now (or as it answered a pending Request); a null image
    // when it cannot be read.
    CxPointerImage Fetch();

    // Blends pointer into img, whose top-left pixel shows the screen's device pixel ptOrigin. Only
    // the part of the pointer's box inside img changes; img must be 32-bit RGB.
    static void Blend(QImage& img, const QPoint& ptOrigin, const CxPointerImage& pointer);

    // Why the pointer cannot be recorded on this desktop, as a text for the user; empty when it
    // can. Asks Qt's platform, the environment and, on X11, the server; in a Wayland session,
    // where the screen cast's compositor draws the pointer, the session bus for its portal.
    static QString WhyUnavailable();
    // The same decision from its inputs: Qt's platform plugin, whether the session is Wayland,
    // whether the X server offers the pointer's image and whether the desktop offers the
    // screen-cast portal.
    static QString WhyUnavailable(const QString& strPlatformName, bool bWaylandSession,
        bool bPointerImageOffered, bool bScreenCastOffered);

    // True when the X server behind Qt's connection offers the pointer's image (XFixes 1 or
    // later); false elsewhere, also in a build without the extension's headers.
    static bool PointerImageOffered();

private:
    struct Connection;
    std::unique_ptr<Connection> pConnection;
};
