// bench_opengif CORPUS [GIF...]: times opening a GIF into the frame editor against Qt's plain
// QImageReader decoding of the same file, in one process, and prints time and peak memory.
//
// Files: CORPUS/*/*.gif, the GIFs named on the command line, and a 512-frame 1280x720 screen-like
// recording made once with tavrel-encode (kept beside this program in bench-data/).
//
// plain:  QImageReader reads every frame of the file, each dropped once read.
// open:   the GIF opener reads every frame into a frame list (as Open Gif File does), the frame
//         editor is built and shown, and the event loop runs until every thumbnail is painted.
//         "shown" is when the editor's window is on screen; "stall" is the longest the event
//         loop was held while thumbnails filled in, the editor's worst unresponsive moment.
// Each phase runs in a process of its own (this program with --child), so each starts cold
// and its peak memory is its own: the resident high-water mark (VmHWM) the child reports as it
// ends, Qt's libraries included in both. Each figure is the median of the runs (--runs N,
// default 3). CORPUS may also be a single GIF.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/opengif.h"
#include "editing/gifeditdialog.h"
#include "recording/cxframe.h"

namespace {

long PeakKB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct OpenFigures {
    double fReadMs = 0, fShownMs = 0, fThumbsMs = 0, fStallMs = 0;
    long nPeakKB = 0;
    int nFrames = 0;
};

double PlainDecode(const QString& strPath, int* pFrames, long* pPeakKB)
{
    QElapsedTimer clock;
    clock.start();
    QImageReader reader(strPath);
    int n = 0;
    for (;;) {
        const QImage img = reader.read();
        if (img.isNull())
            break;
        ++n;
    }
    const double fMs = clock.nsecsElapsed() / 1e6;
    *pFrames = n;
    *pPeakKB = PeakKB();
    return fMs;
}

bool LastThumbnailPainted(QListWidget* lst)
{
    QWidget* w = lst->itemWidget(lst->item(lst->count() - 1));
    auto* lbl = w ? w->findChild<QLabel*>(QStringLiteral("thumbnail")) : nullptr;
    return lbl && !lbl->pixmap().isNull();
}

OpenFigures OpenInEditor(const QString& strPath, QWidget* pWindow)
{
    OpenFigures fig;
    QElapsedTimer clock;
    clock.start();
    QList<CxFrame*> lst;
    if (ReadGifFrames(strPath, pWindow, &lst) == GifReadResult::NoFrame)
        return fig;
    fig.fReadMs = clock.nsecsElapsed() / 1e6;
    fig.nFrames = int(lst.size());
    {
        GifEditDialog dlg(nullptr, 100.0f, &lst);
        dlg.show();

        while (!dlg.windowHandle() || !dlg.windowHandle()->isExposed())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        fig.fShownMs = clock.nsecsElapsed() / 1e6;
        auto* list = dlg.findChild<QListWidget*>();
        while (!LastThumbnailPainted(list)) {
            const qint64 nBefore = clock.nsecsElapsed();
            QCoreApplication::processEvents();
            fig.fStallMs = std::max(fig.fStallMs, (clock.nsecsElapsed() - nBefore) / 1e6);
        }
        fig.fThumbsMs = clock.nsecsElapsed() / 1e6;
        fig.nPeakKB = PeakKB();
    }
    qDeleteAll(lst);
    return fig;
}

// A desktop-like 1280x720 recording: flat windows and text lines, one window moving across.
bool MakeBigGif(const QString& strGif)
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return false;
    for (int f = 0; f < 512; ++f) {
        QImage img(1280, 720, QImage::Format_RGB32);
        img.fill(QColor(36, 68, 110));
        QPainter p(&img);
        p.fillRect(60, 40, 700, 520, QColor(245, 245, 245));
        p.fillRect(60, 40, 700, 28, QColor(70, 120, 190));
        for (int line = 0; line < 22; ++line)
            p.fillRect(80, 90 + line * 20, 200 + (line * 97 + f * 3) % 420, 10, QColor(40, 40, 40));
        const int x = 500 + (f * 5) % 700, y = 200 + (f * 3) % 400;
        p.fillRect(x, y, 320, 220, QColor(230, 220, 200));
        p.fillRect(x, y, 320, 24, QColor(180, 60, 60));
        p.fillRect(x + 20 + (f % 12) * 20, y + 60, 12, 16, QColor(20, 20, 20)); // a cursor
        p.end();
        if (!img.save(dir.filePath(QStringLiteral("%1.png").arg(f, 4, 10, QLatin1Char('0')))))
            return false;
    }
    const QString strTool
        = QCoreApplication::applicationDirPath() + QStringLiteral("/tavrel-encode");
    const int nExit = QProcess::execute(strTool,
        { QStringLiteral("--delay"), QStringLiteral("4"), QStringLiteral("-o"), strGif,
            dir.path() });
    return nExit == 0 && QFileInfo::exists(strGif);
}

// Runs one phase on one file in a child process; its one line of figures, split.
QStringList RunChild(const QString& strPhase, const QString& strFile)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(
        QCoreApplication::applicationFilePath(), { QStringLiteral("--child"), strPhase, strFile });
    if (!child.waitForFinished(-1) || child.exitCode() != 0)
        return {};
    return QString::fromLatin1(child.readAllStandardOutput()).trimmed().split(QLatin1Char(' '));
}

int ChildMain(const QString& strPhase, const QString& strFile)
{
    // The opener runs in a program whose window is already up; both phases start from there, so
    // neither pays for the first window of a process.
    QWidget window;
    window.resize(400, 400);
    // Like the capture window, it has a button and a label, so the widget styles are loaded.
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QPushButton(QStringLiteral("Start"), &window));
    layout->addWidget(new QLabel(QStringLiteral("390 x 315"), &window));
    window.show();
    while (!window.windowHandle()->isExposed())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::processEvents();
    if (strPhase == QLatin1String("plain")) {
        int nFrames = 0;
        long nPeak = 0;
        const double fMs = PlainDecode(strFile, &nFrames, &nPeak);
        std::printf("%d %.3f %ld\n", nFrames, fMs, nPeak);
        return 0;
    }
    const OpenFigures fig = OpenInEditor(strFile, &window);
    std::printf("%d %.3f %.3f %.3f %.3f %ld\n", fig.nFrames, fig.fReadMs, fig.fShownMs,
        fig.fThumbsMs, fig.fStallMs, fig.nPeakKB);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QStringList lstArgs = app.arguments().mid(1);
    if (lstArgs.size() == 3 && lstArgs[0] == QLatin1String("--child"))
        return ChildMain(lstArgs[1], lstArgs[2]);
    int nRuns = 3;
    const int nRunsAt = lstArgs.indexOf(QStringLiteral("--runs"));
    if (nRunsAt >= 0 && nRunsAt + 1 < lstArgs.size()) {
        nRuns = std::max(1, lstArgs[nRunsAt + 1].toInt());
        lstArgs.remove(nRunsAt, 2);
    }
    const bool bNoBig = lstArgs.removeAll(QStringLiteral("--no-big")) > 0;
    if (lstArgs.isEmpty()) {
        std::fprintf(stderr, "usage: bench_opengif [--runs N] [--no-big] CORPUS [GIF...]\n");
        return 2;
    }
    QStringList lstFiles;
    const QFileInfo corpusInfo(lstArgs.takeFirst());
    if (corpusInfo.isFile())
        lstFiles << corpusInfo.filePath();
    const QDir corpus(corpusInfo.filePath());
    for (const QString& strSub : corpus.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        for (const QFileInfo& info :
            QDir(corpus.filePath(strSub))
                .entryInfoList({ QStringLiteral("*.gif") }, QDir::Files, QDir::Name))
            lstFiles << info.filePath();
    lstFiles << lstArgs;

    const QString strBig = QCoreApplication::applicationDirPath()
        + QStringLiteral("/bench-data/screen-512x1280x720.gif");
    if (!bNoBig && !QFileInfo::exists(strBig)) {
        std::printf("making %s with tavrel-encode ...\n", qPrintable(strBig));
        std::fflush(stdout);
        QDir().mkpath(QFileInfo(strBig).path());
        if (!MakeBigGif(strBig)) {
            std::fprintf(stderr, "bench_opengif: could not make %s\n", qPrintable(strBig));
            return 1;
        }
    }
    if (!bNoBig)
        lstFiles << strBig;

    std::printf("platform %s, %d runs, median of each, every phase in a fresh process\n",
        qPrintable(QGuiApplication::platformName()), nRuns);
    std::printf("%-26s %6s %9s | %8s %8s | %9s %9s %9s %8s | %6s %7s\n", "file", "frames",
        "plain ms", "plain MB", "open MB", "read ms", "shown ms", "thumbs ms", "stall ms", "ratio",
        "goal");
    bool bAllMet = true;
    for (const QString& strFile : lstFiles) {
        std::vector<double> plain, read, shown, thumbs, stall;
        long nPlainPeak = 0, nOpenPeak = 0;
        int nFrames = -1, nOpened = -1;
        for (int r = 0; r < nRuns; ++r) {
            const QStringList lstPlain = RunChild(QStringLiteral("plain"), strFile);
            const QStringList lstOpen = RunChild(QStringLiteral("open"), strFile);
            if (lstPlain.size() != 3 || lstOpen.size() != 6) {
                std::fprintf(stderr, "bench_opengif: a run on %s failed\n", qPrintable(strFile));
                return 1;
            }
            nFrames = lstPlain[0].toInt();
            plain.push_back(lstPlain[1].toDouble());
            nPlainPeak = std::max(nPlainPeak, lstPlain[2].toLong());
            nOpened = lstOpen[0].toInt();
            read.push_back(lstOpen[1].toDouble());
            shown.push_back(lstOpen[2].toDouble());
            thumbs.push_back(lstOpen[3].toDouble());
            stall.push_back(lstOpen[4].toDouble());
            nOpenPeak = std::max(nOpenPeak, lstOpen[5].toLong());
        }
        const double fRatio = Median(thumbs) / Median(plain);
        const bool bMet = fRatio <= 1.5 && nOpened == nFrames;
        bAllMet = bAllMet && bMet;
        std::printf("%-26s %6d %9.1f | %8.1f %8.1f | %9.1f %9.1f %9.1f %8.1f | %6.2f %7s\n",
            qPrintable(QFileInfo(strFile).fileName().left(26)), nFrames, Median(plain),
            nPlainPeak / 1024.0, nOpenPeak / 1024.0, Median(read), Median(shown), Median(thumbs),
            Median(stall), fRatio, bMet ? "met" : "MISSED");
        std::fflush(stdout);
    }
    return bAllMet ? 0 : 1;
}
