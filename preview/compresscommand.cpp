#include "preview/compresscommand.h"

#include <QEventLoop>
#include <QSettings>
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

// The store MainDialog keeps the program's settings in.
const QLatin1String kOrganisation("tavrel.org");
const QLatin1String kApplication("Tavrel");
} // namespace

int RunCompression(
    int nColors, const QString& strInput, const QString& strOutput, bool bFinerColors)
{
    bool bIdle = false;
    if (!gbRunning.compare_exchange_strong(bIdle, true))
        return 1;

    const QByteArray input = strInput.toUtf8();
    const QByteArray output = strOutput.toUtf8();
    const CompressFunction pfnRun = bFinerColors ? gpfnCompressFiner : gpfnCompress;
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

bool ReadFinerColors()
{
    return QSettings(kOrganisation, kApplication)
        .value(QStringLiteral("FinerColors"), false)
        .toBool();
}

void WriteFinerColors(bool bOn)
{
    QSettings settings(kOrganisation, kApplication);
    settings.setValue(QStringLiteral("FinerColors"), bOn);
    settings.sync();
}
