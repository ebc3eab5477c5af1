#include "app/countdown.h"

#include <QActionGroup>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <iterator>

namespace {

// Opaque, so what the compositor shows of it is this colour exactly, whatever lies below the
// see-through rectangle: that is how the window tells that the badge has left the screen.
const QColor kBadgeColor(36, 36, 36);
const int kBadgeSide = 120;
// A compositor that never shows the cleared window must not hold the recording back for long.
const int kClearWaitMs = 1000;
const int kClearPollMs = 10;

class CountdownBadge : public QWidget {
public:
    explicit CountdownBadge(QWidget* parent)
        : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hide();
    }

    void SetNumber(int n)
    {
        nNumber = n;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), kBadgeColor);
        QFont font;
        font.setWeight(QFont::Bold);
        font.setPixelSize(std::max(1, height() * 3 / 5));
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(rect(), Qt::AlignCenter, QString::number(nNumber));
    }

private:
    int nNumber = 0;
};

} // namespace

Countdown::Countdown(QWidget* pOwner)
    : QObject(pOwner)
    , pWindow(pOwner)
    , pBadge(new CountdownBadge(pOwner))
{
    connect(&timerSecond, &QTimer::timeout, this, &Countdown::Tick);
    timerClear.setInterval(kClearPollMs);
    connect(&timerClear, &QTimer::timeout, this, &Countdown::WaitUntilCleared);
}

int Countdown::Usable(int nStored)
{
    return std::find(std::begin(kChoices), std::end(kChoices), nStored) != std::end(kChoices)
        ? nStored
        : 0;
}

void Countdown::AddMenu(QMenu* menuMore, int nCurrent, const std::function<void(int)>& fnChosen)
{
    QMenu* menuCountdown = menuMore->addMenu(tr("倒计时"));
    auto* group = new QActionGroup(menuCountdown);
    group->setExclusive(true);
    for (int nSeconds : kChoices) {
        QAction* action = menuCountdown->addAction(tr("%1 秒").arg(nSeconds));
        action->setCheckable(true);
        action->setChecked(nSeconds == nCurrent);
        group->addAction(action);
        connect(action, &QAction::triggered, menuCountdown,
            [fnChosen, nSeconds] { fnChosen(nSeconds); });
    }
}

void Countdown::Start(int nSeconds, const QRect& rcArea)
{
    const int nSide = std::min({ kBadgeSide, rcArea.width(), rcArea.height() });
    pBadge->setGeometry(QRect(QPoint(0, 0), QSize(nSide, nSide))
                            .translated(rcArea.center() - QPoint(nSide / 2, nSide / 2)));
    nLeft = nSeconds;
    static_cast<CountdownBadge*>(pBadge)->SetNumber(nLeft);
    pBadge->show();
    pBadge->raise();
    bRunning = true;
    timerClear.stop();
    timerSecond.start(nSecondMs);
}

void Countdown::Cancel()
{
    bRunning = false;
    timerSecond.stop();
    timerClear.stop();
    pBadge->hide();
    pWindow->repaint();
}

void Countdown::Tick()
{
    if (--nLeft > 0) {
        static_cast<CountdownBadge*>(pBadge)->SetNumber(nLeft);
        return;
    }
    timerSecond.stop();
    // Where the window is now: it may have been moved while the seconds ran.
    rcBadgeGlobal = QRect(pWindow->mapToGlobal(pBadge->pos()), pBadge->size());
    pBadge->hide();
    pWindow->repaint();
    // The window's own pixels are cleared by now, but the compositor shows them a little later;
    // a grab taken before that would record the number.
    clockClear.start();
    timerClear.start();
}

void Countdown::WaitUntilCleared()
{
    if (BadgeOnScreen() && clockClear.elapsed() < kClearWaitMs)
        return;
    timerClear.stop();
    bRunning = false;
    emit finished();
}

bool Countdown::BadgeOnScreen() const
{
    QScreen* pScreen = QGuiApplication::primaryScreen();
    if (pScreen == nullptr)
        return false;
    const QImage img = pScreen
                           ->grabWindow(0, rcBadgeGlobal.x(), rcBadgeGlobal.y(),
                               rcBadgeGlobal.width(), rcBadgeGlobal.height())
                           .toImage()
                           .convertToFormat(QImage::Format_RGB32);
    if (img.isNull())
        return false;
    const QRgb rgbBadge = kBadgeColor.rgb() & 0xffffffu;
    qsizetype nBadge = 0;
    for (int y = 0; y < img.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        nBadge += std::count_if(line, line + img.width(),
            [rgbBadge](QRgb rgb) { return (rgb & 0xffffffu) == rgbBadge; });
    }
    // The digit covers part of the badge; what is left of it is still most of its pixels.
    return nBadge * 2 > qsizetype(img.width()) * img.height();
}
