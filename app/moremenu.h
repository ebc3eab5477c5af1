#pragma once

class MainDialog;
class QMenu;

// Builds the gear button's menu for dlg from its current settings: capture rate, pointer,
// click highlight, countdown, global shortcuts, on-the-top, open GIF, language and about. The
// entries act on dlg through its own slots. The menu is a child of dlg; the caller shows it and
// deletes it once it has closed.
QMenu* BuildMoreMenu(MainDialog* dlg);
