#include "bench/pointercost.h"

#include "recording/cursoroverlay.h"
#include "recording/screengrab.h"

#include <QCoreApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QPainter>
#include <QPixmap>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double Ms(qint64 nNs) { return double(nNs) / 1e6; }

// A themed pointer's usual size, with soft edges so every pixel is blended.
QCursor BenchCursor()
{
    QImage img(32, 32, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter painter(&img);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0, 0, 0, 200), 2));
    painter.setBrush(QColor(255, 255, 255, 220));
    const QPointF arrow[]
        = { { 1, 1 }, { 1, 26 }, { 8, 19 }, { 14, 30 }, { 19, 28 }, { 13, 17 }, { 23, 17 } };
    painter.drawPolygon(arrow, 7);
    painter.end();
    return QCursor(QPixmap::fromImage(img), 1, 1);
}

} // namespace

void PrintPointerCost(QWidget* wgtUnderPointer)
{
    const QRect rc(0, 0, 1280, 720);
    wgtUnderPointer->setCursor(BenchCursor());
    QCursor::setPos(rc.center());
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

    ScreenGrab grab;
    CursorOverlay cursor;
    if (!cursor.Usable()) {
        std::printf("\npointer: the X server does not offer its image\n");
        return;
    }
    const CxPointerImage pointer = cursor.Fetch();
    const int nRepeat = 1000;
    std::printf("\nmouse pointer in a 1280x720 frame (%dx%d image, median of %d)\n",
        pointer.img.width(), pointer.img.height(), nRepeat);

    std::vector<double> grabOnly, pointerCode, passGrowth, roundTrip, blendOnly;
    QElapsedTimer clock;
    QImage img;
    // The grab alone, or as the capture loop does it with the pointer: the request goes out
    // before the grab, the answer is taken and drawn after it. Returns the pass's time and, for
    // the second, adds the time spent in the pointer's own code.
    auto pass = [&](bool bPointer) {
        clock.start();
        if (bPointer)
            cursor.Request();
        const qint64 nRequestNs = clock.nsecsElapsed();
        img = grab.Grab(rc);
        const qint64 nGrabbedNs = clock.nsecsElapsed();
        if (bPointer) {
            cursor.DrawInto(img, rc);
            const qint64 nDoneNs = clock.nsecsElapsed();
            pointerCode.push_back(Ms(nRequestNs + nDoneNs - nGrabbedNs));
            return Ms(nDoneNs);
        }
        return Ms(nGrabbedNs);
    };
    for (int i = 0; i < nRepeat; ++i) {
        // Side by side and in turns, so a busy machine weighs on both alike; the pass's growth
        // is the median of the pairs' differences.
        const bool bPointerFirst = i % 2 == 1;
        const double fFirst = pass(bPointerFirst);
        const double fSecond = pass(!bPointerFirst);
        const double fAlone = bPointerFirst ? fSecond : fFirst;
        const double fWith = bPointerFirst ? fFirst : fSecond;
        grabOnly.push_back(fAlone);
        passGrowth.push_back(fWith - fAlone);

        // Asked and drawn with nothing to travel beside: a round trip of its own.
        clock.start();
        cursor.DrawInto(img, rc);
        roundTrip.push_back(Ms(clock.nsecsElapsed()));

        clock.start();
        CursorOverlay::Blend(img, QPoint(0, 0), pointer);
        blendOnly.push_back(Ms(clock.nsecsElapsed()));
    }
    const double fGrab = Median(grabOnly);
    const double fGrowth = Median(passGrowth);
    const double fPointer = Median(pointerCode);
    std::printf("%-44s %8.3f ms\n", "grab alone", fGrab);
    // The server answers the pointer's request before it reads the screen, so the pass can
    // grow by more than the time spent in the pointer's own code: both are shown.
    std::printf("%-44s %8.3f ms %6.2f %% of the grab (goal 5 %%)\n",
        "what the pointer adds to the pass", fGrowth, fGrowth / fGrab * 100);
    std::printf("%-44s %8.3f ms %6.2f %% of the grab\n", "spent in the pointer's code", fPointer,
        fPointer / fGrab * 100);
    std::printf("%-44s %8.3f ms\n", "pointer on its own (round trip + draw)", Median(roundTrip));
    std::printf("%-44s %8.3f ms\n", "blend only", Median(blendOnly));
}
