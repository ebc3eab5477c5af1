#include "recording/screengrab.h"
#include "tests/support/screenfixture.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <memory>

// The capture loop's grab against known pixels on the X screen, through shared memory and
// through Qt's own grab, inside the screen and across its edge.
class TestScreenGrab : public QObject {
    Q_OBJECT

private slots:
    void sharedMemoryIsUsedWhereOffered();
    void grabShowsTheScreen_data();
    void grabShowsTheScreen();
};

void TestScreenGrab::sharedMemoryIsUsedWhereOffered()
{
    // The test display is a local Xvfb, which offers shared-memory image transfer.
    ScreenGrab grab;
    QVERIFY(grab.UsesSharedMemory());
    ScreenGrab qtOnly(ScreenGrab::QtGrab);
    QVERIFY(!qtOnly.UsesSharedMemory());
}

void TestScreenGrab::grabShowsTheScreen_data()
{
    QTest::addColumn<int>("nMethod");
    QTest::addColumn<QPoint>("ptPattern");
    QTest::addColumn<QRect>("rcInPattern");
    const QSize szScreen = QGuiApplication::primaryScreen()->geometry().size();
    const QPoint ptInside(1040, 300);
    const QPoint ptAtEdge(szScreen.width() - 60, 420);
    for (int nMethod : { int(ScreenGrab::Automatic), int(ScreenGrab::QtGrab) }) {
        const char* pszMethod = nMethod == ScreenGrab::Automatic ? "shared memory" : "Qt";
        QTest::addRow("%s: inside the pattern", pszMethod)
            << nMethod << ptInside << QRect(13, 9, 81, 57);
        QTest::addRow("%s: one pixel", pszMethod) << nMethod << ptInside << QRect(100, 80, 1, 1);
        // Half of the rectangle lies right of the screen: black there, the pattern elsewhere.
        QTest::addRow("%s: across the right edge", pszMethod)
            << nMethod << ptAtEdge << QRect(20, 10, 80, 50);
    }
}

void TestScreenGrab::grabShowsTheScreen()
{
    QFETCH(int, nMethod);
    QFETCH(QPoint, ptPattern);
    QFETCH(QRect, rcInPattern);
    const QImage pattern = MakeTestPattern(QSize(120, 90));
    std::unique_ptr<QWidget> window(ShowPatternOnScreen(pattern, ptPattern));
    const QRect rcScreen = QGuiApplication::primaryScreen()->geometry();
    const QRect rcGlobal = rcInPattern.translated(ptPattern);
    const QRect rcVisible = QRect(ptPattern, pattern.size()) & rcScreen;
    QTRY_VERIFY(SameRgb(GrabScreen(rcVisible), pattern.copy(rcVisible.translated(-ptPattern))));

    QImage expected(rcGlobal.size(), QImage::Format_RGB32);
    expected.fill(Qt::black);
    const QRect rcOnScreen = rcGlobal & rcScreen;
    for (int y = rcOnScreen.top(); y <= rcOnScreen.bottom(); ++y)
        for (int x = rcOnScreen.left(); x <= rcOnScreen.right(); ++x)
            expected.setPixel(x - rcGlobal.x(), y - rcGlobal.y(),
                pattern.pixel(x - ptPattern.x(), y - ptPattern.y()));

    ScreenGrab grab { static_cast<ScreenGrab::Method>(nMethod) };
    const QImage img = grab.Grab(rcGlobal);
    QCOMPARE(img.format(), QImage::Format_RGB32);
    QCOMPARE(img.size(), rcGlobal.size());
    QVERIFY(SameRgb(img, expected));
    // Opaque: an undefined pad byte from the server must not turn into transparency.
    QCOMPARE(qAlpha(img.pixel(0, 0)), 255);
    QCOMPARE(qAlpha(img.pixel(img.width() - 1, img.height() - 1)), 255);
}

QTEST_MAIN(TestScreenGrab)
#include "tst_screengrab.moc"
