#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QtTest>

#include <cmath>

#include "../preview/modal.h"
#include "captions/canvaswnd.h"
#include "captions/captionsettingdlg.h"
#include "captions/cxcaption.h"
#include "tests/support/screenfixture.h"

// The canvas inside a stand-in for the frame editor: a plain window holding the canvas at a fixed
// 640x480 and a thumbnail list with one entry per frame, which is all the canvas asks of its
// parent. Frames are solid green so the frame, the background and yellow caption text are told
// apart pixel by pixel.
class TestCanvasWnd : public QObject {
    Q_OBJECT

private:
    static constexpr QRgb kFrame = 0xff008000;
    static constexpr QRgb kBackground = 0xff800080;

    struct Editor {
        QWidget window;
        QListWidget* lstFrames = nullptr;
        CanvasWnd* pCanvas = nullptr;
        QPixmap pixFrame;

        Editor(QSize szFrame, int nFrames)
            : pixFrame(szFrame)
        {
            pixFrame.fill(QColor::fromRgb(kFrame));
            window.resize(800, 480);
            pCanvas = new CanvasWnd(&window);
            pCanvas->setGeometry(0, 0, 640, 480);
            pCanvas->setAutoFillBackground(true);
            QPalette pal = pCanvas->palette();
            pal.setColor(QPalette::Window, QColor::fromRgb(kBackground));
            pCanvas->setPalette(pal);
            lstFrames = new QListWidget(&window);
            lstFrames->setGeometry(650, 0, 140, 480);
            for (int i = 0; i < nFrames; ++i)
                lstFrames->addItem(QString::number(i + 1));
        }

        // Shows the window with the frame; true once the canvas has painted it.
        bool Show()
        {
            pCanvas->setFrame(CxFrameStore::Instance().Store(pixFrame.toImage()));
            window.show();
            if (!QTest::qWaitForWindowExposed(&window))
                return false;
            // Painted and on the screen: the compositor may show an older picture for a while on
            // a busy machine, so wait until the screen shows exactly what the canvas paints.
            return QTest::qWaitFor(
                [this] { return !pCanvas->rctImage.isNull() && SameRgb(Shown(), Painted()); },
                20000);
        }

        // What the canvas paints, rendered off the screen.
        QImage Painted() const { return pCanvas->grab().toImage(); }

        // The screen once it shows what the canvas paints now (after a drag, say).
        QImage Settled() const
        {
            QImage shown;
            // Giving up only ends the wait; the caller checks the pixels itself.
            const bool bSettled
                = QTest::qWaitFor([&] { return SameRgb(shown = Shown(), Painted()); }, 20000);
            Q_UNUSED(bSettled);
            return shown;
        }

        // What the canvas shows on the screen, as the user sees it.
        QImage Shown() const
        {
            return GrabScreen(QRect(pCanvas->mapToGlobal(QPoint(0, 0)), pCanvas->size()));
        }

        // The widget point that shows frame pixel (fx, fy).
        QPoint At(int fx, int fy) const
        {
            const QRect& rc = pCanvas->rctImage;
            const double f = pCanvas->fScale;
            return QPoint(rc.left() + static_cast<int>(std::ceil(fx / f)),
                rc.top() + static_cast<int>(std::ceil(fy / f)));
        }
    };

    // A caption added the way the editor adds one, at (x, y).
    static CxCaption* AddCaption(int nFrames, int x, int y)
    {
        auto* pCaption = new CxCaption(nFrames);
        pCaption->setPos(x, y);
        glstCaptions.append(pCaption);
        return pCaption;
    }

    static bool IsYellow(QRgb c) { return qRed(c) > 230 && qGreen(c) > 230 && qBlue(c) < 25; }

    static int Count(const QImage& img, const QRect& rc, bool (*pred)(QRgb))
    {
        int n = 0;
        for (int y = qMax(0, rc.top()); y <= qMin(img.height() - 1, rc.bottom()); ++y)
            for (int x = qMax(0, rc.left()); x <= qMin(img.width() - 1, rc.right()); ++x)
                n += pred(img.pixel(x, y)) ? 1 : 0;
        return n;
    }

private slots:
    void init() { FreeCaptions(); }
    void cleanup() { FreeCaptions(); }

    void fitsFrameAndMapsClicks_data()
    {
        QTest::addColumn<QSize>("szFrame");
        QTest::addColumn<float>("fScale");
        QTest::addColumn<QRect>("rctImage");
        QTest::addColumn<QPoint>("ptClick");
        QTest::addColumn<QPoint>("ptFrame");

        QTest::newRow("1280x720 is halved") << QSize(1280, 720) << 2.0f << QRect(-1, 59, 640, 360)
                                            << QPoint(100, 100) << QPoint(202, 82);
        QTest::newRow("320x240 keeps its size")
            << QSize(320, 240) << 1.0f << QRect(159, 119, 320, 240) << QPoint(200, 200)
            << QPoint(41, 81);
        QTest::newRow("640x480 fills the canvas")
            << QSize(640, 480) << 1.0f << QRect(-1, -1, 640, 480) << QPoint(1, 1) << QPoint(2, 2);
        QTest::newRow("tall frame fits the height")
            << QSize(480, 960) << 2.0f << QRect(199, -1, 240, 480) << QPoint(300, 300)
            << QPoint(202, 602);
    }

    void fitsFrameAndMapsClicks()
    {
        QFETCH(QSize, szFrame);
        QFETCH(QRect, rctImage);
        QFETCH(QPoint, ptClick);
        QFETCH(QPoint, ptFrame);

        Editor editor(szFrame, 3);
        // A caption whose body holds the frame point the click lands on, away from its buttons.
        CxCaption* pCaption = AddCaption(3, ptFrame.x() - 40, ptFrame.y() - 30);
        QVERIFY(editor.Show());
        QTEST(editor.pCanvas->fScale, "fScale");
        QCOMPARE(editor.pCanvas->rctImage, rctImage);

        // The frame covers exactly the drawn rectangle (clipped to the widget), the background
        // shows around it.
        const QImage shown = editor.Shown();
        const QRect rcVisible = rctImage & QRect(0, 0, 640, 480);
        QCOMPARE(shown.pixel(rcVisible.topLeft()), kFrame);
        QCOMPARE(shown.pixel(rcVisible.bottomRight()), kFrame);
        if (rcVisible.left() > 0)
            QCOMPARE(shown.pixel(rcVisible.left() - 1, rcVisible.top()), kBackground);
        if (rcVisible.right() < 639)
            QCOMPARE(shown.pixel(rcVisible.right() + 1, rcVisible.bottom()), kBackground);
        if (rcVisible.top() > 0)
            QCOMPARE(shown.pixel(rcVisible.left(), rcVisible.top() - 1), kBackground);
        if (rcVisible.bottom() < 479)
            QCOMPARE(shown.pixel(rcVisible.right(), rcVisible.bottom() + 1), kBackground);

        // The press grabs the caption 40, 30 frame pixels from its corner: the click's frame
        // point. A move of 10, 5 widget pixels then moves it by that much times the scale.
        QTest::mousePress(editor.pCanvas, Qt::LeftButton, {}, ptClick);
        QVERIFY(pCaption->bSelected);
        QCOMPARE(
            QPoint(editor.pCanvas->nDragOffsetX, editor.pCanvas->nDragOffsetY), QPoint(40, 30));
        const QPoint ptFrom = pCaption->getCaptionRct().topLeft();
        QTest::mouseMove(editor.pCanvas, ptClick + QPoint(10, 5));
        const int f = static_cast<int>(editor.pCanvas->fScale);
        QCOMPARE(pCaption->getCaptionRct().topLeft(), ptFrom + QPoint(10 * f, 5 * f));
        QTest::mouseRelease(editor.pCanvas, Qt::LeftButton, {}, ptClick + QPoint(10, 5));
        QVERIFY(!pCaption->bSelected);
    }

    void clickOutsideTheFrameChangesNothing_data()
    {
        QTest::addColumn<QSize>("szFrame");
        QTest::addColumn<QPoint>("ptCaption");
        QTest::addColumn<QPoint>("ptClick");
        QTest::addColumn<QPoint>("ptMove"); // still outside

        // Each caption was dragged past the frame's edge so that its delete corner reaches out
        // there: mapped without the bound, the click would delete it.
        QTest::newRow("above a halved frame")
            << QSize(1280, 720) << QPoint(100, -20) << QPoint(60, 55) << QPoint(80, 50);
        QTest::newRow("left of a small frame")
            << QSize(320, 240) << QPoint(-20, 50) << QPoint(150, 180) << QPoint(140, 200);
        QTest::newRow("right of a small frame")
            << QSize(320, 240) << QPoint(300, 50) << QPoint(480, 180) << QPoint(490, 200);
        QTest::newRow("below a small frame")
            << QSize(320, 240) << QPoint(100, 230) << QPoint(270, 360) << QPoint(290, 370);
    }

    void clickOutsideTheFrameChangesNothing()
    {
        QFETCH(QSize, szFrame);
        QFETCH(QPoint, ptCaption);
        QFETCH(QPoint, ptClick);

        Editor editor(szFrame, 3);
        CxCaption* pCaption = AddCaption(3, ptCaption.x(), ptCaption.y());
        pCaption->bSelected = true;
        QVERIFY(editor.Show());
        QVERIFY(!editor.pCanvas->rctImage.contains(ptClick));

        QTest::mousePress(editor.pCanvas, Qt::LeftButton, {}, ptClick);
        QCOMPARE(glstCaptions.size(), 1);
        QVERIFY2(pCaption->bSelected, "the press neither selects nor deselects");
        QFETCH(QPoint, ptMove);
        QVERIFY(!editor.pCanvas->rctImage.contains(ptMove));
        QTest::mouseMove(editor.pCanvas, ptMove);
        QCOMPARE(pCaption->getCaptionRct().topLeft(), ptCaption);
        QTest::mouseRelease(editor.pCanvas, Qt::LeftButton, {}, ptMove);
        QCOMPARE(glstCaptions.size(), 1);
    }

    void buttonsAreLiveOnAnUnselectedCaption_data()
    {
        QTest::addColumn<QString>("strPlace");
        QTest::addColumn<int>("nCaptionsLeft");
        QTest::addColumn<bool>("bSelected");
        QTest::addColumn<bool>("bSettingsOpened");

        QTest::newRow("delete corner") << "close" << 0 << false << false;
        QTest::newRow("edit corner") << "edit" << 1 << false << true;
        QTest::newRow("body") << "body" << 1 << true << false;
        QTest::newRow("below the box") << "below" << 1 << false << false;
    }

    void buttonsAreLiveOnAnUnselectedCaption()
    {
        QFETCH(QString, strPlace);
        Editor editor(QSize(640, 360), 7);
        CxCaption* pCaption = AddCaption(7, 100, 100);
        QVERIFY(editor.Show());
        QVERIFY(Count(editor.Shown(), QRect(0, 0, 640, 480), IsYellow) > 500);
        QVERIFY(!pCaption->bSelected);

        const QRect rcBox = pCaption->getCaptionRct();
        QPoint pt;
        if (strPlace == QLatin1String("close"))
            pt = pCaption->getCloseBtnRct().center();
        else if (strPlace == QLatin1String("edit"))
            pt = pCaption->getEditBtnRct().center();
        else if (strPlace == QLatin1String("body"))
            pt = rcBox.center();
        else
            pt = QPoint(rcBox.center().x(), rcBox.bottom() + 3);

        // The settings open on the editor with its frame count; the test only looks and closes.
        bool bOpened = false;
        QString strRange;
        QString strText;
        ModalScript script;
        script.then([&](QWidget* w) {
            auto* pDlg = qobject_cast<CaptionSettingDlg*>(w);
            if (!pDlg) {
                w->close();
                return;
            }
            bOpened = pDlg->parentWidget() == &editor.window;
            for (QLabel* lbl : pDlg->findChildren<QLabel*>())
                if (lbl->text().endsWith(QLatin1Char(')')))
                    strRange = lbl->text().section(QLatin1Char('\n'), 1);
            strText = pDlg->findChild<QLineEdit*>(QStringLiteral("edtCaption"))->text();
            pDlg->reject();
        });

        const QPoint ptWidget = editor.At(pt.x(), pt.y());
        const QRect rcClose
            = pCaption->getCloseBtnRct().translated(editor.pCanvas->rctImage.topLeft());
        const QImage before = editor.Shown();
        QTest::mousePress(editor.pCanvas, Qt::LeftButton, {}, ptWidget);
        QTEST(bOpened, "bSettingsOpened");
        if (bOpened) {
            QVERIFY(script.done());
            QCOMPARE(strRange, QStringLiteral("(1-7)"));
            QCOMPARE(strText, QStringLiteral("Modify Me"));
        }
        QTEST(static_cast<int>(glstCaptions.size()), "nCaptionsLeft");

        // A deleted caption leaves the screen at once; a selected one shows its delete button.
        if (glstCaptions.isEmpty()) {
            QTRY_COMPARE(Count(editor.Shown(), QRect(0, 0, 640, 480), IsYellow), 0);
        } else {
            QTEST(pCaption->bSelected, "bSelected");
            if (pCaption->bSelected)
                QTRY_VERIFY(editor.Shown().copy(rcClose) != before.copy(rcClose));
        }
        QTest::mouseRelease(editor.pCanvas, Qt::LeftButton, {}, ptWidget);
    }

    void earliestCaptionWinsInTheOverlap_data()
    {
        QTest::addColumn<int>("nCurFrame");
        QTest::addColumn<int>("nSelected"); // index of the caption the click selects

        QTest::newRow("both cover the frame") << 2 << 0;
        QTest::newRow("only the later one covers it") << 4 << 1;
    }

    void earliestCaptionWinsInTheOverlap()
    {
        QFETCH(int, nCurFrame);
        QFETCH(int, nSelected);
        Editor editor(QSize(640, 360), 5);
        CxCaption* pFirst = AddCaption(5, 60, 60);
        pFirst->nEndFrame = 3;
        pFirst->clrText = Qt::red;
        CxCaption* pSecond = AddCaption(5, 60, 60); // exactly over the first
        editor.pCanvas->nCurFrame = nCurFrame;
        QVERIFY(editor.Show());

        // The later caption is painted on top: its yellow shows, not the first one's red.
        const QRect rcBox = pSecond->getCaptionRct().translated(editor.pCanvas->rctImage.topLeft());
        QVERIFY(Count(editor.Shown(), rcBox, IsYellow) > 500);

        QTest::mousePress(editor.pCanvas, Qt::LeftButton, {},
            editor.At(
                pSecond->getCaptionRct().center().x(), pSecond->getCaptionRct().center().y()));
        QCOMPARE(pFirst->bSelected, nSelected == 0);
        QCOMPARE(pSecond->bSelected, nSelected == 1);
        QTest::mouseRelease(editor.pCanvas, Qt::LeftButton);
    }

    void showsOnlyCaptionsCoveringTheFrame_data()
    {
        QTest::addColumn<int>("nCurFrame");
        QTest::addColumn<bool>("bShown");
        QTest::newRow("frame before the range") << 2 << false;
        QTest::newRow("first frame of the range") << 3 << true;
        QTest::newRow("last frame of the range") << 5 << true;
        QTest::newRow("frame after the range") << 6 << false;
    }

    void showsOnlyCaptionsCoveringTheFrame()
    {
        QFETCH(int, nCurFrame);
        QFETCH(bool, bShown);
        Editor editor(QSize(640, 360), 8);
        CxCaption* pCaption = AddCaption(8, 100, 100);
        pCaption->nStartFrame = 3;
        pCaption->nEndFrame = 5;
        editor.pCanvas->nCurFrame = nCurFrame;
        QVERIFY(editor.Show());
        QCOMPARE(Count(editor.Shown(), QRect(0, 0, 640, 480), IsYellow) > 500, bShown);

        // A caption that is not shown cannot be hit either, not even its delete corner.
        QTest::mouseClick(editor.pCanvas, Qt::LeftButton, {}, editor.At(110, 110));
        QCOMPARE(glstCaptions.isEmpty(), bShown);
    }

    void dragsPastTheFrameEdge()
    {
        Editor editor(QSize(320, 240), 2);
        CxCaption* pCaption = AddCaption(2, 10, 10);
        QVERIFY(editor.Show());
        const QRect rcImage = editor.pCanvas->rctImage;
        QCOMPARE(rcImage, QRect(159, 119, 320, 240));

        // Grabbed 60, 40 from its corner and brought to the frame's top left pixel: the caption
        // now starts outside the frame, and only its part on the frame is drawn.
        const QPoint ptGrab = rcImage.topLeft() + QPoint(70, 50);
        QTest::mousePress(editor.pCanvas, Qt::LeftButton, {}, ptGrab);
        QVERIFY(pCaption->bSelected);
        QTest::mouseMove(editor.pCanvas, rcImage.topLeft() + QPoint(30, 20));
        QTest::mouseMove(editor.pCanvas, rcImage.topLeft());
        QCOMPARE(pCaption->getCaptionRct().topLeft(), QPoint(-60, -40));

        // Past the frame the pointer is not followed: the caption stays where it was.
        QTest::mouseMove(editor.pCanvas, rcImage.topLeft() - QPoint(20, 20));
        QCOMPARE(pCaption->getCaptionRct().topLeft(), QPoint(-60, -40));
        QTest::mouseRelease(editor.pCanvas, Qt::LeftButton, {}, rcImage.topLeft() - QPoint(20, 20));
        QVERIFY(!pCaption->bSelected);
        QCOMPARE(pCaption->getCaptionRct().topLeft(), QPoint(-60, -40));

        const QImage shown = editor.Settled();
        QVERIFY2(Count(shown, rcImage, IsYellow) > 100, "the part on the frame is drawn");
        QCOMPARE(Count(shown, QRect(0, 0, 640, 480), IsYellow), Count(shown, rcImage, IsYellow));
        QCOMPARE(shown.pixel(rcImage.left() - 1, rcImage.top() + 5), kBackground);
        QCOMPARE(shown.pixel(rcImage.left() + 5, rcImage.top() - 1), kBackground);

        // Dragged back by a part still on the frame, it returns.
        const QRect rcBox = pCaption->getCaptionRct() & QRect(QPoint(0, 0), rcImage.size());
        const QPoint ptBody = rcBox.center();
        QTest::mousePress(editor.pCanvas, Qt::LeftButton, {}, editor.At(ptBody.x(), ptBody.y()));
        QVERIFY(pCaption->bSelected);
        QTest::mouseMove(editor.pCanvas, editor.At(ptBody.x() + 60, ptBody.y() + 40));
        QTest::mouseRelease(editor.pCanvas, Qt::LeftButton);
        QCOMPARE(pCaption->getCaptionRct().topLeft(), QPoint(0, 0));
    }

    void withoutAFrameShowsNothingAndIgnoresTheMouse_data()
    {
        QTest::addColumn<bool>("bShownBefore");
        QTest::newRow("never given a frame") << false;
        QTest::newRow("frame taken away") << true;
    }

    void withoutAFrameShowsNothingAndIgnoresTheMouse()
    {
        QFETCH(bool, bShownBefore);
        Editor editor(QSize(640, 480), 2);
        CxCaption* pCaption = AddCaption(2, 0, 0);
        if (bShownBefore) {
            QVERIFY(editor.Show());
            editor.pCanvas->setFrame(nullptr);
        } else {
            editor.window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&editor.window));
        }
        QTRY_COMPARE(editor.Shown().pixel(320, 240), kBackground);
        const QImage shown = editor.Shown();
        QCOMPARE(shown.pixel(0, 0), kBackground);
        QCOMPARE(shown.pixel(320, 240), kBackground);
        QCOMPARE(shown.pixel(639, 479), kBackground);

        // Where the caption's delete corner and body were, nothing happens.
        QTest::mousePress(editor.pCanvas, Qt::LeftButton, {}, QPoint(100, 40));
        QVERIFY(!pCaption->bSelected);
        QTest::mouseRelease(editor.pCanvas, Qt::LeftButton, {}, QPoint(100, 40));
        QTest::mouseClick(editor.pCanvas, Qt::LeftButton, {}, QPoint(10, 10));
        QCOMPARE(glstCaptions.size(), 1);
    }
};

QTEST_MAIN(TestCanvasWnd)
#include "tst_canvaswnd.moc"
