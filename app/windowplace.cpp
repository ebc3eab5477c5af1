#include "app/windowplace.h"

#include <algorithm>

namespace {

// How much of the title strip must show for the pointer to take hold of it comfortably.
const int kGripWidth = 40;
const int kGripHeight = 10;

int FitSide(int nStored, int nLength, int nFirst, int nEnd)
{
    // A window longer than the screen keeps its first pixel on it, where its buttons are.
    return std::max(nFirst, std::min(nStored, nEnd - nLength));
}

} // namespace

QPoint FitWindowPosition(const QPoint& ptStored, const QSize& szWindow, int nTitleHeight,
    const QList<QRect>& lstScreens, const QRect& rcPrimary)
{
    const QRect rcTitle(ptStored, QSize(szWindow.width(), nTitleHeight));
    const int nNeedWidth = std::min(kGripWidth, szWindow.width());
    const int nNeedHeight = std::min(kGripHeight, nTitleHeight);
    for (const QRect& rcScreen : lstScreens) {
        const QRect rcShown = rcTitle & rcScreen;
        if (rcShown.width() >= nNeedWidth && rcShown.height() >= nNeedHeight)
            return ptStored;
    }
    return QPoint(FitSide(ptStored.x(), szWindow.width(), rcPrimary.left(),
                      rcPrimary.left() + rcPrimary.width()),
        FitSide(ptStored.y(), szWindow.height(), rcPrimary.top(),
            rcPrimary.top() + rcPrimary.height()));
}
