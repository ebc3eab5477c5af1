#pragma once

#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// One press of a mouse button: where the pointer was when it arrived (screen device pixels),
// which button (1 left, 2 middle, 3 right) and when, on the overlay's clock.
struct CxClick {
    QPoint ptPosition;
    int nButton = 1;
    qint64 nAtMs = 0;
};

// Draws a ring into grabbed frames wherever a mouse button was pressed during the last
// kShowMs, so a recording shows what was clicked. The presses are read from the X server's
// XInput 2 raw events, which report every press on the screen whichever window gets it, on a
// connection of the overlay's own, read by a thread of its own: the position is asked for the
// moment a press arrives, not at the next grab, which at a low rate may be a second later. The
// presses are kept under a lock between that thread and the one that grabs.
class ClickOverlay {
    Q_DECLARE_TR_FUNCTIONS(ClickOverlay)

public:
    // How long a press shows in the frames, fading as it ages.
    static constexpr qint64 kShowMs = 500;
    // The ring's outer radius and the width of its line, in device pixels.
    static constexpr int kRadius = 16;
    static constexpr int kLineWidth = 4;

    // Milliseconds of a steady clock; tests put their own in.
    using Clock = std::function<qint64()>;

    // Nothing is read from the server until Listen.
    explicit ClickOverlay(Clock fnNowMs = {});
    ~ClickOverlay();
    ClickOverlay(const ClickOverlay&) = delete;
    ClickOverlay& operator=(const ClickOverlay&) = delete;

    // Starts reading presses (if not already) and forgets those kept so far, so a capture shows
    // only its own. Returns false when this display offers no raw events; nothing is read then.
    bool Listen();
    // Stops reading presses and forgets them; the connection and its thread are gone on return.
    void Stop();

    // Keeps a press of nButton at ptPosition (device pixels), stamped with the clock's time now.
    // Called by the reading thread; presses of the wheel (buttons 4 and up) are not kept.
    void AddClick(const QPoint& ptPosition, int nButton);

    // Draws the ring of every press younger than kShowMs into img, the frame grabbed at rcGlobal
    // (global screen coordinates; img may be larger on a high-density screen). Rings outside
    // the frame leave it as it is; one across its edge is clipped. Older presses are forgotten.
    void DrawInto(QImage& img, const QRect& rcGlobal);

    // Draws click's ring, nAgeMs old, into img, whose top-left pixel shows the screen's device
    // pixel ptOrigin. A press kShowMs old or older (or from the future) draws nothing.
    static void DrawRing(QImage& img, const QPoint& ptOrigin, const CxClick& click, qint64 nAgeMs);

    // The ring's colour for nButton: one for the right button, another for the others.
    static QColor RingColour(int nButton);

    // Why clicks cannot be shown on this desktop, as a text for the user; empty when they can.
    static QString WhyUnavailable();
    // The same decision from its inputs: Qt's platform plugin, the value of XDG_SESSION_TYPE and
    // whether the X server offers XInput 2 raw events.
    static QString WhyUnavailable(
        const QString& strPlatformName, const QString& strSessionType, bool bRawEventsOffered);

    // True when the X server behind Qt's connection offers XInput 2 raw events; false
    // elsewhere, also in a build without the extension's headers.
    static bool RawEventsOffered();

private:
    struct Reader;

    Clock fnNow;
    std::mutex mtxClicks;
    std::vector<CxClick> lstClicks;
    std::unique_ptr<Reader> pReader;
};
