#include "preview/compresscommand.h"

#include <QEventLoop>
#include <QString>
#include <QThread>

#include <atomic>
#include <memory>

#include "preview/finercolors.h"
#include "sorbex.h"

CompressFunction gpfnCompress = compress;
CompressFunction gpfnCompressFiner = CompressFinerColors;

namespace {
std::atomic<bool> gbRunning { false };

// Where the engine's reports go during a run: queued to the calling thread's loop, which runs
// until the worker has finished and so delivers every one of them before RunCompression returns.
struct ProgressRelay {
    QEventLoop* pLoop;
    const CompressProgress* pfnProgress;
};

void RelayProgress(long nDone, long nTotal, void* pUser)
{
    const auto* pRelay = static_cast<const ProgressRelay*>(pUser);
    const CompressProgress* pfnProgress = pRelay->pfnProgress;
    QMetaObject::invokeMethod(
        pRelay->pLoop, [pfnProgress, nDone, nTotal] { (*pfnProgress)(nDone, nTotal); },
        Qt::QueuedConnection);
}
} // namespace

int RunCompression(int nColors, const QString& strInput, const QString& strOutput,
    bool bFinerColors, const CompressProgress& fnProgress)
{
    bool bIdle = false;
    if (!gbRunning.compare_exchange_strong(bIdle, true))
        return 1;

    const QByteArray input = strInput.toUtf8();
    const QByteArray output = strOutput.toUtf8();
    const CompressFunction pfnRun = bFinerColors ? gpfnCompressFiner : gpfnCompress;
    int nResult = 1;
    QEventLoop loop;
    ProgressRelay relay { &loop, &fnProgress };
    std::unique_ptr<QThread> pWorker(QThread::create([&] {
        if (fnProgress) {
            progress_hook = RelayProgress;
            progress_user = &relay;
        }
        nResult = pfnRun(nColors, input.constData(), output.constData());
        progress_hook = nullptr;
        progress_user = nullptr;
    }));

    // finished is queued to this thread after every report, so it cannot arrive before them, nor
    // before the loop runs.
    QObject::connect(pWorker.get(), &QThread::finished, &loop, &QEventLoop::quit);
    pWorker->start();
    loop.exec();
    pWorker->wait();

    gbRunning = false;
    return nResult;
}
