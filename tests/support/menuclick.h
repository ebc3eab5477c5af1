#pragma once

#include <QString>

#include <functional>

class QMenu;
class QPushButton;

// Clicks on buttons that open a pop-up menu, made through the X server (XTEST) the ways a person
// makes them, with a step run inside the menu's own exec() loop once the click is over. The code
// that opened the menu does not return before the menu closes, so the step is where a test looks
// at the open menu and closes it.

enum class OpeningClick {
    Fast, // press and release handed to the server together
    Slow, // the release sent only once the program shows the button pressed
    Double, // a fast click and, right behind it, a second one two pixels off
    DoubleLate, // the same, the second click made once the menu is up, as a person makes it
    Trembling, // a fast click, then, with the menu up, the pointer wanders a few pixels
};

struct MenuClickResult {
    bool bMenuUp = false; // the menu was up once the click had been handled
    bool bSettled = false; // every event of the click had reached the program by then
    QString strActive; // the entry highlighted at that moment, empty for none
    QString strFailure; // why the click could not be watched to its end; empty when it could
};

// Clicks btn as click says. Once the program has handled every event of the click, and if a menu
// is then up, runs fnThen with it; fnThen ends by choosing an entry or dismissing the menu.
// Returns when the slot that the click ran has returned and no pop-up or modal widget is left.
// Whatever is still open after kMenuClickStuckMs is closed and reported in strFailure, so a
// stuck menu fails the test instead of hanging it.
constexpr int kMenuClickStuckMs = 15000;
MenuClickResult ClickToMenu(
    QPushButton* btn, OpeningClick click, const std::function<void(QMenu*)>& fnThen);
