// Compression never changes what is seen: the driver's output, decoded by Qt's own GIF reader
// (QImageReader, which shares no code with the engine), shows the same screens for the same
// times as the input. At 256 colours an input that fits 256 colours comes out exactly; with
// fewer colours every input colour is shown as one output colour, the nearest one in linear
// light, everywhere it appears. It lives with the GUI tests because the reader needs QtGui; it
// needs no display.

#include "../engine/enginetest.h"
#include "sorbex.h"

#include <QFile>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <cmath>
#include <functional>

using namespace enginetest;

namespace {

// One screen of the animation and how long it shows, in milliseconds.
struct Screen {
    QImage image;
    int nDelay;
};

// The screens a player shows, with consecutive equal screens joined (an optimiser may merge
// them into one frame with the summed delay).
QList<Screen> DecodeScreens(const QString& strPath)
{
    QImageReader reader(strPath);
    QList<Screen> lst;
    for (;;) {
        QImage img = reader.read();
        if (img.isNull())
            break;
        // The delay of the frame just read (the graphic control before it).
        const int nDelay = reader.nextImageDelay();
        img = img.convertToFormat(QImage::Format_ARGB32);
        if (!lst.isEmpty() && lst.last().image == img)
            lst.last().nDelay += nDelay;
        else
            lst.append({ img, nDelay });
    }
    return lst;
}

Gif_Image* AddFrame(Gif_Stream* stream, int left, int top, int w, int h, int delay,
    const std::function<int(int, int)>& fnPixel, int transparent = -1, int disposal = 0)
{
    Gif_Image* image = makeUnfilledImage(left, top, w, h, transparent, disposal);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image->rows[y][x] = uint8_t(fnPixel(x, y));
    image->delay = uint16_t(delay);
    Gif_AddImage(stream, image);
    return image;
}

// Animations of the kinds a recording or an optimised GIF contains.
Gif_Stream* MakeFixture(const QByteArray& kind)
{
    if (kind == "moving square") {
        Gif_Stream* s = makeStream(48, 32, makeColormap(200));
        for (int k = 0; k < 6; ++k)
            AddFrame(s, 0, 0, 48, 32, 4, [k](int x, int y) {
                const bool inSquare = x >= 4 * k && x < 4 * k + 10 && y >= 5 && y < 15;
                return inSquare ? 199 - k : (x * 3 + y * 5) % 190;
            });
        return s;
    }
    if (kind == "repeated frames") {
        Gif_Stream* s = makeStream(24, 24, makeColormap(32));
        for (int k = 0; k < 5; ++k)
            AddFrame(s, 0, 0, 24, 24, 3 + k, [k](int x, int y) { return (x + y + (k / 2)) % 32; });
        return s;
    }
    if (kind == "transparent patches") {
        // Small frames over a full first frame, kept (disposal 1), restored to the previous
        // screen (3) or with transparent holes.
        Gif_Stream* s = makeStream(40, 40, makeColormap(120));
        AddFrame(s, 0, 0, 40, 40, 5, [](int x, int y) { return (x * 7 + y) % 100; });
        AddFrame(
            s, 5, 5, 12, 12, 5, [](int x, int y) { return (x + y) % 3 ? 100 + x : 119; }, 119, 1);
        AddFrame(
            s, 20, 8, 10, 20, 5, [](int x, int y) { return 105 + (x * y) % 10; }, -1, 3);
        AddFrame(
            s, 2, 25, 30, 10, 5, [](int x, int y) { return x % 4 ? 110 + y : 119; }, 119, 1);
        return s;
    }
    if (kind == "noise") {
        // Every pixel changes, in 256 colours: nothing to cut, many colours to count.
        Gif_Stream* s = makeStream(32, 24, makeColormap(256));
        for (int k = 0; k < 4; ++k) {
            Gif_Image* image = makeNoisyImage(32, 24, 256, 17u + unsigned(k));
            image->delay = 6;
            Gif_AddImage(s, image);
        }
        return s;
    }
    if (kind == "local colormaps") {
        // 3 x 120 colours in local tables: more than one table holds.
        Gif_Stream* s = makeStream(30, 20, nullptr);
        for (int k = 0; k < 3; ++k) {
            Gif_Image* image = AddFrame(
                s, 0, 0, 30, 20, 5, [k](int x, int y) { return (x * 4 + y * 3 + k) % 120; });
            image->local = makeColormap(120, 120 * k % 136);
            ++image->local->refcount;
        }
        return s;
    }
    return nullptr;
}

// Linear-light distance between two colours, on the scale the colour reduction measures with.
long LinearDistance(QRgb a, QRgb b)
{
    static const std::array<long, 256> table = [] {
        std::array<long, 256> t {};
        for (int v = 0; v < 256; ++v) {
            const double c = v / 255.0;
            const double l = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
            t[size_t(v)] = long(std::floor(32767 * l + 0.5));
        }
        return t;
    }();
    const long dr = table[size_t(qRed(a))] - table[size_t(qRed(b))];
    const long dg = table[size_t(qGreen(a))] - table[size_t(qGreen(b))];
    const long db = table[size_t(qBlue(a))] - table[size_t(qBlue(b))];
    return dr * dr + dg * dg + db * db;
}

} // namespace

class TestCompressQImageReader : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir;

private slots:
    void initTestCase() { QVERIFY(dir.isValid()); }

    void showsTheSameScreens_data()
    {
        QTest::addColumn<QByteArray>("kind");
        QTest::addColumn<int>("nColors");
        for (const char* kind : { "moving square", "repeated frames", "transparent patches",
                 "noise", "local colormaps" })
            for (int n : { 256, 64, 16 })
                QTest::addRow("%s, %d", kind, n) << QByteArray(kind) << n;
    }

    void showsTheSameScreens()
    {
        QFETCH(QByteArray, kind);
        QFETCH(int, nColors);
        const QString strIn = dir.filePath("in.gif");
        const QString strOut = dir.filePath("out.gif");
        QVERIFY(writeGif(strIn, MakeFixture(kind)));
        QFile::remove(strOut);

        message_file = tmpfile(); // the trivial-palette warning is expected and not looked at
        const int nResult = compress(
            nColors, QFile::encodeName(strIn).constData(), QFile::encodeName(strOut).constData());
        fclose(message_file);
        message_file = nullptr;
        QCOMPARE(nResult, 0);

        const QList<Screen> lstIn = DecodeScreens(strIn);
        const QList<Screen> lstOut = DecodeScreens(strOut);
        QVERIFY(!lstIn.isEmpty());
        QCOMPARE(lstOut.size(), lstIn.size());

        QSet<QRgb> inColors, outColors;
        for (int i = 0; i < lstIn.size(); ++i) {
            QCOMPARE(lstOut[i].nDelay, lstIn[i].nDelay);
            QCOMPARE(lstOut[i].image.size(), lstIn[i].image.size());
            const QImage& a = lstIn[i].image;
            const QImage& b = lstOut[i].image;
            for (int y = 0; y < a.height(); ++y)
                for (int x = 0; x < a.width(); ++x) {
                    inColors.insert(a.pixel(x, y));
                    outColors.insert(b.pixel(x, y));
                }
        }

        if (nColors == 256 && inColors.size() <= 256) {
            for (int i = 0; i < lstIn.size(); ++i)
                QVERIFY2(lstOut[i].image == lstIn[i].image, qPrintable(QString::number(i)));
            return;
        }

        // One output colour for each input colour, everywhere, and the nearest one on offer.
        QVERIFY2(outColors.size() <= nColors + 1, qPrintable(QString::number(outColors.size())));
        QHash<QRgb, QRgb> mapping;
        for (int i = 0; i < lstIn.size(); ++i) {
            const QImage& a = lstIn[i].image;
            const QImage& b = lstOut[i].image;
            for (int y = 0; y < a.height(); ++y)
                for (int x = 0; x < a.width(); ++x) {
                    const QRgb from = a.pixel(x, y), to = b.pixel(x, y);
                    QCOMPARE(qAlpha(to), qAlpha(from));
                    const auto it = mapping.constFind(from);
                    if (it == mapping.constEnd())
                        mapping.insert(from, to);
                    else
                        QVERIFY2(*it == to,
                            qPrintable(QString("frame %1 at %2,%3").arg(i).arg(x).arg(y)));
                }
        }
        for (auto it = mapping.constBegin(); it != mapping.constEnd(); ++it) {
            if (qAlpha(it.key()) == 0)
                continue;
            const long nChosen = LinearDistance(it.key(), it.value());
            for (QRgb c : outColors)
                if (qAlpha(c) != 0)
                    QVERIFY2(LinearDistance(it.key(), c) >= nChosen,
                        qPrintable(QString("#%1 shown as #%2, #%3 is nearer")
                                       .arg(it.key(), 8, 16)
                                       .arg(it.value(), 8, 16)
                                       .arg(c, 8, 16)));
        }
    }
};

QTEST_APPLESS_MAIN(TestCompressQImageReader)
#include "tst_compress_qimagereader.moc"
