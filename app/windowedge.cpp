/*
 * Maps a pointer position to a border region, a region to a cursor, and a drag of that region to a
 * new window rectangle. No state is kept between calls. QRect's right() and bottom() are the last
 * pixels inside, hence the ones added and subtracted.
 */
#include "app/windowedge.h"

#include "app/maindialog.h"

int EdgeRegion(const QRect& rcWindow, const QPoint& ptGlobal, int nBand)
{
    const int x = ptGlobal.x();
    const int y = ptGlobal.y();
    // With left 100, width 200 and nBand 4 the side bands are x 100 to 103 and 296 to 299. Each
    // flag checks one coordinate only, so the answer holds for points over the window.
    const bool bLeft = x >= rcWindow.left() && x <= rcWindow.left() + nBand - 1;
    const bool bRight = x >= rcWindow.right() - (nBand - 1) && x <= rcWindow.right();
    const bool bTopBand = y >= rcWindow.top() && y <= rcWindow.top() + nBand - 1;
    const bool bBottom = y >= rcWindow.bottom() - (nBand - 1) && y <= rcWindow.bottom();

    // Corners are tested first because a corner point also sets both single-edge flags.
    if (bLeft && bTopBand)
        return MainDialog::RegionTopLeft;
    if (bRight && bBottom)
        return MainDialog::RegionBottomRight;
    if (bLeft && bBottom)
        return MainDialog::RegionBottomLeft;
    if (bRight && bTopBand)
        return MainDialog::RegionTopRight;
    if (bLeft)
        return MainDialog::RegionLeft;
    if (bRight)
        return MainDialog::RegionRight;
    if (bTopBand)
        return MainDialog::RegionTop;
    if (bBottom)
        return MainDialog::RegionBottom;
    return MainDialog::RegionNone;
}

Qt::CursorShape EdgeCursor(int nRegion)
{
    switch (nRegion) {
    case MainDialog::RegionTopLeft:
    case MainDialog::RegionBottomRight:
        return Qt::SizeFDiagCursor;
    case MainDialog::RegionBottomLeft:
    case MainDialog::RegionTopRight:
        return Qt::SizeBDiagCursor;
    case MainDialog::RegionLeft:
    case MainDialog::RegionRight:
        return Qt::SizeHorCursor;
    case MainDialog::RegionTop:
    case MainDialog::RegionBottom:
        return Qt::SizeVerCursor;
    default:
        return Qt::ArrowCursor;
    }
}

QRect ResizeByEdge(const QRect& rcWindow, int nRegion, const QPoint& ptGlobal, const QSize& szMin)
{
    QRect rc = rcWindow;
    const bool bMoveTop = nRegion == MainDialog::RegionTop || nRegion == MainDialog::RegionTopLeft
        || nRegion == MainDialog::RegionTopRight;
    const bool bMoveBottom = nRegion == MainDialog::RegionBottom
        || nRegion == MainDialog::RegionBottomLeft || nRegion == MainDialog::RegionBottomRight;
    const bool bMoveLeft = nRegion == MainDialog::RegionLeft || nRegion == MainDialog::RegionTopLeft
        || nRegion == MainDialog::RegionBottomLeft;
    const bool bMoveRight = nRegion == MainDialog::RegionRight
        || nRegion == MainDialog::RegionBottomRight || nRegion == MainDialog::RegionTopRight;
    // Held back rather than clamped, so a corner dragged too far does not push the window across
    // the screen.
    if (bMoveLeft && rcWindow.right() - ptGlobal.x() > szMin.width())
        rc.setLeft(ptGlobal.x());
    // Measured from the side that stays put: with bottom 499 and a minimum height of 200, y 298 is
    // taken (201 > 200) and y 299 is not.
    if (bMoveTop && rcWindow.bottom() - ptGlobal.y() > szMin.height())
        rc.setTop(ptGlobal.y());
    // Left 100 and pointer x 400 give right 399, a width of 300; szMin is not consulted for right
    // and bottom.
    if (bMoveRight)
        rc.setRight(ptGlobal.x() - 1);
    if (bMoveBottom)
        rc.setBottom(ptGlobal.y() - 1);
    return rc;
}
