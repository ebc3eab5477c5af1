/*
 * Builds a pointer image with known pixels, moves the pointer to a chosen place and checks that a
 * frame shows it there. MovePointerTo hands back the record that CursorOverlay fetched, and
 * PointerMismatch blends that record's image over the screen image and compares the result with
 * the frame. The blend is computed here, so the check does not lean on the code that drew the
 * frame.
 */
#include "tests/support/pointerfixture.h"

#include <QPainter>
#include <QPixmap>
#include <QTest>

#include <cstdlib>

QImage TestCursorImage()
{
    QImage img(20, 24, QImage::Format_ARGB32);
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            // A clear margin, a black outline, then bands of red, green and blue whose alpha
            // falls from opaque to faint across the image.
            const bool bMargin = x == 0 || y == 0 || x == img.width() - 1 || y == img.height() - 1;
            // Also true for some margin pixels, such as (1, 0), so the margin has to be tested
            // first below.
            const bool bOutline = x == 1 || y == 1 || x == img.width() - 2 || y == img.height() - 2;
            // Used only for x from 2 to 17: 255 at x = 2, down to 255 - 15 * 14 = 45 at x = 17.
            // Columns 0 and 1 would exceed 255, but margin or outline covers them.
            const int nAlpha = 255 - (x - 2) * 14;
            const QRgb rgbBand = y < 8 ? qRgb(250, 20, 30)
                : y < 16               ? qRgb(10, 240, 60)
                                       : qRgb(40, 50, 230);
            img.setPixel(x, y,
                bMargin        ? qRgba(0, 0, 0, 0)
                    : bOutline ? qRgba(0, 0, 0, 255)
                               : qRgba(qRed(rgbBand), qGreen(rgbBand), qBlue(rgbBand), nAlpha));
        }
    }
    return img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QCursor MakeTestCursor() { return QCursor(QPixmap::fromImage(TestCursorImage()), 3, 2); }

CxPointerImage MovePointerTo(const QPoint& ptGlobal)
{
    QCursor::setPos(ptGlobal);
    CursorOverlay overlay;
    CxPointerImage pointer;
    // The server moves the pointer when it gets to the request; a window's pointer image follows
    // once the toolkit has set it.
    for (int i = 0; i < 250; ++i) {
        pointer = overlay.Fetch();
        if (!pointer.img.isNull() && pointer.ptPosition == ptGlobal)
            return pointer;
        // Runs the event loop while waiting, so the toolkit can set a window's pointer meanwhile;
        // 250 rounds give about five seconds before the null result.
        QTest::qWait(20);
    }
    return CxPointerImage();
}

QString PointerMismatch(const QImage& frame, const QImage& screen, const QPoint& ptOrigin,
    const CxPointerImage& pointer)
{
    if (frame.size() != screen.size())
        return QStringLiteral("frame %1x%2, screen %3x%4")
            .arg(frame.width())
            .arg(frame.height())
            .arg(screen.width())
            .arg(screen.height());
    const QImage f = frame.convertToFormat(QImage::Format_RGB32);
    const QImage s = screen.convertToFormat(QImage::Format_RGB32);
    const QImage p = pointer.img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Worked out here rather than taken from the record, so a wrong hot spot there shows.
    const QRect rcBox
        = QRect(pointer.ptPosition - pointer.ptHotSpot, pointer.img.size()).translated(-ptOrigin);
    // With the pointer at (110, 70), hot spot (3, 2) and origin (100, 50), the box starts at (7,
    // 18). Parts of it beyond the frame are not compared.
    for (int y = 0; y < f.height(); ++y) {
        for (int x = 0; x < f.width(); ++x) {
            const QRgb rgbScreen = s.pixel(x, y);
            const QRgb rgbFrame = f.pixel(x, y);
            QRgb rgbWanted = rgbScreen;
            int nSlack = 0;
            if (!p.isNull() && rcBox.contains(x, y)) {
                // Premultiplied source over an opaque screen: out = src + screen * (1 - alpha).
                const QRgb src = p.pixel(x - rcBox.x(), y - rcBox.y());
                const int nKeep = 255 - qAlpha(src);
                // Adding 127 rounds the division to the nearest value. Source 44 at alpha 45 over
                // screen 255 keeps 210 of the screen, which gives 44 + 210 = 254.
                auto over
                    = [nKeep](int nSrc, int nDst) { return nSrc + (nDst * nKeep + 127) / 255; };
                rgbWanted = qRgb(over(qRed(src), qRed(rgbScreen)),
                    over(qGreen(src), qGreen(rgbScreen)), over(qBlue(src), qBlue(rgbScreen)));
                nSlack = 1;
            }
            const bool bSame = std::abs(qRed(rgbFrame) - qRed(rgbWanted)) <= nSlack
                && std::abs(qGreen(rgbFrame) - qGreen(rgbWanted)) <= nSlack
                && std::abs(qBlue(rgbFrame) - qBlue(rgbWanted)) <= nSlack;
            if (!bSame)
                return QStringLiteral(
                    "pixel (%1, %2): frame #%3, wanted #%4 (%5 the pointer's box)")
                    .arg(x)
                    .arg(y)
                    .arg(rgbFrame & 0xffffffu, 6, 16, QLatin1Char('0'))
                    .arg(rgbWanted & 0xffffffu, 6, 16, QLatin1Char('0'))
                    .arg(rcBox.contains(x, y) ? QLatin1String("inside") : QLatin1String("outside"));
        }
    }
    return QString();
}
