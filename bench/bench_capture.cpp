// Capture benchmark: what one frame of a recording costs (the grab and storing it as a frame) at
// three sizes, through shared memory and through Qt's own grab, and the rate the capture loop
// really keeps over 10 s at 25 frames per second. Runs on an Xvfb screen of 1920x1200 that it
// starts and stops itself, so the figures do not depend on the desktop it is started from.
//
//   bench_capture [seconds per rate run, default 10]

#include "bench/benchxvfb.h"
#include "bench/pointercost.h"
#include "recording/gifthread.h"
#include "recording/screengrab.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const int kScreenWidth = 1920;
const int kScreenHeight = 1200;

// A full-screen picture with detail everywhere, so no grab is of an empty screen.
class Backdrop : public QWidget {
public:
    Backdrop()
        : QWidget(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint)
    {
        setGeometry(0, 0, kScreenWidth, kScreenHeight);
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        for (int y = 0; y < height(); y += 40)
            for (int x = 0; x < width(); x += 40)
                painter.fillRect(x, y, 40, 40, QColor((x * 7) % 256, (y * 5) % 256, (x + y) % 256));
        painter.setPen(Qt::white);
        for (int y = 20; y < height(); y += 40)
            painter.drawText(10, y, QStringLiteral("Tavrel capture benchmark 0123456789"));
    }
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Grab and store, as the capture loop does it, nRepeat times; the median in milliseconds.
double GrabAndStoreMs(ScreenGrab& grab, const QSize& size, int nRepeat)
{
    std::vector<double> times;
    QElapsedTimer clock;
    CxPicture pPrevious; // stored against the grab before, as the capture loop does
    for (int i = 0; i < nRepeat; ++i) {
        clock.start();
        QImage img = grab.Grab(QRect(QPoint(0, 0), size));
        auto* frame = new CxFrame;
        frame->SetPicture(img, pPrevious);
        times.push_back(double(clock.nsecsElapsed()) / 1e6);
        pPrevious = frame->pPixmap;
        delete frame;
    }
    return Median(times);
}

// Records size at 25 frames per second for nSeconds through the worker; returns the achieved
// rate (frames after the first over the time between the first and the last).
double AchievedRate(const QSize& size, int nSeconds, int& nFrames)
{
    GifThread thread;
    std::mutex mutex;
    std::vector<qint64> stamps;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(
        &thread, &GifThread::sendCaptureIngMsgToMain, &thread,
        [&](int) {
            std::lock_guard<std::mutex> lock(mutex);
            stamps.push_back(clock.nsecsElapsed());
        },
        Qt::DirectConnection);
    thread.start();
    thread.revCaptureMsgFromMain(0, 0, size.width(), size.height(), 25);
    QEventLoop loop;
    QTimer::singleShot(nSeconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    thread.revEndCaptureMsgFromMain();
    thread.revEndThread();
    thread.wait();
    std::lock_guard<std::mutex> lock(mutex);
    nFrames = int(stamps.size());
    if (stamps.size() < 2)
        return 0;
    return double(stamps.size() - 1) / (double(stamps.back() - stamps.front()) / 1e9);
}

int Run(int argc, char** argv, int nSeconds)
{
    QApplication app(argc, argv);
    Backdrop backdrop;
    backdrop.show();
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

    const QSize sizes[] = { { 640, 480 }, { 1280, 720 }, { 1920, 1080 } };
    ScreenGrab shm;
    ScreenGrab qt(ScreenGrab::QtGrab);
    std::printf("Xvfb %dx%d, shared memory %s\n", kScreenWidth, kScreenHeight,
        shm.UsesSharedMemory() ? "offered" : "NOT offered");
    std::printf("\ngrab + store per frame (median of 100), share of the 40 ms period at 25 fps\n");
    std::printf("%-10s %18s %18s\n", "size", "shared memory", "Qt grab");
    for (const QSize& size : sizes) {
        const double fShm = GrabAndStoreMs(shm, size, 100);
        const double fQt = GrabAndStoreMs(qt, size, 100);
        std::printf("%4dx%-5d %8.2f ms %5.1f %% %8.2f ms %5.1f %%\n", size.width(), size.height(),
            fShm, fShm / 40.0 * 100, fQt, fQt / 40.0 * 100);
    }
    PrintPointerCost(&backdrop);
    std::printf("\nachieved rate over %d s at 25 fps (the worker's loop)\n", nSeconds);
    for (const QSize& size : sizes) {
        int nFrames = 0;
        const double fRate = AchievedRate(size, nSeconds, nFrames);
        std::printf("%4dx%-5d %4d frames %7.3f fps (%+.2f %%)\n", size.width(), size.height(),
            nFrames, fRate, (fRate / 25.0 - 1.0) * 100);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const int nSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    return RunOnOwnXvfb("bench_capture", kScreenWidth, kScreenHeight, [&] {
        int nArgc = 1;
        return Run(nArgc, argv, nSeconds);
    });
}
