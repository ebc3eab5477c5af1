#pragma once

#include <QPoint>
#include <QString>

// Pointer and key input sent through the X server's XTEST extension on the toolkit's own
// connection. Unlike QTest's events, which are handed straight to widgets, these reach the
// program the way a real mouse or keyboard does: the server turns them into device events,
// grabs and focus apply, and the toolkit reads them back in the order the server made them.

// Empty when XTEST input can be sent to the display the tests run on; else why not.
QString XTestUnavailable();

// Moves the pointer to ptGlobal.
void XTestMoveTo(const QPoint& ptGlobal);

// Presses or releases a pointer button (1 the left one) where the pointer is.
void XTestPress(int nButton = 1);
void XTestRelease(int nButton = 1);

// Moves to ptGlobal, presses and releases the left button, all handed to the server together:
// the quickest click a user can make, press and release read by the toolkit in one go.
void XTestClick(const QPoint& ptGlobal);

// Presses and releases the key that carries the X keysym nKeySym (for example 0xff54, Down).
// Returns false when the keyboard has no key for it.
bool XTestKeyClick(unsigned int nKeySym);

// X keysyms of the keys the tests type.
constexpr unsigned int kXKeyReturn = 0xff0d;
constexpr unsigned int kXKeyEscape = 0xff1b;
constexpr unsigned int kXKeyDown = 0xff54;
constexpr unsigned int kXKeyShiftL = 0xffe1;

// True once the program has handled every XTEST event sent before this call: a Shift key
// sent after them comes back through the server in order, and its release is seen here. Waits
// at most nTimeoutMs while processing events.
bool XTestSettle(int nTimeoutMs = 10000);

// True when no pointer button is held down, as the X server sees it.
bool XTestButtonsUp();
