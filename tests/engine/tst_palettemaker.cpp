// compress_with_palette: a run whose palette comes from the caller. The frames are matched to the
// caller's palette by sRGB distance, a transparent colour keeps a slot of its own, a maker that
// gives up leaves the run exactly the engine's own, a palette that needs no reduction is never
// asked for, and later runs are untouched. Below it, colormap_stream's two distance measures.

#include "enginetest.h"

#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <climits>
#include <vector>

using namespace enginetest;

Q_DECLARE_METATYPE(Gif_Color)

namespace {

// What a maker was asked and what it answers with.
struct MakerLog {
    std::vector<Gif_Color> vecPalette; // answered with; empty: null
    int nCalls = 0;
    int nColorsAsked = 0;
};

Gif_Colormap* LoggingMaker(Gif_Stream*, int ncolors, void* user)
{
    auto* log = static_cast<MakerLog*>(user);
    ++log->nCalls;
    log->nColorsAsked = ncolors;
    if (log->vecPalette.empty())
        return nullptr;
    Gif_Colormap* colormap = Gif_NewFullColormap(int(log->vecPalette.size()), 256);
    for (size_t i = 0; i < log->vecPalette.size(); ++i)
        colormap->colors[i] = log->vecPalette[i];
    return colormap;
}

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

Gif_Stream* ReadGif(const QString& path)
{
    FILE* file = fopen(QFile::encodeName(path).constData(), "rb");
    if (!file)
        return nullptr;
    Gif_Stream* stream = Gif_ReadFile(file);
    fclose(file);
    return stream;
}

// One 16 x 16 frame of 64 colours (colorNumber 0..63); with transparent >= 0 its first row
// is that index, transparent.
Gif_Stream* OneFrame(int transparent = -1)
{
    Gif_Image* image = makeUnfilledImage(0, 0, 16, 16, transparent);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            image->rows[y][x]
                = uint8_t(y == 0 && transparent >= 0 ? transparent : (x * 4 + y) % 64);
    return makeStream(16, 16, makeColormap(64), { image });
}

int SquaredDistance(const Gif_Color& a, const Gif_Color& b)
{
    const int dr = a.red - b.red, dg = a.green - b.green, db = a.blue - b.blue;
    return dr * dr + dg * dg + db * db;
}

} // namespace

class TestPaletteMaker : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir;
    QString in, out;

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        in = dir.filePath("in.gif");
        out = dir.filePath("out.gif");
    }

    void matchesEveryPixelToTheNearestMadeColour()
    {
        QVERIFY(writeGif(in, OneFrame()));
        MakerLog log;
        // The sources' green runs 1, 4, ... 190 beside red and blue that both colours share: a
        // green of 65 to 91 is nearer 128 as an sRGB value but nearer 0 in linear light.
        log.vecPalette = { rgb(0, 0, 255), rgb(0, 128, 255) };
        QCOMPARE(compress_with_palette(16, qPrintable(in), qPrintable(out), LoggingMaker, &log), 0);
        QCOMPARE(log.nCalls, 1);
        QCOMPARE(log.nColorsAsked, 16);

        Gif_Stream* source = ReadGif(in);
        Gif_Stream* result = ReadGif(out);
        QVERIFY(source && result && result->nimages == 1 && result->global);
        const Gif_Image* a = source->images[0];
        const Gif_Image* b = result->images[0];
        QCOMPARE(b->width, a->width);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                const Gif_Color from = source->global->colors[a->rows[y][x]];
                const Gif_Color to = result->global->colors[b->rows[y][x]];
                int nearest = INT_MAX;
                for (const Gif_Color& c : log.vecPalette)
                    nearest = std::min(nearest, SquaredDistance(from, c));
                QCOMPARE(SquaredDistance(from, to), nearest);
            }
        Gif_DeleteStream(source);
        Gif_DeleteStream(result);
    }

    void keepsASlotForTransparency()
    {
        QVERIFY(writeGif(in, OneFrame(63)));
        MakerLog log;
        log.vecPalette = { rgb(0, 0, 0), rgb(255, 255, 255) };
        QCOMPARE(compress_with_palette(16, qPrintable(in), qPrintable(out), LoggingMaker, &log), 0);
        QCOMPARE(log.nColorsAsked, 15);
        Gif_Stream* result = ReadGif(out);
        QVERIFY(result && result->nimages == 1);
        // The two colours and the transparent one.
        QVERIFY(result->images[0]->transparent >= 0);
        QVERIFY(result->global->ncol <= 4);
        Gif_DeleteStream(result);
    }

    void givingUpLeavesTheEnginesOwnRun_data()
    {
        QTest::addColumn<int>("nColors");
        QTest::addColumn<int>("nSourceColors");
        QTest::addColumn<int>("nCalls"); // how often the maker is asked
        QTest::newRow("maker gives up") << 16 << 64 << 1;
        QTest::newRow("nothing to reduce") << 16 << 3 << 0;
        QTest::newRow("all 256") << 256 << 64 << 0;
    }

    void givingUpLeavesTheEnginesOwnRun()
    {
        QFETCH(int, nColors);
        QFETCH(int, nSourceColors);
        QFETCH(int, nCalls);
        Gif_Image* image = makeUnfilledImage(0, 0, 16, 16);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                image->rows[y][x] = uint8_t((x + y) % nSourceColors);
        QVERIFY(writeGif(in, makeStream(16, 16, makeColormap(nSourceColors), { image })));

        QByteArray ownMessages, ownBytes, madeMessages;
        {
            MessageCapture capture;
            QCOMPARE(compress(nColors, qPrintable(in), qPrintable(out)), 0);
            ownMessages = capture.text();
            ownBytes = ReadAll(out);
        }
        QFile::remove(out);
        MakerLog log; // answers null
        {
            MessageCapture capture;
            QCOMPARE(
                compress_with_palette(nColors, qPrintable(in), qPrintable(out), LoggingMaker, &log),
                0);
            madeMessages = capture.text();
        }
        QCOMPARE(log.nCalls, nCalls);
        QCOMPARE(madeMessages, ownMessages);
        QVERIFY(!ownBytes.isEmpty());
        QCOMPARE(ReadAll(out), ownBytes);
    }

    void laterRunsAreTheEnginesOwn()
    {
        QVERIFY(writeGif(in, OneFrame()));
        QCOMPARE(compress(16, qPrintable(in), qPrintable(out)), 0);
        const QByteArray before = ReadAll(out);
        MakerLog log;
        log.vecPalette = { rgb(0, 0, 0), rgb(255, 255, 255) };
        QCOMPARE(compress_with_palette(16, qPrintable(in), qPrintable(out), LoggingMaker, &log), 0);
        QVERIFY(ReadAll(out) != before);
        QCOMPARE(compress(16, qPrintable(in), qPrintable(out)), 0);
        QCOMPARE(ReadAll(out), before);
        QCOMPARE(log.nCalls, 1);
    }

    void mapsByTheChosenDistance_data()
    {
        QTest::addColumn<Gif_Color>("source");
        QTest::addColumn<Gif_Color>("second"); // the palette is black and this colour
        QTest::addColumn<int>("nMatchSrgb");
        QTest::addColumn<int>("nExpected"); // palette index the source maps to
        // 70 lies nearer 128 than 0 as an sRGB value, but nearer 0 in linear light (0.061
        // against 0.216 and 0).
        QTest::newRow("grey, linear light") << rgb(70, 70, 70) << rgb(128, 128, 128) << 0 << 0;
        QTest::newRow("grey, sRGB") << rgb(70, 70, 70) << rgb(128, 128, 128) << 1 << 1;
        QTest::newRow("red, linear light") << rgb(70, 0, 0) << rgb(128, 0, 0) << 0 << 0;
        QTest::newRow("red, sRGB") << rgb(70, 0, 0) << rgb(128, 0, 0) << 1 << 1;
        QTest::newRow("exact colour, sRGB") << rgb(128, 0, 0) << rgb(128, 0, 0) << 1 << 1;
    }

    void mapsByTheChosenDistance()
    {
        QFETCH(Gif_Color, source);
        QFETCH(Gif_Color, second);
        QFETCH(int, nMatchSrgb);
        QFETCH(int, nExpected);
        Gif_Colormap* sourceColors = Gif_NewFullColormap(2, 256);
        sourceColors->colors[0] = source;
        sourceColors->colors[1] = rgb(0, 0, 0);
        // Source index 0 on the left half; black, which maps to black, on the right.
        Gif_Image* image = makeImage(0, 0, 2, 1, bytes({ 0, 1 }));
        Gif_Stream* stream = makeStream(2, 1, sourceColors, { image });
        Gif_Colormap* palette = Gif_NewFullColormap(2, 256);
        palette->colors[0] = rgb(0, 0, 0);
        palette->colors[1] = second;
        Gt_OutputData od;
        init_output_data(&od);
        od.match_srgb = nMatchSrgb;
        colormap_stream(stream, palette, &od);
        const Gif_Color mapped = stream->global->colors[image->rows[0][0]];
        const Gif_Color expected = nExpected == 0 ? rgb(0, 0, 0) : second;
        QVERIFY(Gif_ColorEq(mapped, expected));
        Gif_DeleteColormap(palette);
        Gif_DeleteStream(stream);
    }
};

QTEST_APPLESS_MAIN(TestPaletteMaker)
#include "tst_palettemaker.moc"
