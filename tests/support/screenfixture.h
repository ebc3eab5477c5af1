#pragma once

#include <QImage>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QTimer>

#include <functional>

class QWidget;

// Helpers for GUI tests on a real X server: known pixels on the screen, grabs of the screen,
// and answering modal message boxes.

// A deterministic picture of the given size: four coloured quadrants crossed by a gradient, so
// a shifted, scaled or mirrored grab differs from it.
QImage MakeTestPattern(const QSize& size);

// Shows pattern in a frameless window of its own whose pixels are at rcGlobal's top-left, above
// other windows, and waits until the screen shows it. The caller deletes the window.
QWidget* ShowPatternOnScreen(const QImage& pattern, const QPoint& ptGlobal);

// The primary screen's pixels in rcGlobal, as 32-bit RGB.
QImage GrabScreen(const QRect& rcGlobal);

// Both images as 32-bit RGB, equal pixel for pixel.
bool SameRgb(const QImage& a, const QImage& b);

// Waits (from a timer, while the caller's code runs a modal loop) for a QMessageBox among the
// top-level widgets, stores its title and text, and closes it with its first button.
// Stops watching when it goes, so a catcher that saw nothing cannot answer a later test's box.
struct MessageBoxCatcher {
    MessageBoxCatcher() = default;
    ~MessageBoxCatcher();
    MessageBoxCatcher(const MessageBoxCatcher&) = delete;
    MessageBoxCatcher& operator=(const MessageBoxCatcher&) = delete;

    QString strTitle;
    QString strText;
    bool bSeen = false;
    // Starts watching; the next message box that appears is answered.
    void Arm();

private:
    QPointer<QTimer> pTimer;
};

// Runs fnInside from a timer as soon as a modal loop (a menu's or a dialog's exec) has started.
void RunWhenModal(std::function<void()> fnInside);
