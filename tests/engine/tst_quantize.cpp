// Colour reduction, first half: the linear colour scale, the histogram of a stream (transparent
// and background pixels, growth of the colour table) and the three palette algorithms (sizes,
// the transparent slot, the trivial-palette warning, which colours are chosen).

#include "enginetest.h"
#include "sorbex.h"

#include <QByteArray>
#include <QTest>

#include <map>
#include <tuple>
#include <vector>

using namespace enginetest;

namespace {

typedef Gif_Colormap* (*PaletteFunc)(Gif_Color*, int, Gt_OutputData*);

// The histogram entries of opaque colours, as colour -> count.
std::map<std::tuple<int, int, int>, uint32_t> opaqueCounts(const Gif_Color* hist, int nhist)
{
    std::map<std::tuple<int, int, int>, uint32_t> out;
    for (int i = 0; i < nhist; ++i)
        if (hist[i].haspixel != 255)
            out[{ hist[i].red, hist[i].green, hist[i].blue }] += hist[i].pixel;
    return out;
}

// A histogram entry as the counting gives it.
Gif_Color entry(int r, int g, int b, uint32_t count, bool transparent = false)
{
    Gif_Color c = rgb(r, g, b);
    c.haspixel = transparent ? 255 : 1;
    c.pixel = count;
    return c;
}

// Histogram of n opaque colours, all different (colour i spreads over all three components),
// colour i counted n - i times, with a transparent entry first when transparent is set.
std::vector<Gif_Color> opaqueHistogram(int n, bool transparent)
{
    std::vector<Gif_Color> hist;
    if (transparent)
        hist.push_back(entry(0, 0, 0, 5000, true));
    for (int i = 0; i < n; ++i)
        hist.push_back(entry(i % 7 * 40, i / 7 % 7 * 40, i / 49 * 40, uint32_t(n - i)));
    return hist;
}

PaletteFunc paletteAlgorithm(int number)
{
    static const PaletteFunc funcs[]
        = { colormap_flat_diversity, colormap_blend_diversity, colormap_median_cut };
    return funcs[number];
}

}

class TestQuantize : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        reset_engine_state();
        mode = MERGING;
        input_name = "in.gif";
    }

    void tablesFollowTheStandardCurves();
    void everyComponentSurvivesTheRoundTrip();

    void transparentPixelsOnlyInFirstEntry();
    void disposedAreaCounts_data();
    void disposedAreaCounts();
    void growingTableKeepsEveryCount();
    void tableGrowsPastSevenEighths_data();
    void tableGrowsPastSevenEighths();
    void collisionStepsByLowBits_data();
    void collisionStepsByLowBits();
    void countsImagesHeldOnlyCompressed();

    void paletteSizeOutOfRangeIsFatal_data();
    void paletteSizeOutOfRangeIsFatal();
    void trivialPaletteWarning_data();
    void trivialPaletteWarning();
    void threeColourStreamWithLocalColormap();
    void slotKeptForTransparency_data();
    void slotKeptForTransparency();
    void flatDiversityOrder();
    void ditheringSparesMidpoints_data();
    void ditheringSparesMidpoints();
    void twoColoursOfVeryDifferentCounts_data();
    void twoColoursOfVeryDifferentCounts();
    void blendMovesLoneColourToItsCluster();
    void medianCutSplitsAtWeightedMedian();
    void noOpaqueColourGivesEmptyPalette();
    void medianCutGivesBackTheLastEntry_data();
    void medianCutGivesBackTheLastEntry();
    void blendNeedsMoreThanTwoThirds_data();
    void blendNeedsMoreThanTwoThirds();
};

void TestQuantize::tablesFollowTheStandardCurves()
{
    const std::vector<int> toLinearStart
        = { 0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 99, 110, 120, 132, 144, 157 };
    for (size_t v = 0; v < toLinearStart.size(); ++v)
        QCOMPARE(int(srgb_to_linear[v]), toLinearStart[v]);
    QCOMPARE(int(srgb_to_linear[253]), 32185);
    QCOMPARE(int(srgb_to_linear[254]), 32475);
    QCOMPARE(int(srgb_to_linear[255]), 32767);
    for (int v = 1; v < 256; ++v)
        QVERIFY2(srgb_to_linear[v] > srgb_to_linear[v - 1], qPrintable(QString::number(v)));

    const std::vector<int> toSrgbStart = { 0, 1628, 2776, 3619, 4309, 4904, 5434, 5914 };
    for (size_t i = 0; i < toSrgbStart.size(); ++i)
        QCOMPARE(int(linear_to_srgb[i]), toSrgbStart[i]);
    QCOMPARE(int(linear_to_srgb[253]), 32598);
    QCOMPARE(int(linear_to_srgb[254]), 32654);
    QCOMPARE(int(linear_to_srgb[255]), 32711);
}

void TestQuantize::everyComponentSurvivesTheRoundTrip()
{
    for (int v = 0; v < 256; ++v) {
        const Gif_Color c = kcolor_to_rgb8(kcolor_from_rgb8(v, 255 - v, v / 2));
        QCOMPARE(int(c.red), v);
        QCOMPARE(int(c.green), 255 - v);
        QCOMPARE(int(c.blue), v / 2);
    }
}

// Two frames with different transparent indexes: their transparent pixels are summed into entry
// 0 and never show up as a colour, even where one frame's transparent colour is another
// frame's visible colour.
void TestQuantize::transparentPixelsOnlyInFirstEntry()
{
    Gif_Image* a = makeImage(0, 0, 4, 1, bytes({ 0, 1, 1, 2 }), 1);
    Gif_Image* b = makeImage(0, 0, 5, 1, bytes({ 2, 2, 0, 3, 1 }), 2);
    Gif_Stream* stream = makeStream(5, 1, makeColormap(4), { a, b });
    int nhist = 0;
    Gif_Color* hist = histogram(stream, &nhist);

    QCOMPARE(nhist, 5);
    QCOMPARE(int(hist[0].haspixel), 255);
    QCOMPARE(hist[0].pixel, 4u);
    const auto counts = opaqueCounts(hist + 1, nhist - 1);
    const std::map<std::tuple<int, int, int>, uint32_t> expected = {
        { { 0, 1, 255 }, 2u }, // colour 0
        { { 1, 4, 254 }, 1u }, // colour 1, visible only in the second frame
        { { 2, 7, 253 }, 1u }, // colour 2, visible only in the first frame
        { { 3, 10, 252 }, 1u }, // colour 3
    };
    QCOMPARE(counts, expected);
    for (int i = 1; i < nhist; ++i)
        QCOMPARE(int(hist[i].haspixel), 1);
    free(hist);
    Gif_DeleteStream(stream);
}

void TestQuantize::disposedAreaCounts_data()
{
    QTest::addColumn<bool>("firstTransparent");
    QTest::newRow("opaque first frame: background colour") << false;
    QTest::newRow("transparent first frame: transparent") << true;
}

// Frames disposed to the background leave their area showing it: the background colour when the
// animation starts opaque, transparency otherwise.
void TestQuantize::disposedAreaCounts()
{
    QFETCH(bool, firstTransparent);
    // First frame 2 x 2 of colour 1 (colour 3 transparent when asked), then a 3 x 1 frame
    // disposed to background, then a 1 x 1 frame disposed to background.
    Gif_Image* a = makeImage(0, 0, 2, 2, bytes({ 1, 1, 1, 1 }), firstTransparent ? 3 : -1);
    Gif_Image* b = makeImage(0, 0, 3, 1, bytes({ 1, 2, 1 }), -1, 2);
    Gif_Image* c = makeImage(0, 0, 1, 1, bytes({ 2 }), -1, 2);
    Gif_Stream* stream = makeStream(3, 2, makeColormap(4), { a, b, c });
    stream->background = 2;
    int nhist = 0;
    Gif_Color* hist = histogram(stream, &nhist);
    const auto counts = opaqueCounts(hist, nhist);
    if (firstTransparent) {
        QCOMPARE(nhist, 3);
        QCOMPARE(int(hist[0].haspixel), 255);
        QCOMPARE(hist[0].pixel, 4u);
        QCOMPARE(counts.at({ 2, 7, 253 }), 2u);
    } else {
        QCOMPARE(nhist, 2);
        QCOMPARE(counts.at({ 2, 7, 253 }), 2u + 4u);
    }
    QCOMPARE(counts.at({ 1, 4, 254 }), 6u);
    free(hist);
    Gif_DeleteStream(stream);
}

// 1000 distinct colours grow the 1024-slot table (a colour added while more than 896 slots are
// used); colours met again after the growth, through a colormap counted before it, still add
// to their one entry.
void TestQuantize::growingTableKeepsEveryCount()
{
    auto colour = [](int n) { return rgb(n & 255, n >> 8, 7); };
    QByteArray pixels;
    for (int j = 0; j < 256; ++j)
        pixels += char(j);
    pixels += pixels; // every colour of a frame twice

    Gif_Colormap* global = Gif_NewFullColormap(256, 256);
    for (int j = 0; j < 256; ++j)
        global->colors[j] = colour(j);
    std::vector<Gif_Image*> images;
    images.push_back(makeImage(0, 0, 256, 2, pixels)); // global colours 0..255
    for (int k = 1; k <= 3; ++k) {
        // Local colours 248k .. 248k + 255: 8 shared with the previous frame.
        Gif_Image* image = makeImage(0, 0, 256, 2, pixels);
        image->local = Gif_NewFullColormap(256, 256);
        for (int j = 0; j < 256; ++j)
            image->local->colors[j] = colour(248 * k + j);
        images.push_back(image);
    }
    images.push_back(makeImage(0, 0, 256, 2, pixels)); // global colours again
    Gif_Stream* stream = makeStream(256, 2, global);
    for (Gif_Image* image : images)
        Gif_AddImage(stream, image);

    int nhist = 0;
    Gif_Color* hist = histogram(stream, &nhist);
    QCOMPARE(nhist, 248 * 3 + 256);
    std::map<int, int> framesShowing;
    for (int n = 0; n < 256; ++n)
        framesShowing[n] += 2;
    for (int k = 1; k <= 3; ++k)
        for (int j = 0; j < 256; ++j)
            ++framesShowing[248 * k + j];
    std::map<std::tuple<int, int, int>, uint32_t> expected;
    for (const auto& [n, shown] : framesShowing)
        expected[{ n & 255, n >> 8, 7 }] = uint32_t(2 * shown);
    QCOMPARE(opaqueCounts(hist, nhist), expected);
    free(hist);
    Gif_DeleteStream(stream);
}

// Colours whose table slots are known: colour s sits alone at slot s of a 1024- or 2048-slot
// table (s < 1024). The odd colour 0x40,0,0 starts at slot 0 of the small table, finds it taken
// and probes on to slot 1, but has slot 1024 of the grown one to itself. Entries follow the
// slots, so that colour is second while the table keeps 1024 slots and last once it has grown:
// the 898th colour grows it, the 897th does not.
void TestQuantize::tableGrowsPastSevenEighths_data()
{
    QTest::addColumn<int>("colours");
    QTest::addColumn<int>("position");
    QTest::newRow("897 colours: 1024 slots") << 897 << 1;
    QTest::newRow("898 colours: grown to 2048") << 898 << 897;
}

void TestQuantize::tableGrowsPastSevenEighths()
{
    QFETCH(int, colours);
    QFETCH(int, position);
    auto slotColour = [](int s) { return rgb((s >> 8) << 4, ((s >> 4) & 15) << 4, (s & 15) << 4); };
    std::vector<Gif_Color> order = { slotColour(0), rgb(0x40, 0, 0) };
    for (int s = 2; int(order.size()) < colours; ++s)
        order.push_back(slotColour(s));
    Gif_Stream* stream = makeStream(256, 1);
    for (size_t first = 0; first < order.size(); first += 256) {
        const int n = int(std::min<size_t>(256, order.size() - first));
        QByteArray pixels;
        for (int j = 0; j < n; ++j)
            pixels += char(j);
        Gif_Image* image = makeImage(0, 0, n, 1, pixels);
        image->local = Gif_NewFullColormap(n, 256);
        for (int j = 0; j < n; ++j)
            image->local->colors[j] = order[first + size_t(j)];
        Gif_AddImage(stream, image);
    }
    int nhist = 0;
    Gif_Color* hist = histogram(stream, &nhist);
    QCOMPARE(nhist, colours);
    int found = -1;
    for (int i = 0; i < nhist; ++i)
        if (hist[i].red == 0x40 && hist[i].green == 0 && hist[i].blue == 0)
            found = i;
    QCOMPARE(found, position);
    QCOMPARE(hist[found].pixel, 1u);
    free(hist);
    Gif_DeleteStream(stream);
}

// A colour whose first slot is taken steps on by its low bits (red's low nibble, green's low
// nibble, blue's bits 1 to 3, always odd): 0x41,0,0 collides with black at slot 0 and steps
// 257 slots, 0x40,2,0 steps 33, 0x40,0,3 steps 3. Entries follow the slots, so it comes after
// a colour at a slot below that and not before it.
void TestQuantize::collisionStepsByLowBits_data()
{
    // The stepping colour, then one whose slot lies between 1 and the step.
    QTest::addColumn<QList<int>>("colours");
    QTest::newRow("red: 257") << QList<int> { 0x41, 0, 0, 0, 0x60, 0x40 }; // slot 100
    QTest::newRow("green: 33") << QList<int> { 0x40, 2, 0, 0, 0x10, 0x40 }; // slot 20
    QTest::newRow("blue: 3") << QList<int> { 0x40, 0, 3, 0, 0, 0x20 }; // slot 2
}

void TestQuantize::collisionStepsByLowBits()
{
    QFETCH(QList<int>, colours);
    const Gif_Color stepping = rgb(colours[0], colours[1], colours[2]);
    const Gif_Color between = rgb(colours[3], colours[4], colours[5]);
    Gif_Colormap* global = Gif_NewFullColormap(3, 256);
    global->colors[0] = rgb(0, 0, 0);
    global->colors[1] = stepping;
    global->colors[2] = between;
    Gif_Stream* stream = makeStream(3, 1, global, { makeImage(0, 0, 3, 1, bytes({ 0, 1, 2 })) });
    int nhist = 0;
    Gif_Color* hist = histogram(stream, &nhist);
    QCOMPARE(nhist, 3);
    QVERIFY(Gif_ColorEq(hist[0], global->colors[0]));
    QVERIFY(Gif_ColorEq(hist[1], between));
    QVERIFY(Gif_ColorEq(hist[2], stepping));
    free(hist);
    Gif_DeleteStream(stream);
}

// An image kept only as compressed bytes is decoded for counting and left compressed.
void TestQuantize::countsImagesHeldOnlyCompressed()
{
    Gif_Image* a = makeImage(0, 0, 3, 2, bytes({ 0, 0, 1, 1, 1, 2 }));
    Gif_Stream* stream = makeStream(3, 2, makeColormap(4), { a });
    QVERIFY(Gif_FullCompressImage(stream, a, nullptr));
    Gif_ReleaseUncompressedImage(a);
    int nhist = 0;
    Gif_Color* hist = histogram(stream, &nhist);
    const std::map<std::tuple<int, int, int>, uint32_t> expected
        = { { { 0, 1, 255 }, 2u }, { { 1, 4, 254 }, 3u }, { { 2, 7, 253 }, 1u } };
    QCOMPARE(opaqueCounts(hist, nhist), expected);
    QVERIFY(!a->rows);
    QVERIFY(a->compressed);
    free(hist);
    Gif_DeleteStream(stream);
}

void TestQuantize::paletteSizeOutOfRangeIsFatal_data()
{
    QTest::addColumn<int>("algorithm");
    QTest::addColumn<int>("size");
    QTest::newRow("flat, 1") << 0 << 1;
    QTest::newRow("blend, 257") << 1 << 257;
    QTest::newRow("median cut, 0") << 2 << 0;
}

void TestQuantize::paletteSizeOutOfRangeIsFatal()
{
    QFETCH(int, algorithm);
    QFETCH(int, size);
    MessageCapture capture;
    std::vector<Gif_Color> hist = opaqueHistogram(10, false);
    Gt_OutputData od;
    init_output_data(&od);
    od.colormap_size = size;
    const int result = run_engine_entry([&] {
        Gif_DeleteColormap(paletteAlgorithm(algorithm)(hist.data(), int(hist.size()), &od));
        return 0;
    });
    QCOMPARE(result, 1);
    QCOMPARE(capture.text(),
        QByteArray("sorbex: fatal error: adaptive palette size must be between 2 and 256\n"));
}

void TestQuantize::trivialPaletteWarning_data()
{
    QTest::addColumn<int>("algorithm");
    QTest::addColumn<int>("colours");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("fixed");
    QTest::addColumn<bool>("warns");
    QTest::newRow("flat, 3 colours for 256") << 0 << 3 << 256 << false << true;
    QTest::newRow("blend, 3 colours for 256") << 1 << 3 << 256 << false << true;
    QTest::newRow("median cut, 3 colours for 256") << 2 << 3 << 256 << false << true;
    QTest::newRow("flat, 16 colours for 16") << 0 << 16 << 16 << false << false;
    QTest::newRow("median cut, 16 colours for 16") << 2 << 16 << 16 << false << true;
    QTest::newRow("median cut, 17 colours for 16") << 2 << 17 << 16 << false << false;
    QTest::newRow("flat, fixed colormap set") << 0 << 3 << 256 << true << false;
}

// A palette at least as large as the source's colours takes every colour as it is; the user is
// told the palette is trivial unless a fixed colormap explains it.
void TestQuantize::trivialPaletteWarning()
{
    QFETCH(int, algorithm);
    QFETCH(int, colours);
    QFETCH(int, size);
    QFETCH(bool, fixed);
    QFETCH(bool, warns);
    MessageCapture capture;
    std::vector<Gif_Color> hist = opaqueHistogram(colours, false);
    const auto source = opaqueCounts(hist.data(), colours);
    Gt_OutputData od;
    init_output_data(&od);
    od.colormap_size = size;
    if (fixed)
        od.fixed_colormap = makeColormap(2);
    Gif_Colormap* palette = paletteAlgorithm(algorithm)(hist.data(), colours, &od);
    QCOMPARE(capture.text(),
        warns ? QByteArray("sorbex: warning: trivial adaptive palette (only "
            + QByteArray::number(colours) + " colors in source)\n")
              : QByteArray());
    QCOMPARE(palette->ncol, std::min(colours, size));
    QCOMPARE(palette->capacity, 256);
    if (colours <= size) {
        // Every source colour unchanged, none twice.
        std::map<std::tuple<int, int, int>, uint32_t> got;
        for (int i = 0; i < palette->ncol; ++i) {
            const Gif_Color& c = palette->colors[i];
            QCOMPARE(int(c.haspixel), 0);
            got[{ c.red, c.green, c.blue }] = source.at({ c.red, c.green, c.blue });
        }
        QCOMPARE(got, source);
    }
    Gif_DeleteColormap(palette);
    Gif_DeleteColormap(od.fixed_colormap);
}

// Two frames showing the same 3 colours, one through the global colormap, one through a local
// copy of it: the histogram holds each colour once, and flat diversity asked for 256 colours
// warns and returns exactly those 3.
void TestQuantize::threeColourStreamWithLocalColormap()
{
    MessageCapture capture;
    Gif_Image* a = makeImage(0, 0, 3, 1, bytes({ 0, 1, 2 }));
    Gif_Image* b = makeImage(0, 0, 3, 1, bytes({ 2, 2, 1 }));
    b->local = makeColormap(4);
    Gif_Stream* stream = makeStream(3, 1, makeColormap(4), { a, b });
    int nhist = 0;
    Gif_Color* hist = histogram(stream, &nhist);
    QCOMPARE(nhist, 3);
    Gt_OutputData od;
    init_output_data(&od);
    od.colormap_size = 256;
    Gif_Colormap* palette = colormap_flat_diversity(hist, nhist, &od);
    QCOMPARE(capture.text(),
        QByteArray("sorbex: warning: trivial adaptive palette (only 3 colors in source)\n"));
    // The most popular first (colour 2, 3 pixels), then the farthest from it (colour 0).
    QCOMPARE(colorsOf(palette), QByteArray("2,7,253 0,1,255 1,4,254"));
    Gif_DeleteColormap(palette);
    free(hist);
    Gif_DeleteStream(stream);
}

void TestQuantize::slotKeptForTransparency_data()
{
    QTest::addColumn<int>("algorithm");
    QTest::addColumn<int>("opaque");
    QTest::addColumn<bool>("transparent");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("ncol");
    QTest::newRow("flat, 300 + transparent for 256") << 0 << 300 << true << 256 << 256;
    QTest::newRow("flat, 260 + transparent for 256") << 0 << 260 << true << 256 << 255;
    QTest::newRow("flat, 265 + transparent for 256") << 0 << 265 << true << 256 << 256;
    QTest::newRow("flat, 264 + transparent for 256") << 0 << 264 << true << 256 << 255;
    QTest::newRow("flat, 260 opaque for 256") << 0 << 260 << false << 256 << 256;
    QTest::newRow("flat, 10 + transparent for 4") << 0 << 10 << true << 4 << 3;
    QTest::newRow("flat, 10 + transparent for 2") << 0 << 10 << true << 2 << 2;
    QTest::newRow("flat, 2 + transparent for 2") << 0 << 2 << true << 2 << 2;
    QTest::newRow("blend, 260 + transparent for 256") << 1 << 260 << true << 256 << 255;
    QTest::newRow("median cut, 300 + transparent for 256") << 2 << 300 << true << 256 << 256;
    QTest::newRow("median cut, 260 + transparent for 256") << 2 << 260 << true << 256 << 255;
    QTest::newRow("median cut, 10 + transparent for 4") << 2 << 10 << true << 4 << 3;
}

// The mapping adds the transparent colour as a palette entry of its own when there is room; a
// reduced palette leaves that room unless the source has many more colours than the palette.
void TestQuantize::slotKeptForTransparency()
{
    QFETCH(int, algorithm);
    QFETCH(int, opaque);
    QFETCH(bool, transparent);
    QFETCH(int, size);
    QFETCH(int, ncol);
    std::vector<Gif_Color> hist = opaqueHistogram(opaque, transparent);
    Gt_OutputData od;
    init_output_data(&od);
    od.colormap_size = size;
    Gif_Colormap* palette = paletteAlgorithm(algorithm)(hist.data(), int(hist.size()), &od);
    QCOMPARE(palette->ncol, ncol);
    Gif_DeleteColormap(palette);
}

// 16 colours out of 40, listed most popular first: entry 0 is the most popular colour; entries 1 to
// 9 and every odd entry are the remaining colour farthest from all chosen so far; even entries from
// 10 on are the most popular remaining colour.
void TestQuantize::flatDiversityOrder()
{
    std::vector<Gif_Color> hist;
    for (int i = 0; i < 40; ++i)
        hist.push_back(entry((i * 37) % 256, (i * 91) % 256, (i * 53) % 256, uint32_t(2000 - i)));
    const std::vector<Gif_Color> source = hist;
    Gt_OutputData od;
    init_output_data(&od);
    od.colormap_size = 16;
    Gif_Colormap* palette = colormap_flat_diversity(hist.data(), int(hist.size()), &od);
    QCOMPARE(palette->ncol, 16);

    std::vector<bool> taken(source.size(), false);
    auto indexOf = [&](const Gif_Color& c) {
        for (size_t k = 0; k < source.size(); ++k)
            if (Gif_ColorEq(source[k], c))
                return int(k);
        return -1;
    };
    for (int i = 0; i < 16; ++i) {
        int want = -1;
        if (i == 0 || (i >= 10 && i % 2 == 0)) {
            for (size_t k = 0; k < source.size(); ++k)
                if (!taken[k] && (want < 0 || source[k].pixel > source[size_t(want)].pixel))
                    want = int(k);
        } else {
            uint32_t farthest = 0;
            for (size_t k = 0; k < source.size(); ++k) {
                if (taken[k])
                    continue;
                uint32_t nearest = 0xFFFFFFFFU;
                for (int j = 0; j < i; ++j)
                    nearest = std::min(nearest,
                        kc_distance(
                            kcolor_from_color(source[k]), kcolor_from_color(palette->colors[j])));
                if (want < 0 || nearest > farthest) {
                    farthest = nearest;
                    want = int(k);
                }
            }
        }
        QCOMPARE(indexOf(palette->colors[i]), want);
        taken[size_t(want)] = true;
    }
    Gif_DeleteColormap(palette);
}

void TestQuantize::ditheringSparesMidpoints_data()
{
    QTest::addColumn<int>("ditherType");
    QTest::addColumn<int>("red");
    QTest::addColumn<QByteArray>("palette");
    QTest::newRow("no dithering: the grey, farthest")
        << 0 << 203 << QByteArray("0,0,0 255,255,255 188,188,188");
    QTest::newRow("dithering: the red, since black and white mix to the grey")
        << 2 << 203 << QByteArray("0,0,0 255,255,255 203,0,0");
    // The grey's distance from the mix counts a quarter: not enough for a darker red.
    QTest::newRow("dithering, darker red: still the grey")
        << 2 << 180 << QByteArray("0,0,0 255,255,255 188,188,188");
}

// Black and white chosen first; the third colour is the grey farthest from both, unless the
// output is dithered: then a mix of black and white shows that grey, and a red is chosen when
// it is far enough from both and from the mix.
void TestQuantize::ditheringSparesMidpoints()
{
    QFETCH(int, ditherType);
    QFETCH(int, red);
    QFETCH(QByteArray, palette);
    std::vector<Gif_Color> hist = { entry(0, 0, 0, 100), entry(255, 255, 255, 1),
        entry(188, 188, 188, 1), entry(red, 0, 0, 1) };
    Gt_OutputData od;
    init_output_data(&od);
    od.colormap_size = 3;
    od.dither_type = ditherType;
    Gif_Colormap* result = colormap_flat_diversity(hist.data(), int(hist.size()), &od);
    QCOMPARE(colorsOf(result), palette);
    Gif_DeleteColormap(result);
}

void TestQuantize::twoColoursOfVeryDifferentCounts_data()
{
    QTest::addColumn<int>("algorithm");
    QTest::addColumn<bool>("warns");
    QTest::newRow("median cut") << 2 << true;
    QTest::newRow("flat diversity") << 0 << false;
}

void TestQuantize::twoColoursOfVeryDifferentCounts()
{
    QFETCH(int, algorithm);
    QFETCH(bool, warns);
    MessageCapture capture;
    std::vector<Gif_Color> hist = { entry(200, 10, 10, 1), entry(10, 10, 200, 1000000) };
    Gt_OutputData od;
    init_output_data(&od);
    od.colormap_size = 2;
    Gif_Colormap* palette = paletteAlgorithm(algorithm)(hist.data(), 2, &od);
    QCOMPARE(palette->ncol, 2);
    const QByteArray colours = colorsOf(palette);
    QVERIFY2(colours == "200,10,10 10,10,200" || colours == "10,10,200 200,10,10", colours);
    QCOMPARE(capture.text().contains("trivial adaptive palette (only 2 colors in source)"), warns);
    Gif_DeleteColormap(palette);
}

// A colour chosen for being far from the others, but seen once among 100 pixels of near
// colours, is replaced by their weighted mean with blending, and kept as it is without.
void TestQuantize::blendMovesLoneColourToItsCluster()
{
    const std::vector<Gif_Color> source
        = { entry(128, 128, 128, 100), entry(255, 255, 255, 1), entry(240, 240, 240, 50),
              entry(250, 250, 250, 50), entry(0, 0, 0, 60), entry(255, 0, 0, 70) };
    for (int blend = 0; blend < 2; ++blend) {
        std::vector<Gif_Color> hist = source;
        Gt_OutputData od;
        init_output_data(&od);
        od.colormap_size = 4;
        Gif_Colormap* palette = colormap_diversity(hist.data(), int(hist.size()), &od, blend);
        QCOMPARE(palette->ncol, 4);
        // Grey 128 (most popular) first, then white, the farthest from it.
        QCOMPARE(int(palette->colors[0].red), 128);
        const Gif_Color& light = palette->colors[1];
        QCOMPARE(int(light.red), int(light.green));
        QCOMPARE(int(light.red), int(light.blue));
        if (blend)
            QVERIFY2(light.red > 240 && light.red < 255, qPrintable(QString::number(light.red)));
        else
            QCOMPARE(int(light.red), 255);
        Gif_DeleteColormap(palette);
    }
}

// Median cut with two boxes over greys: the split falls where half of the pixels lie on each
// side, and each box's colour is the count-weighted mean in linear light.
void TestQuantize::medianCutSplitsAtWeightedMedian()
{
    std::vector<Gif_Color> hist = { entry(0, 0, 0, 10), entry(20, 20, 20, 10),
        entry(200, 200, 200, 10), entry(255, 255, 255, 10) };
    Gt_OutputData od;
    init_output_data(&od);
    od.colormap_size = 2;
    Gif_Colormap* palette = colormap_median_cut(hist.data(), int(hist.size()), &od);
    QCOMPARE(palette->ncol, 2);
    auto mean = [](int a, int b) {
        return int(
            kcolor_to_rgb8(kcolor { { (srgb_to_linear[a] + srgb_to_linear[b]) / 2, 0, 0 } }).red);
    };
    QByteArray expected = QByteArray::number(mean(0, 20));
    expected += "," + expected + "," + expected + " ";
    QByteArray second = QByteArray::number(mean(200, 255));
    expected += second + "," + second + "," + second;
    QCOMPARE(colorsOf(palette), expected);
    Gif_DeleteColormap(palette);
}

// Three reds of counts a, b, c in a box of two: the split takes the first two, unless giving
// the middle one to the upper box leaves the halves nearer to even (then the lowest red is
// alone). Each row names the palette entry that is a lone red, shown exactly.
void TestQuantize::medianCutGivesBackTheLastEntry_data()
{
    QTest::addColumn<QList<int>>("counts");
    QTest::addColumn<int>("index");
    QTest::addColumn<QByteArray>("lone");
    QTest::newRow("1, 10, 1: even either way, kept")
        << QList<int> { 1, 10, 1 } << 1 << QByteArray("200,0,0");
    QTest::newRow("5, 10, 1: given back") << QList<int> { 5, 10, 1 } << 0 << QByteArray("0,0,0");
}

void TestQuantize::medianCutGivesBackTheLastEntry()
{
    QFETCH(QList<int>, counts);
    QFETCH(int, index);
    QFETCH(QByteArray, lone);
    std::vector<Gif_Color> hist = { entry(0, 0, 0, uint32_t(counts[0])),
        entry(100, 0, 0, uint32_t(counts[1])), entry(200, 0, 0, uint32_t(counts[2])) };
    Gt_OutputData od;
    init_output_data(&od);
    od.colormap_size = 2;
    Gif_Colormap* palette = colormap_median_cut(hist.data(), int(hist.size()), &od);
    QCOMPARE(palette->ncol, 2);
    QCOMPARE(colorsOf(palette).split(' ').value(index), lone);
    Gif_DeleteColormap(palette);
}

// Blue (one pixel) is chosen fourth and gathers a near blue of n pixels. Its colour becomes the
// blend only when the others hold more than two thirds of the cluster: 2 of 3 is not enough.
void TestQuantize::blendNeedsMoreThanTwoThirds_data()
{
    QTest::addColumn<int>("near");
    QTest::addColumn<bool>("blended");
    QTest::newRow("2 of 3 pixels elsewhere: kept") << 2 << false;
    QTest::newRow("3 of 4 pixels elsewhere: blended") << 3 << true;
}

void TestQuantize::blendNeedsMoreThanTwoThirds()
{
    QFETCH(int, near);
    QFETCH(bool, blended);
    std::vector<Gif_Color> hist = { entry(0, 0, 0, 100), entry(255, 255, 255, 90),
        entry(255, 0, 0, 80), entry(0, 0, 230, uint32_t(near)), entry(0, 0, 255, 1) };
    Gt_OutputData od;
    init_output_data(&od);
    od.colormap_size = 4;
    Gif_Colormap* palette = colormap_blend_diversity(hist.data(), int(hist.size()), &od);
    QCOMPARE(palette->ncol, 4);
    QCOMPARE(
        colorsOf(palette).split(' ').mid(0, 3).join(' '), QByteArray("0,0,0 255,255,255 255,0,0"));
    const Gif_Color& blue = palette->colors[3];
    QCOMPARE(int(blue.red) + int(blue.green), 0);
    if (blended)
        QVERIFY2(blue.blue > 230 && blue.blue < 255, qPrintable(QString::number(blue.blue)));
    else
        QCOMPARE(int(blue.blue), 255);
    Gif_DeleteColormap(palette);
}

// Only transparent pixels: every algorithm returns an empty palette.
void TestQuantize::noOpaqueColourGivesEmptyPalette()
{
    for (int a = 0; a < 3; ++a) {
        std::vector<Gif_Color> hist = { entry(1, 2, 3, 50, true) };
        Gt_OutputData od;
        init_output_data(&od);
        od.colormap_size = 16;
        no_warnings = 1;
        Gif_Colormap* palette = paletteAlgorithm(a)(hist.data(), 1, &od);
        no_warnings = 0;
        QCOMPARE(palette->ncol, 0);
        Gif_DeleteColormap(palette);
    }
}

QTEST_APPLESS_MAIN(TestQuantize)
#include "tst_quantize.moc"
