/*
 * Puts a known picture on the screen, reads the screen back and compares the two by colour alone;
 * ShowPatternOnScreen uses the grab and the comparison itself to learn when its window has
 * appeared. The other half deals with modal dialogs: while one runs, the test's own code is
 * blocked, so a timer polling every 20 ms acts from inside the dialog's event loop. Arm and
 * RunWhenModal must therefore be called before the code that opens the dialog.
 */
#include "tests/support/screenfixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <memory>

namespace {

// The watchers give up after ten seconds, so a test that failed early leaves no timer running.
const int kMaxPolls = 500;

// Bypassing the window manager keeps it from framing or moving the window, so the picture's first
// pixel lies at the point asked for. The picture fills the fixed size, so no background needs to
// be painted first.
class PatternWindow : public QWidget {
public:
    explicit PatternWindow(const QImage& pattern)
        : QWidget(nullptr,
            Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint)
        , imgPattern(pattern)
    {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAttribute(Qt::WA_NoSystemBackground);
        setFixedSize(pattern.size());
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.drawImage(0, 0, imgPattern);
    }

private:
    QImage imgPattern;
};

} // namespace

QImage MakeTestPattern(const QSize& size)
{
    QImage img(size, QImage::Format_RGB32);
    const int w = size.width();
    const int h = size.height();
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const bool bRight = x >= w / 2;
            const bool bBottom = y >= h / 2;
            const int r = bRight ? 230 : 20;
            const int g = bBottom ? 200 : 40;
            // In a 320x240 pattern pixel (0, 0) is (20, 40, 0) and pixel (319, 239) is (230, 183,
            // 255), its green being (200 + 239) % 256. qMax avoids a division by zero when the
            // width is 1.
            const int b = (x * 255) / qMax(1, w - 1);
            img.setPixel(x, y, qRgb(r, (g + y) % 256, b));
        }
    }
    return img;
}

QWidget* ShowPatternOnScreen(const QImage& pattern, const QPoint& ptGlobal)
{
    auto* window = new PatternWindow(pattern);
    window->move(ptGlobal);
    window->show();
    window->raise();
    // Only the part on the screen can show; a window may hang over the screen's edge.
    const QRect rc = QRect(ptGlobal, pattern.size()) & QGuiApplication::primaryScreen()->geometry();
    // Back to the picture's own coordinates: 320x240 placed at (-20, 0) on a screen starting at
    // (0, 0) leaves 300x240 visible, taken from (20, 0) of the picture.
    const QImage visible = pattern.copy(rc.translated(-ptGlobal));
    // The compositor shows a new window a little later than it is mapped; a busy machine may take
    // seconds. The caller checks the pixels itself, so giving up here only ends the wait.
    const bool bShown = QTest::qWaitFor([&] { return SameRgb(GrabScreen(rc), visible); }, 20000);
    Q_UNUSED(bShown);
    return window;
}

QImage GrabScreen(const QRect& rcGlobal)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen->grabWindow(0, rcGlobal.x(), rcGlobal.y(), rcGlobal.width(), rcGlobal.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

bool SameRgb(const QImage& a, const QImage& b)
{
    // Two null images have equal sizes and no pixels, so they count as the same.
    if (a.size() != b.size())
        return false;
    const QImage ca = a.convertToFormat(QImage::Format_RGB32);
    const QImage cb = b.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < ca.height(); ++y)
        for (int x = 0; x < ca.width(); ++x)
            if ((ca.pixel(x, y) & 0xffffff) != (cb.pixel(x, y) & 0xffffff))
                return false;
    return true;
}

MessageBoxCatcher::~MessageBoxCatcher() { delete pTimer.data(); }

void MessageBoxCatcher::Arm()
{
    bSeen = false;
    // Arming again replaces a watcher still running; the QPointer is null if that timer has
    // already deleted itself.
    delete pTimer.data();
    auto* timer = new QTimer;
    pTimer = timer;
    timer->setInterval(20);
    auto nPolls = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, timer, [this, timer, nPolls] {
        if (++*nPolls > kMaxPolls) {
            timer->stop();
            timer->deleteLater();
            return;
        }
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box == nullptr || !box->isVisible())
                continue;
            strTitle = box->windowTitle();
            strText = box->text();
            bSeen = true;
            // Stopped before the click, because the click may run code with an event loop of its
            // own, where another tick would answer a second box. The timer is deleted later since
            // this is its own handler.
            timer->stop();
            timer->deleteLater();
            const QList<QAbstractButton*> buttons = box->buttons();
            if (!buttons.isEmpty())
                buttons.first()->click();
            else
                box->close();
            return;
        }
    });
    timer->start();
}

void RunWhenModal(std::function<void()> fnInside)
{
    auto* timer = new QTimer;
    timer->setInterval(20);
    auto nPolls = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, fnInside, nPolls] {
        // The 501st tick, after about ten seconds, gives up without ever calling fnInside.
        const bool bGiveUp = ++*nPolls > kMaxPolls;
        if (!bGiveUp && QApplication::activePopupWidget() == nullptr
            && QApplication::activeModalWidget() == nullptr)
            return;
        // fnInside may process events itself; a timer still running would then call it a second
        // time.
        timer->stop();
        timer->deleteLater();
        if (!bGiveUp)
            fnInside();
    });
    timer->start();
}
