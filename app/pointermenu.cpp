#include "app/pointermenu.h"

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>

namespace {

// Holds back the pointer's events from a menu while the pointer stays within the drag distance
// of the spot where the menu opened. A press there would land on the first entry and its release
// would run it; moves there would highlight it, and Down would then start from it. Once the
// pointer has left the spot the menu gets every event again, so a press on an entry, or a press
// dragged onto one, chooses it as usual.
class OpeningSpotFilter : public QObject {
public:
    explicit OpeningSpotFilter(const QPoint& ptSpotIn)
        : ptSpot(ptSpotIn)
    {
    }

protected:
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override
    {
        switch (pEvent->type()) {
        case QEvent::MouseMove:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseButtonRelease:
            break;
        default:
            return QObject::eventFilter(pWatched, pEvent);
        }
        if (!bLeftSpot) {
            const QPoint ptAt = static_cast<QMouseEvent*>(pEvent)->globalPosition().toPoint();
            bLeftSpot = (ptAt - ptSpot).manhattanLength() > QApplication::startDragDistance();
        }
        return !bLeftSpot;
    }

private:
    const QPoint ptSpot;
    bool bLeftSpot = false;
};

} // namespace

QAction* ExecMenuAtPointer(QMenu* menu, QPushButton* pbOwner)
{
    const QPoint ptAt = QCursor::pos();
    OpeningSpotFilter filter(ptAt);
    menu->installEventFilter(&filter);
    QPointer<QPushButton> guard(pbOwner);
    if (guard)
        guard->setMenu(menu);
    QAction* chosen = menu->exec(ptAt);
    menu->removeEventFilter(&filter);
    if (guard) {
        guard->setMenu(nullptr);
        // The button takes on its pressed look whenever it loses the focus to its own menu, and
        // only its own pop-up path (not this exec) gives that look back; without this it stays
        // drawn pressed after the menu has gone.
        guard->setDown(false);
    }
    return chosen;
}
