// An independent decoder as a control for the engine's writer: GIFs written by Gif_FullWriteFile
// are read with Qt's own GIF reader (QImageReader), which shares no code with the engine, and
// every pixel must come out as the colour table says. It lives with the GUI tests because the
// image reader needs QtGui; it needs no display.

#include "../engine/enginetest.h"
#include "gif.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QTest>

using namespace enginetest;

namespace {

// Compares a decoded frame with the image's pixels looked up in its colour table; transparent
// pixels show the previous frame (kept under disposal 1), or nothing for the first frame.
bool framesMatch(const QImage& frame, const Gif_Stream* gfs, const Gif_Image* gfi,
    const QImage& previous, QString* why)
{
    const Gif_Colormap* gfcm = gfi->local ? gfi->local : gfs->global;
    if (frame.size() != QSize(gfi->width, gfi->height)) {
        *why = QString("size %1x%2").arg(frame.width()).arg(frame.height());
        return false;
    }
    const QImage rgb = frame.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < gfi->height; ++y) {
        for (int x = 0; x < gfi->width; ++x) {
            const int index = gfi->rows[y][x];
            const QRgb got = rgb.pixel(x, y);
            if (index == gfi->transparent) {
                const QRgb below = previous.isNull() ? 0 : previous.pixel(x, y);
                if ((previous.isNull() && qAlpha(got) != 0)
                    || (!previous.isNull() && got != below)) {
                    *why
                        = QString("transparent pixel %1,%2: got #%3").arg(x).arg(y).arg(got, 8, 16);
                    return false;
                }
                continue;
            }
            const Gif_Color& c = gfcm->colors[index];
            if (got != qRgb(c.red, c.green, c.blue)) {
                *why = QString("pixel %1,%2: index %3, got #%4")
                           .arg(x)
                           .arg(y)
                           .arg(index)
                           .arg(got, 8, 16);
                return false;
            }
        }
    }
    return true;
}

} // namespace

class TestGifWriteQImageReader : public QObject {
    Q_OBJECT

private slots:
    void decodesWhatWeWrite_data();
    void decodesWhatWeWrite();
};

void TestGifWriteQImageReader::decodesWhatWeWrite_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("colours");
    QTest::addColumn<int>("frameCount");
    QTest::addColumn<bool>("interlace");
    QTest::addColumn<bool>("localTables");
    QTest::addColumn<uint32_t>("flags");
    QTest::newRow("still, 256 colours") << 123 << 77 << 256 << 1 << false << false << 0u;
    QTest::newRow("still, 2 colours") << 64 << 64 << 2 << 1 << false << false << 0u;
    QTest::newRow("interlaced 640x480") << 640 << 480 << 256 << 1 << true << false << 0u;
    QTest::newRow("animation, local tables") << 200 << 150 << 200 << 3 << false << true << 0u;
    QTest::newRow("animation, clear when full")
        << 320 << 240 << 256 << 2 << false << false << uint32_t(GIF_WRITE_CLEAR_WHEN_FULL);
    QTest::newRow("animation, try both, 16 colours")
        << 500 << 400 << 16 << 3 << true << true << uint32_t(GIF_WRITE_TRY_BOTH);
}

void TestGifWriteQImageReader::decodesWhatWeWrite()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, colours);
    QFETCH(int, frameCount);
    QFETCH(bool, interlace);
    QFETCH(bool, localTables);
    QFETCH(uint32_t, flags);

    Gif_Stream* gfs = Gif_NewStream();
    gfs->global = makeColormap(colours, 1);
    gfs->loopcount = frameCount > 1 ? 0 : -1;
    for (int i = 0; i < frameCount; ++i) {
        Gif_Image* gfi = makeNoisyImage(width, height, colours, 10u + unsigned(i));
        gfi->interlace = interlace ? 1 : 0;
        gfi->delay = uint16_t(frameCount > 1 ? 10 * (i + 1) : 0);
        gfi->disposal = frameCount > 1 ? 1 : 0;
        if (localTables)
            gfi->local = makeColormap(colours, 20 + i);
        if (i == 1)
            gfi->transparent = 0; // where the second frame holds 0, the first one shows through
        Gif_AddImage(gfs, gfi);
    }
    const Gif_CompressInfo info = { flags };
    QByteArray file = writeStream(gfs, &info);

    QBuffer device(&file);
    device.open(QIODevice::ReadOnly);
    QImageReader reader(&device, "gif");
    QVERIFY2(reader.canRead(), qPrintable(reader.errorString()));
    QImage previous;
    for (int i = 0; i < frameCount; ++i) {
        const QImage frame = reader.read().convertToFormat(QImage::Format_ARGB32);
        const int delay = reader.nextImageDelay(); // of the frame just read, in milliseconds
        QVERIFY2(
            !frame.isNull(), qPrintable(QString("frame %1: %2").arg(i).arg(reader.errorString())));
        QString why;
        QVERIFY2(framesMatch(frame, gfs, gfs->images[i], previous, &why),
            qPrintable(QString("frame %1: %2").arg(i).arg(why)));
        previous = frame;
        if (frameCount > 1)
            QCOMPARE(delay, 100 * (i + 1));
    }
    QVERIFY(reader.read().isNull());
    Gif_DeleteStream(gfs);
}

QTEST_APPLESS_MAIN(TestGifWriteQImageReader)
#include "tst_gifwrite_qimagereader.moc"
