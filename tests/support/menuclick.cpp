#include "tests/support/menuclick.h"

#include "tests/support/xtestinput.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace {

bool NothingOpen()
{
    return QApplication::activePopupWidget() == nullptr
        && QApplication::activeModalWidget() == nullptr;
}

// Closes whatever is open, so that the exec() calls under the test return.
void CloseAll()
{
    for (int i = 0; i < 10 && QApplication::activePopupWidget() != nullptr; ++i)
        QApplication::activePopupWidget()->close();
    for (int i = 0; i < 10 && QApplication::activeModalWidget() != nullptr; ++i)
        QApplication::activeModalWidget()->close();
}

// More moves than a menu needs before it follows the pointer, each one handled before the next
// is sent (the toolkit merges moves that queue up).
bool Tremble(const QPoint& ptAt)
{
    const QPoint offsets[] = { { 1, 0 }, { 1, 1 }, { 2, 1 }, { 2, 2 }, { 3, 2 }, { 3, 3 }, { 2, 3 },
        { 2, 2 }, { 3, 2 }, { 3, 3 } };
    bool bSettled = true;
    for (const QPoint& ptOffset : offsets) {
        XTestMoveTo(ptAt + ptOffset);
        bSettled = XTestSettle() && bSettled;
    }
    return bSettled;
}

} // namespace

MenuClickResult ClickToMenu(
    QPushButton* btn, OpeningClick click, const std::function<void(QMenu*)>& fnThen)
{
    MenuClickResult result;
    const QPoint ptAt = btn->mapToGlobal(btn->rect().center());
    QElapsedTimer elapsed;
    elapsed.start();

    // Connected after the button's own slot, so this runs once that slot (and its menu) is done.
    int nReturned = 0;
    const QMetaObject::Connection returned
        = QObject::connect(btn, &QPushButton::clicked, btn, [&nReturned] { ++nReturned; });

    // The step runs from a timer inside the menu's loop; queued, so the timer goes on firing
    // while the step waits for events of its own.
    QPointer<QMenu> menuSeen;
    bool bStepDone = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        if (elapsed.hasExpired(kMenuClickStuckMs)) {
            if (result.strFailure.isEmpty())
                result.strFailure = QStringLiteral("still open after %1 ms").arg(kMenuClickStuckMs);
            CloseAll();
            return;
        }
        if (!menuSeen.isNull() || bStepDone)
            return;
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr || !menu->isVisible())
            return;
        menuSeen = menu;
        QMetaObject::invokeMethod(
            &poll,
            [&] {
                if (menuSeen) {
                    if (click == OpeningClick::DoubleLate)
                        XTestClick(ptAt + QPoint(2, 2));
                    // The Shift key comes back after every event sent before it, so by then the
                    // click has reached whatever it was going to reach.
                    result.bSettled = XTestSettle() && QTest::qWaitFor(XTestButtonsUp, 5000);
                    if (click == OpeningClick::Trembling)
                        result.bSettled = Tremble(ptAt) && result.bSettled;
                }
                if (menuSeen) {
                    result.bMenuUp = menuSeen->isVisible();
                    QAction* active = menuSeen->activeAction();
                    result.strActive = active ? active->text() : QString();
                    fnThen(menuSeen.data());
                }
                bStepDone = true;
            },
            Qt::QueuedConnection);
    });
    poll.start(10);

    if (click == OpeningClick::Slow) {
        XTestMoveTo(ptAt);
        XTestPress();
        if (!QTest::qWaitFor([btn] { return btn->isDown(); }, 5000))
            result.strFailure = QStringLiteral("the press never showed on the button");
        XTestRelease();
    } else {
        XTestClick(ptAt);
    }
    if (click == OpeningClick::Double)
        XTestClick(ptAt + QPoint(2, 2));

    const bool bEnded = QTest::qWaitFor(
        [&] { return nReturned > 0 && (bStepDone || menuSeen.isNull()) && NothingOpen(); },
        kMenuClickStuckMs + 5000);
    if (!bEnded && result.strFailure.isEmpty())
        result.strFailure = nReturned == 0 ? QStringLiteral("the click never reached the button")
                                           : QStringLiteral("the menu never finished");
    QObject::disconnect(returned);
    return result;
}
