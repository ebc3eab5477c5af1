#pragma once

class QApplication;

// The program's run on app, as main starts it: the translation tables, the command line
// (tavrel [FILE.gif]), the handling of the signals that ask it to end, the temporary folders,
// the capture window and the event loop. Returns the exit code: the event loop's, which after a
// signal is QuitSignals::ExitCode of that signal.
int RunTavrel(QApplication& app);
