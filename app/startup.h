#pragma once

class QApplication;

// Picks Qt's platform plugin for this desktop session (see PlatformToRequest): sets
// QT_QPA_PLATFORM when it should be other than Qt's own choice. Called before the QApplication
// is made; a platform the user set is left alone.
void ChooseQtPlatform();

// The program's run on app, as main starts it: the translation tables, the command line
// (tavrel [FILE.gif]), the handling of the signals that ask it to end, the temporary folders,
// the capture window and the event loop. Returns the exit code: the event loop's, which after a
// signal is QuitSignals::ExitCode of that signal.
int RunTavrel(QApplication& app);
