#pragma once

class QAction;
class QMenu;
class QPushButton;

// Shows menu with exec() at the pointer, attached to pbOwner (QPushButton::setMenu) while it is
// up, and returns once it has closed; the chosen entry's action runs inside, before the return,
// and the entry is returned (null when the menu was dismissed).
// The menu opens with its first entry right under the pointer, so the pointer's events stay away
// from it until the pointer has left the spot where the menu opened: the second press of a
// double click or a trembling hand chooses and highlights nothing there, and only a later choice
// by mouse or keyboard runs an entry. pbOwner (may be null) is left released and without a menu.
QAction* ExecMenuAtPointer(QMenu* menu, QPushButton* pbOwner);
