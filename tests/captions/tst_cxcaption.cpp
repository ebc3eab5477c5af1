#include <QPainter>
#include <QtTest>

#include "captions/cxcaption.h"

// Captions are checked on the pixels Draw leaves in a plain image, painted the way the canvas and
// the encoder paint: a fresh antialiased painter with its default pen and brush.
class TestCxCaption : public QObject {
    Q_OBJECT

private:
    static constexpr QRgb kBackground = 0xff0000ff; // pure blue: no blend of it looks dark

    static QImage Paint(CxCaption& caption, QSize size = QSize(400, 140))
    {
        QImage img(size, QImage::Format_RGB32);
        img.fill(kBackground);
        QPainter painter(&img);
        painter.setRenderHint(QPainter::Antialiasing);
        caption.Draw(&painter);
        return img;
    }

    static bool IsYellow(QRgb c) { return qRed(c) > 230 && qGreen(c) > 230 && qBlue(c) < 25; }
    static bool IsDark(QRgb c) { return qRed(c) < 60 && qGreen(c) < 60 && qBlue(c) < 60; }

    template <typename Pred> static QRect BoundsOf(const QImage& img, Pred pred)
    {
        QRect r;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (pred(img.pixel(x, y)))
                    r |= QRect(x, y, 1, 1);
        return r;
    }

    // The pixmap as painted over the background at its own size.
    static QImage OverBackground(const QPixmap& pix)
    {
        QImage img(pix.size(), QImage::Format_RGB32);
        img.fill(kBackground);
        QPainter painter(&img);
        painter.drawPixmap(0, 0, pix);
        return img;
    }

    // True when rows [0, nRows) of want equal img at (x, y).
    static bool SameRows(const QImage& img, int x, int y, const QImage& want, int nRows)
    {
        for (int j = 0; j < nRows; ++j)
            for (int i = 0; i < want.width(); ++i)
                if (img.pixel(x + i, y + j) != want.pixel(i, j))
                    return false;
        return true;
    }

    // The same drawing up to antialiasing: the rasterizer's coverage of a glyph edge may differ by
    // a few levels between positions, never more.
    static bool Alike(const QImage& a, const QImage& b)
    {
        int nMax = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x) {
                const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
                nMax = qMax(nMax,
                    qMax(qAbs(qRed(p) - qRed(q)),
                        qMax(qAbs(qGreen(p) - qGreen(q)), qAbs(qBlue(p) - qBlue(q)))));
            }
        return nMax <= 8;
    }

    static bool AllBackground(const QImage& img, const QRect& rc)
    {
        for (int y = rc.top(); y <= rc.bottom(); ++y)
            for (int x = rc.left(); x <= rc.right(); ++x)
                if (img.pixel(x, y) != kBackground)
                    return false;
        return true;
    }

private slots:
    void newCaptionIsYellowWithBlackOutlineInItsBox()
    {
        CxCaption caption(20);
        QCOMPARE(caption.nStartFrame, 1);
        QCOMPARE(caption.nEndFrame, 20);
        const QImage img = Paint(caption);

        const QRect rcBox = caption.getCaptionRct();
        QCOMPARE(rcBox.topLeft(), QPoint(10, 10));
        QVERIFY(rcBox.width() > 36 && rcBox.height() > 18);

        // The fill sits inside the box's margins: 18 pixels (half a button) left and top of it.
        const QRect rcFill = BoundsOf(img, IsYellow);
        QVERIFY2(rcFill.width() > 100, "the text is filled in yellow");
        QVERIFY(rcFill.left() >= 28 && rcFill.top() >= 28);
        QVERIFY(rcFill.right() <= rcBox.right() && rcFill.bottom() <= rcBox.bottom() + 4);

        // About half the 8-pixel outline shows outside the glyphs on every side.
        const QRect rcOutline = BoundsOf(img, IsDark);
        QVERIFY(rcOutline.contains(rcFill));
        QVERIFY(rcFill.left() - rcOutline.left() >= 3);
        QVERIFY(rcFill.top() - rcOutline.top() >= 3);
        QVERIFY(rcOutline.right() - rcFill.right() >= 3);
        QVERIFY(rcOutline.bottom() - rcFill.bottom() >= 3);

        // Nothing at all is painted above or left of the outline's reach.
        QVERIFY(AllBackground(img, QRect(0, 0, img.width(), 23)));
        QVERIFY(AllBackground(img, QRect(0, 0, 23, img.height())));
    }

    void zeroOutlineWidthOnlyFills()
    {
        CxCaption caption(1);
        caption.nOutlineWidth = 0;
        const QImage img = Paint(caption);
        QVERIFY(!BoundsOf(img, IsYellow).isEmpty());
        QVERIFY2(BoundsOf(img, IsDark).isEmpty(), "no outline and no contour line");
    }

    void fillCoversTheInnerHalfOfTheOutline()
    {
        // The fill is painted last, so the glyphs keep their whole area in the text colour and
        // the outline shows only outside them.
        CxCaption outlined(1);
        CxCaption plain(1);
        plain.nOutlineWidth = 0;
        const auto yellowCount = [](const QImage& img) {
            int n = 0;
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x)
                    n += IsYellow(img.pixel(x, y)) ? 1 : 0;
            return n;
        };
        const int nOutlined = yellowCount(Paint(outlined));
        const int nPlain = yellowCount(Paint(plain));
        QVERIFY(nPlain > 1000);
        QVERIFY2(qAbs(nOutlined - nPlain) * 20 < nPlain,
            qPrintable(QStringLiteral("%1 against %2").arg(nOutlined).arg(nPlain)));
    }

    void drawsAtItsPositionAndClipsOutsideTheFrame()
    {
        CxCaption caption(1);
        const QImage atHome = Paint(caption, QSize(600, 260));
        caption.setPos(100, 60);
        const QImage moved = Paint(caption, QSize(600, 260));
        QCOMPARE(caption.getCaptionRct().topLeft(), QPoint(100, 60));
        QVERIFY(Alike(moved.copy(90, 50, 500, 200), atHome.copy(0, 0, 500, 200)));

        // Dragged past the top left corner: what remains is the lower right part of the same
        // drawing.
        caption.setPos(-40, -30);
        const QImage clipped = Paint(caption, QSize(600, 260));
        QVERIFY(Alike(clipped.copy(0, 0, 500, 200), atHome.copy(50, 40, 500, 200)));
    }

    void selectedCaptionShowsBothButtons_data()
    {
        QTest::addColumn<bool>("bSelected");
        QTest::newRow("selected") << true;
        QTest::newRow("unselected") << false;
    }

    void selectedCaptionShowsBothButtons()
    {
        QFETCH(bool, bSelected);
        CxCaption caption(3);
        QCOMPARE(caption.pixClose.size(), QSize(36, 36));
        QCOMPARE(caption.pixEdit.size(), QSize(36, 36));
        caption.bSelected = bSelected;
        const QImage img = Paint(caption);

        QCOMPARE(caption.getCloseBtnRct(), QRect(10, 10, 36, 36));
        QCOMPARE(caption.getEditBtnRct(), QRect(10 + caption.nWidth - 36, 10, 36, 36));
        const QRect rcClose = caption.getCloseBtnRct();
        const QRect rcEdit = caption.getEditBtnRct();

        // The top 12 rows of each button lie above the text and its outline, so there the painted
        // image must be the button itself, or plain background without selection.
        const int nRows = 12;
        if (bSelected) {
            QVERIFY(
                SameRows(img, rcClose.x(), rcClose.y(), OverBackground(caption.pixClose), nRows));
            QVERIFY(SameRows(img, rcEdit.x(), rcEdit.y(), OverBackground(caption.pixEdit), nRows));
        } else {
            QVERIFY(AllBackground(img, QRect(0, 0, img.width(), 10 + nRows)));
        }
    }
};

QTEST_MAIN(TestCxCaption)
#include "tst_cxcaption.moc"
