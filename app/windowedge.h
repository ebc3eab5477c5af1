#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

// The frameless window's own border handling: which band of the border the pointer is over, and
// what dragging that band does to the window. Regions are MainDialog::Region values.

// The region of the window whose outermost pixels are rcWindow (global coordinates) that the
// global point ptGlobal is over: an edge or a corner inside the nBand-pixel border bands, else
// RegionNone. A corner wins over the edges that meet there.
int EdgeRegion(const QRect& rcWindow, const QPoint& ptGlobal, int nBand);

// The pointer shape that shows which way dragging nRegion resizes; the arrow for RegionNone.
Qt::CursorShape EdgeCursor(int nRegion);

// rcWindow with the sides that nRegion drags moved to ptGlobal. A left or top side that would
// leave the window no wider or taller than szMin stays where it is.
QRect ResizeByEdge(const QRect& rcWindow, int nRegion, const QPoint& ptGlobal, const QSize& szMin);
