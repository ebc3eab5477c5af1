#include "app/quitsignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The pipe's two ends, -1 while no QuitSignals exists; the handler reads the write end only.
int gnReadEnd = -1;
volatile sig_atomic_t gnWriteEnd = -1;
std::atomic<int> gnReceived { 0 };
struct sigaction gPrevious[NSIG];

// Async-signal-safe: one write() of one byte, errno kept for the code the signal interrupted.
// The write end never blocks; a full pipe already holds a request, which is all that counts.
extern "C" void OnQuitSignal(int nSignal)
{
    const int nSavedErrno = errno;
    const int nFd = gnWriteEnd;
    if (nFd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(nSignal);
        [[maybe_unused]] const ssize_t nWritten = ::write(nFd, &byte, 1);
    }
    errno = nSavedErrno;
}

} // namespace

QuitSignals::QuitSignals(std::initializer_list<int> lstSignals, QObject* parent)
    : QObject(parent)
{
    Q_ASSERT(gnReadEnd < 0);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    gnReadEnd = fds[0];
    gnWriteEnd = fds[1];
    pNotifier = new QSocketNotifier(gnReadEnd, QSocketNotifier::Read, this);
    connect(pNotifier, &QSocketNotifier::activated, this, &QuitSignals::onReadable);

    gnReceived.store(0);
    for (int nSignal : lstSignals) {
        // A signal ignored at start stays ignored: "nohup tavrel &" must outlive its terminal.
        struct sigaction current { };
        if (nSignal <= 0 || nSignal >= NSIG || ::sigaction(nSignal, nullptr, &current) != 0
            || current.sa_handler == SIG_IGN)
            continue;
        struct sigaction action { };
        action.sa_handler = OnQuitSignal;
        sigemptyset(&action.sa_mask);
        // Interrupted system calls of Qt and the C library start again instead of failing.
        action.sa_flags = SA_RESTART;
        if (::sigaction(nSignal, &action, &gPrevious[nSignal]) == 0)
            lstHandled.append(nSignal);
    }
}

QuitSignals::~QuitSignals()
{
    for (int nSignal : lstHandled)
        ::sigaction(nSignal, &gPrevious[nSignal], nullptr);
    gnReceived.store(0);
    if (pNotifier == nullptr)
        return;
    delete pNotifier;
    const int nWriteEnd = gnWriteEnd;
    gnWriteEnd = -1;
    ::close(nWriteEnd);
    ::close(gnReadEnd);
    gnReadEnd = -1;
}

int QuitSignals::Received() { return gnReceived.load(); }

void QuitSignals::onReadable()
{
    unsigned char bytes[64];
    int nSignal = 0;
    for (ssize_t n; (n = ::read(gnReadEnd, bytes, sizeof bytes)) > 0;)
        if (nSignal == 0)
            nSignal = bytes[0];
    if (nSignal == 0 || gnReceived.load() != 0)
        return;
    gnReceived.store(nSignal);
    // exit() ends every event loop of the GUI thread, the modal ones inside the main loop
    // included, and each loop started afterwards returns at once until the main loop is left.
    QCoreApplication::exit(ExitCode(nSignal));
    emit quitRequested(nSignal);
}
