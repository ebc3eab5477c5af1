#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>

// Where a window of size szWindow that was stored at ptStored opens: where it was, as long as
// enough of its title strip (nTitleHeight high) lies on one of the screens' available areas to
// grab and drag it; otherwise moved the least distance that puts it inside rcPrimary, the primary
// screen's available area. A screen that was unplugged since is the usual cause.
QPoint FitWindowPosition(const QPoint& ptStored, const QSize& szWindow, int nTitleHeight,
    const QList<QRect>& lstScreens, const QRect& rcPrimary);
