#pragma once

#include "recording/cursoroverlay.h"

#include <QCursor>
#include <QImage>
#include <QPoint>
#include <QString>

// Helpers for tests of recordings that show the mouse pointer, on a real X server.

// A pointer of 20x24 pixels with its hot spot at (3, 2) and every kind of pixel: clear,
// see-through at several strengths, and opaque, so a wrong blend shows.
QCursor MakeTestCursor();
// The same pointer as the X server holds it: premultiplied ARGB.
QImage TestCursorImage();

// Moves the pointer to ptGlobal and waits until the X server reports it there; returns the
// pointer as the server then shows it (a null image when it never got there).
CxPointerImage MovePointerTo(const QPoint& ptGlobal);

// Empty when frame equals screen outside the pointer's box and shows the pointer blended over
// the screen inside it (source over, each channel within 1 for rounding); else the first pixel
// that differs, as a readable text. The frame's top-left pixel shows the screen at ptOrigin.
QString PointerMismatch(const QImage& frame, const QImage& screen, const QPoint& ptOrigin,
    const CxPointerImage& pointer);
