#include "preview/compresscommand.h"

#include <QEventLoop>
#include <QString>
#include <QThread>

#include <atomic>
#include <memory>

#include "sorbex.h"

CompressFunction gpfnCompress = compress;

namespace {
std::atomic<bool> gbRunning { false };
}

int RunCompression(int nColors, const QString& strInput, const QString& strOutput)
{
    bool bIdle = false;
    if (!gbRunning.compare_exchange_strong(bIdle, true))
        return 1;

    const QByteArray input = strInput.toUtf8();
    const QByteArray output = strOutput.toUtf8();
    const CompressFunction pfnRun = gpfnCompress;
    int nResult = 1;
    std::unique_ptr<QThread> pWorker(
        QThread::create([&] { nResult = pfnRun(nColors, input.constData(), output.constData()); }));

    // finished is queued to this thread, so it cannot arrive before the loop runs.
    QEventLoop loop;
    QObject::connect(pWorker.get(), &QThread::finished, &loop, &QEventLoop::quit);
    pWorker->start();
    loop.exec();
    pWorker->wait();

    gbRunning = false;
    return nResult;
}
