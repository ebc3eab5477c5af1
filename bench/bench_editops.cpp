// bench_editops [FRAMES [WIDTH HEIGHT]]: the frame editor's actions and their undo on a synthetic
// screen recording (512 frames of 1280x720 by default): a desktop-like picture where a small
// "typing" area changes every 8th frame and a clock every 64th, so most frames repeat the one
// before, as they do when a screen is recorded. Every frame has a picture of its own, as the
// capture makes them.
//
// For each action it prints the time of the action as the editor runs it (state before, the
// operation, state after, the push onto the undo stack) and of its undo, and, for a delete, how
// many bytes of pictures and of resident memory a delete and its undo add (the goal: under 1 % of
// the frames' pixels, since the states share pictures and keep the frames removed).
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSet>
#include <QThread>
#include <QUndoStack>

#include <cstdio>
#include <functional>
#include <unistd.h>

#include "captions/cxcaption.h"
#include "editing/editorstate.h"
#include "editing/frameops.h"
#include "recording/cxframe.h"

namespace {

long ResidentKB()
{
    long nPages = 0, nResident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    if (std::fscanf(f, "%ld %ld", &nPages, &nResident) != 2)
        nResident = 0;
    std::fclose(f);
    return nResident * (sysconf(_SC_PAGESIZE) / 1024);
}

QList<CxFrame*> MakeRecording(int nFrames, const QSize& size)
{
    QImage imgBase(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(imgBase.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            line[x] = qRgb((x * 255) / size.width(), (y * 255) / size.height(), (x ^ y) & 0x3f);
    }
    QList<CxFrame*> frames;
    QImage img;
    for (int i = 0; i < nFrames; ++i) {
        if (i % 8 == 0) {
            img = imgBase.copy();
            QPainter p(&img);
            p.fillRect(40 + (i / 8) % 40 * 12, 200, 10, 16, Qt::black); // the typed letter
            p.fillRect(
                size.width() - 90, 8, 80, 20, QColor::fromHsv((i / 64) * 30 % 360, 200, 200));
        }
        auto* frame = new CxFrame;
        // A picture of its own, stored against the one before as a recording stores it.
        frame->SetPicture(img, frames.isEmpty() ? CxPicture() : frames.last()->pPixmap);
        frame->nDelay = 10;
        frames.append(frame);
    }
    return frames;
}

// Bytes of the distinct pictures the frames and the undo states hold, counted as full 32-bit
// pixels (what the store keeps of them is less).
qint64 PictureBytes(const QList<CxFrame*>& frames, const QUndoStack& stack)
{
    QSet<qint64> keys;
    qint64 nBytes = 0;
    auto add = [&](const CxPicture& pPicture) {
        if (pPicture && !keys.contains(pPicture->Key())) {
            keys.insert(pPicture->Key());
            nBytes += qint64(pPicture->Width()) * pPicture->Height() * 4;
        }
    };
    for (const CxFrame* frame : frames)
        add(frame->pPixmap);
    for (int i = 0; i < stack.count(); ++i) {
        const auto* cmd = static_cast<const CxEditCommand*>(stack.command(i));
        for (const CxEditorState* state : { &cmd->Before(), &cmd->After() })
            for (const CxEditorState::Frame& f : state->frames)
                add(f.pPicture);
    }
    return nBytes;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int nFrames = argc > 1 ? std::atoi(argv[1]) : 512;
    const QSize size = argc > 3 ? QSize(std::atoi(argv[2]), std::atoi(argv[3])) : QSize(1280, 720);
    if (nFrames < 4 || size.isEmpty()) {
        std::fprintf(stderr, "usage: bench_editops [FRAMES [WIDTH HEIGHT]]\n");
        return 2;
    }

    QList<CxFrame*> frames = MakeRecording(nFrames, size);
    const qint64 nFrameBytes = qint64(nFrames) * size.width() * size.height() * 4;
    std::printf("%d frames of %dx%d, %.0f MB of pixels, %d threads\n", nFrames, size.width(),
        size.height(), nFrameBytes / 1e6, QThread::idealThreadCount());
    glstCaptions.append(new CxCaption(nFrames));
    CxFrameKeeper keeper(&frames);
    QUndoStack stack;
    int nRow = 0;
    auto fnApplied = [&nRow](const CxEditorState& state) { nRow = state.nCurrentRow; };

    std::printf("%-28s %10s %10s %8s\n", "action", "action ms", "undo ms", "frames");
    auto run = [&](const char* pszName, const std::function<void()>& action) {
        QElapsedTimer timer;
        timer.start();
        const CxEditorState before = CaptureEditorState(frames, nRow);
        action();
        keeper.Remember(frames);
        stack.push(new CxEditCommand(QString::fromLatin1(pszName), before,
            CaptureEditorState(frames, 0), &frames, fnApplied));
        const double fAction = timer.nsecsElapsed() / 1e6;
        const qsizetype nAfter = frames.size();
        timer.restart();
        stack.undo();
        const double fUndo = timer.nsecsElapsed() / 1e6;
        std::printf(
            "%-28s %10.1f %10.1f %8lld\n", pszName, fAction, fUndo, static_cast<long long>(nAfter));
    };

    const qint64 nBytesStart = PictureBytes(frames, stack);
    const long nRssStart = ResidentKB();
    run("delete 100 frames (trim)", [&] { TrimFrames(frames, 200, 299); });
    const qint64 nBytesDelete = PictureBytes(frames, stack) - nBytesStart;
    const long nRssDelete = ResidentKB() - nRssStart;
    run("remove every 2nd frame", [&] { RemoveEveryNthFrame(frames, 2); });
    run("speed 2x, all", [&] { ChangeSpeed(frames, {}, 2.0); });
    run("speed 0.5x, 100 rows", [&] {
        QList<int> rows;
        for (int r = 100; r < 200; ++r)
            rows.append(r);
        ChangeSpeed(frames, rows, 0.5);
    });
    run("reverse, all", [&] { ReverseFrames(frames, {}); });
    run("yoyo, all", [&] { YoyoFrames(frames, {}); });
    run("remove duplicates (exact)", [&] { RemoveDuplicateFrames(frames); });
    run("remove duplicates (0.1 %, 8)", [&] { RemoveDuplicateFrames(frames, 0.001, 8); });
    run("crop to 800x500", [&] { CropFrames(frames, glstCaptions, QRect(100, 100, 800, 500)); });

    std::printf("delete + undo: pictures %+lld bytes (%.3f %% of the frames), resident %+ld KB "
                "(%.3f %%)\n",
        static_cast<long long>(nBytesDelete), 100.0 * nBytesDelete / nFrameBytes, nRssDelete,
        100.0 * nRssDelete * 1024 / nFrameBytes);

    stack.clear();
    keeper.Release();
    qDeleteAll(frames);
    FreeCaptions();
    return 0;
}
