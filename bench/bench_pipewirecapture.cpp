// Screen-cast capture benchmark: what one frame costs on its way from a PipeWire stream's buffer
// to the cut image, against the X11 shared-memory grab of the same size on the same machine, and
// the rate the capture loop's pacer keeps at 25 frames per second while a producer sends 25 or 30
// frames per second. Starts its own Xvfb of 1920x1080 and its own private PipeWire daemon (with
// wireplumber and a session bus), and stops them again.
//
// A stream's cost has two parts: the copy of every frame that arrives into the stream's own
// image (on PipeWire's thread, measured as that thread's CPU time per frame) and the cut of the
// rectangle at every grab (measured as the grab's wall time).
//
//   bench_pipewirecapture [seconds per rate run, default 4]

#include "bench/benchxvfb.h"
#include "recording/gifthread.h"
#include "recording/pipewirecapture.h"
#include "recording/screengrab.h"
#include "tests/support/pipewireharness.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QThread>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const int kScreenWidth = 1920;
const int kScreenHeight = 1080;
const int kGrabRate = 25;

// A picture with detail everywhere, for the screen and for the streams alike.
QImage Picture(const QSize& size)
{
    QImage img(size, QImage::Format_RGB32);
    QPainter painter(&img);
    for (int y = 0; y < size.height(); y += 40)
        for (int x = 0; x < size.width(); x += 40)
            painter.fillRect(x, y, 40, 40, QColor((x * 7) % 256, (y * 5) % 256, (x + y) % 256));
    painter.setPen(Qt::white);
    for (int y = 20; y < size.height(); y += 40)
        painter.drawText(10, y, QStringLiteral("Tavrel capture benchmark 0123456789"));
    return img;
}

class Backdrop : public QWidget {
public:
    Backdrop()
        : QWidget(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint)
        , img(Picture(QSize(kScreenWidth, kScreenHeight)))
    {
        setGeometry(0, 0, kScreenWidth, kScreenHeight);
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).drawImage(0, 0, img); }

private:
    QImage img;
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// CPU time in nanoseconds of this process's threads whose name starts with strName.
qint64 ThreadCpuNs(const QByteArray& baName)
{
    qint64 nTotal = 0;
    const QDir dirTasks(QStringLiteral("/proc/self/task"));
    for (const QString& strTask : dirTasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile fileComm(dirTasks.filePath(strTask + QStringLiteral("/comm")));
        if (!fileComm.open(QIODevice::ReadOnly) || !fileComm.readAll().startsWith(baName))
            continue;
        QFile fileStat(dirTasks.filePath(strTask + QStringLiteral("/schedstat")));
        if (fileStat.open(QIODevice::ReadOnly))
            nTotal += fileStat.readAll().split(' ').value(0).toLongLong();
    }
    return nTotal;
}

double X11GrabMs(ScreenGrab& grab, const QSize& size, int nRepeat)
{
    std::vector<double> vecMs;
    QElapsedTimer clock;
    for (int i = 0; i < nRepeat; ++i) {
        clock.start();
        const QImage img = grab.Grab(QRect(QPoint(0, 0), size));
        vecMs.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    return Median(vecMs);
}

struct StreamRun {
    bool bOk = false;
    double fCopyMs = 0; // per frame that arrived, on PipeWire's thread
    double fCutMs = 0; // per grab, median
    double fRate = 0; // grabs per second under the pacer
    int nGrabs = 0;
    int nNullGrabs = 0;
    qint64 nFramesIn = 0;
};

// A producer of sizeStream sending nSendRate frames per second, a capture of the monitor at
// sizeLogical, and grabs of the whole monitor paced at 25 per second for nSeconds.
StreamRun RunStream(const PipeWireHarness& harness, const QSize& sizeStream,
    const QSize& sizeLogical, int nSendRate, int nSeconds)
{
    StreamRun run;
    PipeWireProducer producer(harness);
    PipeWireProducer::Options options;
    options.size = sizeStream;
    options.nRate = nSendRate;
    QString strError;
    if (!producer.Start(options, Picture(sizeStream), 20000, &strError)) {
        std::fprintf(stderr, "bench_pipewirecapture: %s\n", qPrintable(strError));
        return run;
    }
    PipeWireCapture capture;
    if (!capture.Connect(harness.OpenRemote(),
            { { producer.NodeId(), QRect(QPoint(0, 0), sizeLogical) } }, 20000, &strError)) {
        std::fprintf(stderr, "bench_pipewirecapture: %s\n", qPrintable(strError));
        return run;
    }
    const QRect rcGrab(QPoint(0, 0), sizeLogical);
    const qint64 nPeriodNs = 1000000000 / kGrabRate;
    std::vector<double> vecCutMs;
    std::vector<qint64> vecStartNs;
    const qint64 nCpuBefore = ThreadCpuNs("tavrel-capture");
    const qint64 nFramesBefore = capture.FramesReceived();
    QElapsedTimer clock;
    clock.start();
    CxPacer pacer(clock.nsecsElapsed());
    while (clock.nsecsElapsed() < qint64(nSeconds) * 1000000000) {
        const qint64 nStart = clock.nsecsElapsed();
        const QImage img = capture.Grab(rcGrab);
        vecCutMs.push_back(double(clock.nsecsElapsed() - nStart) / 1e6);
        vecStartNs.push_back(nStart);
        if (img.isNull())
            ++run.nNullGrabs;
        const qint64 nSleepNs = pacer.SleepAfterPass(clock.nsecsElapsed(), nPeriodNs);
        if (nSleepNs > 0)
            QThread::usleep(static_cast<unsigned long>(nSleepNs / 1000));
    }
    run.nFramesIn = capture.FramesReceived() - nFramesBefore;
    const qint64 nCpu = ThreadCpuNs("tavrel-capture") - nCpuBefore;
    run.fCopyMs = run.nFramesIn > 0 ? double(nCpu) / 1e6 / double(run.nFramesIn) : 0;
    run.fCutMs = Median(vecCutMs);
    run.nGrabs = int(vecStartNs.size());
    if (vecStartNs.size() >= 2)
        run.fRate = double(vecStartNs.size() - 1)
            / (double(vecStartNs.back() - vecStartNs.front()) / 1e9);
    run.bOk = true;
    return run;
}

int Run(int argc, char** argv, int nSeconds)
{
    QApplication app(argc, argv);
    Backdrop backdrop;
    backdrop.show();
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

    PipeWireHarness harness;
    QString strError;
    if (!harness.Start(&strError)) {
        std::fprintf(stderr, "bench_pipewirecapture: %s\n", qPrintable(strError));
        return 1;
    }

    ScreenGrab shm;
    std::printf("Xvfb %dx%d, shared memory %s; stream BGRx in shared-memory buffers\n",
        kScreenWidth, kScreenHeight, shm.UsesSharedMemory() ? "offered" : "NOT offered");
    std::printf("\ncost per frame, buffer to cut image (stream: copy per arriving frame + cut per "
                "grab)\n");
    std::printf(
        "%-22s %10s %10s %10s %10s %8s\n", "size", "X11 shm", "copy", "cut", "stream", "ratio");
    struct Case {
        const char* pName;
        QSize sizeStream;
        QSize sizeLogical;
    };
    const Case arrCases[] = {
        { "1280x720", { 1280, 720 }, { 1280, 720 } },
        { "1920x1080", { 1920, 1080 }, { 1920, 1080 } },
        { "1920x1080 (2x stream)", { 3840, 2160 }, { 1920, 1080 } },
    };
    for (const Case& c : arrCases) {
        const double fX11 = X11GrabMs(shm, c.sizeLogical, 100);
        const StreamRun run = RunStream(harness, c.sizeStream, c.sizeLogical, 30, nSeconds);
        if (!run.bOk)
            return 1;
        const double fStream = run.fCopyMs + run.fCutMs;
        std::printf("%-22s %7.2f ms %7.2f ms %7.2f ms %7.2f ms %7.2fx\n", c.pName, fX11,
            run.fCopyMs, run.fCutMs, fStream, fStream / fX11);
    }

    std::printf("\nachieved rate over %d s, grabs paced at %d fps\n", nSeconds, kGrabRate);
    std::printf("%-22s %6s %7s %7s %12s %9s\n", "size", "sent", "frames", "grabs", "rate", "null");
    for (const Case& c : arrCases) {
        if (c.sizeStream != c.sizeLogical)
            continue;
        for (const int nSendRate : { 25, 30 }) {
            const StreamRun run
                = RunStream(harness, c.sizeStream, c.sizeLogical, nSendRate, nSeconds);
            if (!run.bOk)
                return 1;
            std::printf("%-22s %3d/s %7lld %7d %7.3f fps %+6.2f %% %4d\n", c.pName, nSendRate,
                static_cast<long long>(run.nFramesIn), run.nGrabs, run.fRate,
                (run.fRate / kGrabRate - 1.0) * 100, run.nNullGrabs);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const int nSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
    return RunOnOwnXvfb("bench_pipewirecapture", kScreenWidth, kScreenHeight, [&] {
        int nArgc = 1;
        return Run(nArgc, argv, nSeconds);
    });
}
