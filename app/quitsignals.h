#pragma once

#include <QObject>

#include <initializer_list>

class QSocketNotifier;

// Makes a request to end by signal (SIGTERM when the session logs out, SIGINT from Ctrl+C in a
// terminal, SIGHUP when the terminal goes away) end the program the way closing it does: the event
// loop and every modal loop running inside it are left, the capture window is destroyed and
// writes its settings, the worker stops, and the private temporary folder is removed at exit.
//
// The handler only writes the signal's number into a pipe; the rest runs from the event loop,
// where the pipe's notifier picks it up. A dialog opened after that (by code that goes on once
// the dialog before it returned) returns at once, so the program cannot be held up on the way out.
// Later signals change nothing: the program is ending already. A signal that was ignored when the
// program started (nohup) stays ignored.
class QuitSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handler for each of lstSignals. One object at a time per process; the previous
    // handlers come back when it is destroyed.
    explicit QuitSignals(std::initializer_list<int> lstSignals, QObject* parent = nullptr);
    ~QuitSignals() override;
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // False when the pipe could not be made; the signals then keep their previous handling.
    bool isValid() const { return pNotifier != nullptr; }

    // The signal that asked the program to end, 0 while none did (or no QuitSignals exists). Long
    // work in the GUI thread
    // (reading a GIF) looks at it to stop early.
    static int Received();

    // The exit code after a request by nSignal: 128 + the signal's number, what a shell reports
    // for a process the signal ended.
    static int ExitCode(int nSignal) { return 128 + nSignal; }

signals:
    // Emitted once, after the event loops were told to end.
    void quitRequested(int nSignal);

private:
    void onReadable();

    QSocketNotifier* pNotifier = nullptr;
    QList<int> lstHandled;
};
