// Colour reduction, second half: mapping every frame of a stream onto a palette (grey palettes,
// the transparent slot of each frame, the final sort by use), error diffusion, ordered
// dithering and the dither names.

#include "enginetest.h"
#include "sorbex.h"

#include <QByteArray>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

using namespace enginetest;

namespace {

QByteArray text(const Gif_Color& c)
{
    return QByteArray::number(c.red) + "," + QByteArray::number(c.green) + ","
        + QByteArray::number(c.blue);
}

Gif_Colormap* colormapOf(std::initializer_list<Gif_Color> colors)
{
    Gif_Colormap* colormap = Gif_NewFullColormap(int(colors.size()), 256);
    int i = 0;
    for (const Gif_Color& c : colors)
        colormap->colors[i++] = c;
    return colormap;
}

// The colours a viewer sees for the image's pixels through the stream's global colormap, "-"
// for the transparent index.
QByteArray shownColors(const Gif_Stream* stream, const Gif_Image* image)
{
    QByteArray out;
    const QByteArray pixels = pixelsOf(image);
    for (char p : pixels) {
        const int v = uint8_t(p);
        out += (v == image->transparent ? QByteArray("-") : text(stream->global->colors[v])) + " ";
    }
    return out.trimmed();
}

Gt_OutputData outputData(int ditherType = 0)
{
    Gt_OutputData od;
    init_output_data(&od);
    od.dither_type = ditherType;
    return od;
}

const Gif_Color A = rgb(200, 0, 0);
const Gif_Color B = rgb(0, 200, 0);
const Gif_Color C = rgb(0, 0, 200);
const Gif_Color T = rgb(0, 0, 201); // a transparent colour
const Gif_Color X = rgb(90, 90, 90);
const Gif_Color Y = rgb(30, 90, 30);

}

class TestQuantizeMapping : public QObject {
    Q_OBJECT

private slots:
    void init() { reset_engine_state(); }

    void greyPaletteMapsByLuminance();
    void transparentSlot_data();
    void transparentSlot();
    void fullPaletteWithholdsLeastUsedColour_data();
    void fullPaletteWithholdsLeastUsedColour();
    void transparentAreaCountsAnEighth_data();
    void transparentAreaCountsAnEighth();
    void sortByUse_data();
    void sortByUse();
    void tinyFrameKeepsItsTransparentSlot();
    void backgroundTakesNearestColour();
    void valueWithoutColourShowsAsBlack();
    void diffusionOnOnePixelWideImage();
    void diffusionSharesAndDirection();
    void orderedDitherFollowsMatrix();
    void orderedDitherColourLimit_data();
    void orderedDitherColourLimit();
    void randomStreams_data();
    void randomStreams();
    void setDitherType_data();
    void setDitherType();
    void halftoneCellOrder_data();
    void halftoneCellOrder();
    void largeHalftoneSharesOutEntries();
    void randomOrderMatrixIsBalanced();
};

// Over a grey palette, saturated red and grey 149 (same luminance) show as the same grey.
void TestQuantizeMapping::greyPaletteMapsByLuminance()
{
    Gif_Image* image = makeImage(0, 0, 3, 1, bytes({ 0, 1, 2 }));
    Gif_Stream* stream = makeStream(
        3, 1, colormapOf({ rgb(255, 0, 0), rgb(149, 149, 149), rgb(0, 0, 0) }), { image });
    Gif_Colormap* palette = Gif_NewFullColormap(9, 256);
    const int greys[] = { 0, 32, 64, 96, 128, 160, 192, 224, 255 };
    for (int i = 0; i < 9; ++i)
        palette->colors[i] = rgb(greys[i], greys[i], greys[i]);
    Gt_OutputData od = outputData();
    colormap_stream(stream, palette, &od);
    QCOMPARE(shownColors(stream, image), QByteArray("160,160,160 160,160,160 0,0,0"));
    Gif_DeleteColormap(palette);
    Gif_DeleteStream(stream);
}

void TestQuantizeMapping::transparentSlot_data()
{
    QTest::addColumn<QByteArray>("palette");
    QTest::addColumn<QByteArray>("globalAfter");
    QTest::newRow("unused entry of the transparent colour")
        << QByteArray("AXT") << QByteArray("A T");
    // X now counts the transparent area; Y, unused but last, stays.
    QTest::newRow("first unused entry") << QByteArray("AXY") << QByteArray("A X Y");
    QTest::newRow("no unused entry: appended") << QByteArray("A") << QByteArray("A T");
}

// A frame of 10 red pixels and 6 transparent ones (transparent colour T) mapped onto palettes
// with and without room: the transparent pixels take an unused entry of their own colour, else
// the first unused entry, else a new entry of their colour.
void TestQuantizeMapping::transparentSlot()
{
    QFETCH(QByteArray, palette);
    QFETCH(QByteArray, globalAfter);
    const QByteArray source = bytes({ 0, 0, 2, 0, 0, 0, 2, 0, 0, 2, 0, 0, 2, 2, 0, 2 });
    Gif_Image* image = makeImage(0, 0, 8, 2, source, 2);
    Gif_Stream* stream = makeStream(8, 2, colormapOf({ A, B, T }), { image });
    Gif_Colormap* newCm = Gif_NewFullColormap(palette.size(), 256);
    auto named = [](char c) { return c == 'A' ? A : c == 'X' ? X : c == 'Y' ? Y : T; };
    for (int i = 0; i < palette.size(); ++i)
        newCm->colors[i] = named(palette[i]);
    Gt_OutputData od = outputData();
    colormap_stream(stream, newCm, &od);

    QByteArray expected;
    for (const char name : globalAfter)
        expected += name == ' ' ? QByteArray(" ") : text(named(name));
    QCOMPARE(colorsOf(stream->global), expected);
    QCOMPARE(int(image->transparent), 1);
    QCOMPARE(pixelsOf(image), bytes({ 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 1, 0, 1 }));
    QCOMPARE(int(stream->background), 1); // the first frame is transparent
    QVERIFY(!image->local);
    Gif_DeleteColormap(newCm);
    Gif_DeleteStream(stream);
}

// Diffusion with a full palette of 256 colours: frame 1 shows every palette colour, colour 37
// least of all (or tied with colour 20), and has transparent pixels. The least used colour, the
// lower index of a tie, is withheld from frame 1 and becomes its transparent index; frame 2
// still shows colour 37.
void TestQuantizeMapping::fullPaletteWithholdsLeastUsedColour_data()
{
    QTest::addColumn<int>("alsoOnce"); // a second colour used only once, or -1
    QTest::addColumn<int>("withheld");
    QTest::newRow("colour 37 least used") << -1 << 37;
    QTest::newRow("colours 20 and 37 least used: the lower index") << 20 << 20;
}

void TestQuantizeMapping::fullPaletteWithholdsLeastUsedColour()
{
    QFETCH(int, alsoOnce);
    QFETCH(int, withheld);
    // 8 x 8 x 4 levels, far enough apart that the diffusion's noise never changes a colour
    // that is in the palette.
    const int levels8[] = { 0, 50, 90, 125, 160, 190, 225, 255 };
    const int levels4[] = { 0, 90, 160, 255 };
    Gif_Colormap* palette = Gif_NewFullColormap(256, 256);
    for (int i = 0; i < 256; ++i)
        palette->colors[i] = rgb(levels8[i >> 5], levels8[(i >> 2) & 7], levels4[i & 3]);
    // Source: palette colours 0..253, then a colour halfway (in linear light) between palette
    // colours 254 and 255, which the diffusion shows as a mix of both, then the transparent one.
    Gif_Colormap* source = Gif_NewFullColormap(256, 256);
    for (int i = 0; i < 254; ++i)
        source->colors[i] = palette->colors[i];
    source->colors[254]
        = kcolor_to_rgb8(kcolor { { 32767, 32767, (srgb_to_linear[160] + 32767) / 2 } });
    source->colors[255] = rgb(1, 2, 3);

    QByteArray pixels;
    for (int n = 0; n < 512; ++n)
        pixels += char(n < 508 ? n % 254 : 255);
    pixels[254 + 37] = char(255); // colour 37 only once
    if (alsoOnce >= 0)
        pixels[254 + alsoOnce] = char(255);
    pixels += QByteArray(64, char(254)); // the last row mixes 254 and 255
    Gif_Image* first = makeImage(0, 0, 64, 9, pixels, 255);
    Gif_Image* second = makeImage(0, 0, 1, 1, bytes({ 37 }));
    Gif_Stream* stream = makeStream(64, 9, source, { first, second });
    Gt_OutputData od = outputData(2);
    colormap_stream(stream, palette, &od);

    const QByteArray colour37 = text(palette->colors[37]);
    QCOMPARE(stream->global->ncol, 256);
    QCOMPARE(text(stream->global->colors[first->transparent]), text(palette->colors[withheld]));
    const QByteArray out = pixelsOf(first);
    for (int n = 0; n < out.size(); ++n) {
        const bool wasTransparent = uint8_t(pixels[n]) == 255;
        QCOMPARE(uint8_t(out[n]) == uint8_t(first->transparent), wasTransparent);
    }
    // Every other colour of frame 1 keeps its exact palette colour.
    QCOMPARE(text(stream->global->colors[uint8_t(out[100])]), text(palette->colors[100]));
    QCOMPARE(shownColors(stream, second), colour37);
    Gif_DeleteColormap(palette);
    Gif_DeleteStream(stream);
}

void TestQuantizeMapping::transparentAreaCountsAnEighth_data()
{
    QTest::addColumn<int>("green");
    QTest::addColumn<QByteArray>("order");
    // 16 x 16 frame: 256 / 8 = 32 extra uses for the transparent entry.
    QTest::newRow("31 green pixels: transparent before green") << 31 << QByteArray("ATB");
    QTest::newRow("33 green pixels: green before transparent") << 33 << QByteArray("ABT");
}

void TestQuantizeMapping::transparentAreaCountsAnEighth()
{
    QFETCH(int, green);
    QFETCH(QByteArray, order);
    QByteArray pixels(150, char(0));
    pixels += QByteArray(green, char(1));
    pixels += QByteArray(256 - pixels.size(), char(2));
    Gif_Image* image = makeImage(0, 0, 16, 16, pixels, 2);
    Gif_Stream* stream = makeStream(16, 16, colormapOf({ A, B, T }), { image });
    Gif_Colormap* palette = colormapOf({ A, B, T });
    Gt_OutputData od = outputData();
    colormap_stream(stream, palette, &od);
    QByteArray expected;
    for (const char name : order)
        expected += text(name == 'A' ? A : name == 'B' ? B : T) + " ";
    QCOMPARE(colorsOf(stream->global), expected.trimmed());
    QCOMPARE(text(stream->global->colors[image->transparent]), text(T));
    Gif_DeleteColormap(palette);
    Gif_DeleteStream(stream);
}

void TestQuantizeMapping::sortByUse_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<bool>("compressedOnly");
    QTest::addColumn<QByteArray>("globalAfter");
    QTest::addColumn<QByteArray>("pixelsAfter");
    // The background (colour 0, A) counts one use.
    QTest::newRow("already in order, unused last kept")
        << bytes({ 0, 0, 1, 1 }) << false << QByteArray("A B C") << bytes({ 0, 0, 1, 1 });
    QTest::newRow("unused middle cut")
        << bytes({ 0, 0, 2, 2 }) << false << QByteArray("A C") << bytes({ 0, 0, 1, 1 });
    QTest::newRow("most used last moves first")
        << bytes({ 0, 2, 2, 2 }) << false << QByteArray("C A") << bytes({ 1, 0, 0, 0 });
    QTest::newRow("compressed frame renumbered")
        << bytes({ 0, 2, 2, 2 }) << true << QByteArray("C A") << bytes({ 1, 0, 0, 0 });
}

// The installed palette lists colours by use, most used first, without unused colours before
// the last; frames are renumbered to match, and frames held compressed stay compressed.
void TestQuantizeMapping::sortByUse()
{
    QFETCH(QByteArray, source);
    QFETCH(bool, compressedOnly);
    QFETCH(QByteArray, globalAfter);
    QFETCH(QByteArray, pixelsAfter);
    Gif_Image* image = makeImage(0, 0, 4, 1, source);
    Gif_Stream* stream = makeStream(4, 1, colormapOf({ A, B, C }), { image });
    if (compressedOnly) {
        QVERIFY(Gif_FullCompressImage(stream, image, nullptr));
        Gif_ReleaseUncompressedImage(image);
    }
    Gif_Colormap* palette = colormapOf({ A, B, C });
    Gt_OutputData od = outputData();
    colormap_stream(stream, palette, &od);
    QByteArray expected;
    for (const char name : globalAfter)
        expected += name == ' ' ? QByteArray(" ") : text(name == 'A' ? A : name == 'B' ? B : C);
    QCOMPARE(colorsOf(stream->global), expected);
    QCOMPARE(text(stream->global->colors[stream->background]), text(A));
    if (compressedOnly) {
        QVERIFY(!image->rows);
        QCOMPARE(Gif_FullUncompressImage(image, nullptr, nullptr), 1);
    }
    QCOMPARE(pixelsOf(image), pixelsAfter);
    Gif_DeleteColormap(palette);
    Gif_DeleteStream(stream);
}

// A 2 x 2 frame's transparent slot gains no use from its area (4 / 8 is 0) and no other frame
// uses it; the sort still keeps it, so the frame's transparent pixels and index and the
// stream's background stay inside the installed colormap.
void TestQuantizeMapping::tinyFrameKeepsItsTransparentSlot()
{
    Gif_Image* tiny = makeImage(0, 0, 2, 2, bytes({ 0, 1, 0, 0 }), 1);
    Gif_Image* opaque = makeImage(0, 0, 4, 1, bytes({ 2, 2, 2, 0 }));
    Gif_Stream* stream = makeStream(4, 2, colormapOf({ A, T, C }), { tiny, opaque });
    Gif_Colormap* palette = colormapOf({ A, B, C });
    Gt_OutputData od = outputData();
    colormap_stream(stream, palette, &od);
    QCOMPARE(colorsOf(stream->global), text(A) + " " + text(C) + " " + text(B));
    QCOMPARE(int(tiny->transparent), 2);
    QCOMPARE(pixelsOf(tiny), bytes({ 0, 2, 0, 0 }));
    QCOMPARE(shownColors(stream, tiny), "200,0,0 - 200,0,0 200,0,0");
    QCOMPARE(shownColors(stream, opaque), "0,0,200 0,0,200 0,0,200 200,0,0");
    QCOMPARE(int(stream->background), 2);
    Gif_DeleteColormap(palette);
    Gif_DeleteStream(stream);
}

// An opaque animation's background colour, used by no pixel, is mapped to the nearest palette
// colour, which then counts one use and so stays in the palette.
void TestQuantizeMapping::backgroundTakesNearestColour()
{
    Gif_Image* image = makeImage(0, 0, 2, 1, bytes({ 0, 0 }));
    Gif_Stream* stream
        = makeStream(2, 1, colormapOf({ rgb(0, 0, 0), rgb(250, 250, 250) }), { image });
    stream->background = 1;
    Gif_Colormap* palette = colormapOf({ rgb(0, 0, 0), rgb(255, 255, 255) });
    Gt_OutputData od = outputData();
    colormap_stream(stream, palette, &od);
    QCOMPARE(colorsOf(stream->global), QByteArray("0,0,0 255,255,255"));
    QCOMPARE(int(stream->background), 1);
    Gif_DeleteColormap(palette);
    Gif_DeleteStream(stream);

    // Its one use keeps it before a colour of one pixel and so in the palette.
    image = makeImage(0, 0, 3, 1, bytes({ 0, 0, 2 }));
    stream = makeStream(3, 1, colormapOf({ rgb(0, 0, 0), rgb(250, 250, 250), A }), { image });
    stream->background = 1;
    palette = colormapOf({ rgb(0, 0, 0), rgb(255, 255, 255), A });
    colormap_stream(stream, palette, &od);
    QCOMPARE(colorsOf(stream->global), "0,0,0 255,255,255 " + text(A));
    QCOMPARE(int(stream->background), 1);
    Gif_DeleteColormap(palette);
    Gif_DeleteStream(stream);
}

// A pixel value past the end of its colormap is shown by viewers as black; it maps to the
// palette's colour nearest to black.
void TestQuantizeMapping::valueWithoutColourShowsAsBlack()
{
    Gif_Image* image = makeImage(0, 0, 3, 1, bytes({ 0, 7, 1 }));
    Gif_Stream* stream
        = makeStream(3, 1, colormapOf({ rgb(250, 250, 250), rgb(200, 0, 0) }), { image });
    Gif_Colormap* palette = colormapOf({ rgb(255, 255, 255), rgb(30, 30, 30), rgb(255, 0, 0) });
    Gt_OutputData od = outputData();
    colormap_stream(stream, palette, &od);
    QCOMPARE(shownColors(stream, image), QByteArray("255,255,255 30,30,30 255,0,0"));
    Gif_DeleteColormap(palette);
    Gif_DeleteStream(stream);
}

// Grey 92 over black and white, below a transparent first row (so no start noise reaches the
// rest): the second row runs right to left, and 7, 3, 5 and 1 sixteenths of each error reach
// the next pixel, the pixels behind, below and ahead. Only one pixel of the last row comes out
// white; a change to any share or to the direction moves or removes it.
void TestQuantizeMapping::diffusionSharesAndDirection()
{
    QByteArray pixels(6, char(1));
    pixels += QByteArray(18, char(0));
    Gif_Image* image = makeImage(0, 0, 6, 4, pixels, 1);
    Gif_Stream* stream = makeStream(6, 4, colormapOf({ rgb(92, 92, 92), T }), { image });
    Gif_Colormap* palette = colormapOf({ rgb(0, 0, 0), rgb(255, 255, 255) });
    Gt_OutputData od = outputData();
    QCOMPARE(set_dither_type(&od, "fs"), 0);
    colormap_stream(stream, palette, &od);
    QByteArray expected = "- - - - - - ";
    for (int i = 0; i < 12; ++i)
        expected += "0,0,0 ";
    expected += "0,0,0 0,0,0 255,255,255 0,0,0 0,0,0 0,0,0";
    QCOMPARE(shownColors(stream, image), expected);
    Gif_DeleteColormap(palette);
    Gif_DeleteStream(stream);
}

// A one-pixel-wide column of mid grey over black and white: every pixel but the transparent one
// is written once, and the error carried down the column mixes both colours.
void TestQuantizeMapping::diffusionOnOnePixelWideImage()
{
    Gif_Image* image = makeImage(0, 0, 1, 8, bytes({ 0, 0, 0, 1, 0, 0, 0, 0 }), 1);
    Gif_Colormap* source = colormapOf({ rgb(188, 188, 188), rgb(9, 9, 9) });
    kd3_tree kd3;
    kd3_init(&kd3, nullptr);
    kd3_add8g(&kd3, 0, 0, 0);
    kd3_add8g(&kd3, 255, 255, 255);
    kd3_build(&kd3);
    uint8_t out[8];
    memset(out, 0xEE, sizeof(out));
    uint32_t counts[256] = {};
    colormap_image_floyd_steinberg(image, out, source, &kd3, counts);
    for (int y = 0; y < 8; ++y)
        QVERIFY2(y == 3 ? out[y] == 0xEE : out[y] <= 1, qPrintable(QString::number(y)));
    QCOMPARE(counts[0] + counts[1], 7u);
    QVERIFY(counts[0] > 0 && counts[1] > 0);
    kd3_cleanup(&kd3);
    Gif_DeleteColormap(source);
    Gif_DeleteImage(image);
}

// A grey over black and white through the 4 x 4 matrix: black exactly where the matrix value is
// below one threshold, white elsewhere, with the matrix anchored to the screen (the frame's
// position shifts it).
void TestQuantizeMapping::orderedDitherFollowsMatrix()
{
    const int matrix[4][4]
        = { { 0, 8, 3, 10 }, { 12, 4, 14, 6 }, { 2, 11, 1, 9 }, { 15, 7, 13, 5 } };
    Gif_Image* image = makeImage(1, 2, 8, 8, QByteArray(64, char(0)));
    Gif_Stream* stream = makeStream(9, 10, colormapOf({ rgb(150, 150, 150) }), { image });
    Gif_Colormap* palette = colormapOf({ rgb(0, 0, 0), rgb(255, 255, 255) });
    Gt_OutputData od = outputData();
    QCOMPARE(set_dither_type(&od, "o4"), 0);
    colormap_stream(stream, palette, &od);

    const QByteArray out = pixelsOf(image);
    int black = 0;
    for (char p : out)
        black += text(stream->global->colors[uint8_t(p)]) == "0,0,0";
    QCOMPARE(black % 4, 0); // each matrix value covers 4 of the 64 pixels
    const int threshold = black / 4;
    // Grey 150 is about 30% of full intensity in linear light: about 11 of 16 entries black.
    QVERIFY2(threshold >= 10 && threshold <= 12, qPrintable(QString::number(threshold)));
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const bool isBlack = text(stream->global->colors[uint8_t(out[y * 8 + x])]) == "0,0,0";
            QCOMPARE(isBlack, matrix[(2 + y) % 4][(1 + x) % 4] < threshold);
        }
    set_dither_type(&od, "none");
    Gif_DeleteColormap(palette);
    Gif_DeleteStream(stream);
}

void TestQuantizeMapping::orderedDitherColourLimit_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("withBlack");
    QTest::addColumn<QByteArray>("shown");
    // The grey is equally near all three; the tree's walk meets blue first (left of the red
    // split, left of the green one), so blue takes the sixth entry.
    QTest::newRow("o4: red, green and blue")
        << QByteArray("o4") << false << QByteArray("0,0,255=6 0,255,0=5 255,0,0=5");
    QTest::newRow("o4,3: the same three")
        << QByteArray("o4,3") << false << QByteArray("0,0,255=6 0,255,0=5 255,0,0=5");
    QTest::newRow("o4,2: the best two, half each")
        << QByteArray("o4,2") << false << QByteArray("0,0,255=8 255,0,0=8");
    QTest::newRow("with black, o4: four colours")
        << QByteArray("o4") << true << QByteArray("0,0,0=1 0,0,255=5 0,255,0=5 255,0,0=5");
    // Four plan colours, at most three: the three whose triangle holds the grey, a third each.
    QTest::newRow("with black, o4,3: red, green and blue mixed")
        << QByteArray("o4,3") << true << QByteArray("0,0,255=5 0,255,0=6 255,0,0=5");
}

// A grey a third of full intensity over a palette of pure red, green and blue (and black): the
// 16 entries of its plan mix them; with fewer colours allowed per plan than it holds, the
// plan becomes the best mix of two or three, in proportion.
void TestQuantizeMapping::orderedDitherColourLimit()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, withBlack);
    QFETCH(QByteArray, shown);
    const Gif_Color grey = kcolor_to_rgb8(kcolor { { 10922, 10922, 10922 } });
    Gif_Image* image = makeImage(0, 0, 4, 4, QByteArray(16, char(0)));
    Gif_Stream* stream = makeStream(4, 4, colormapOf({ grey }), { image });
    Gif_Colormap* palette = withBlack
        ? colormapOf({ rgb(255, 0, 0), rgb(0, 255, 0), rgb(0, 0, 255), rgb(0, 0, 0) })
        : colormapOf({ rgb(255, 0, 0), rgb(0, 255, 0), rgb(0, 0, 255) });
    Gt_OutputData od = outputData();
    QCOMPARE(set_dither_type(&od, name.constData()), 0);
    colormap_stream(stream, palette, &od);
    std::map<QByteArray, int> counts;
    for (const QByteArray& c : shownColors(stream, image).split(' '))
        ++counts[c];
    QByteArray got;
    for (const auto& entry : counts)
        got += entry.first + "=" + QByteArray::number(entry.second) + " ";
    QCOMPARE(got.trimmed(), shown);
    set_dither_type(&od, "none");
    Gif_DeleteColormap(palette);
    Gif_DeleteStream(stream);
}

void TestQuantizeMapping::randomStreams_data()
{
    QTest::addColumn<unsigned>("seed");
    QTest::addColumn<int>("algorithm");
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("dither");
    const char* dithers[] = { "none", "fs", "o4", "ro64", "o8,3", "halftone", "sqhalf,4,3" };
    for (unsigned seed = 1; seed <= 28; ++seed) {
        const int algorithm = int(seed % 3);
        const int size = seed % 4 == 0 ? 256 : seed % 4 == 1 ? 2 : seed % 4 == 2 ? 16 : 64;
        const QByteArray dither = dithers[seed % 7];
        QTest::addRow(
            "seed %u, algorithm %d, %d colours, %s", seed, algorithm, size, dither.constData())
            << seed << algorithm << size << dither;
    }
}

// Seeded random streams (global and local colormaps, transparency, pixel values past their
// colormap, several frames) through the whole reduction. Whatever the method: no frame keeps a
// local colormap, every pixel lies in the installed palette, and exactly the transparent pixels
// carry their frame's transparent index. Without dithering every other pixel shows a palette
// colour nearest to its source colour.
void TestQuantizeMapping::randomStreams()
{
    QFETCH(unsigned, seed);
    QFETCH(int, algorithm);
    QFETCH(int, size);
    QFETCH(QByteArray, dither);
    std::mt19937 rng(seed);
    auto randomColormap = [&rng]() {
        const int ncol = 1 + int(rng() % 256);
        Gif_Colormap* cm = Gif_NewFullColormap(ncol, 256);
        const bool grey = rng() % 5 == 0;
        for (int i = 0; i < ncol; ++i) {
            const int r = int(rng() % 256);
            cm->colors[i] = grey ? rgb(r, r, r) : rgb(r, int(rng() % 256), int(rng() % 256));
        }
        return cm;
    };
    Gif_Stream* stream = makeStream(16, 16, rng() % 4 ? randomColormap() : nullptr);
    struct Source {
        std::vector<Gif_Color> colors; // the colour each pixel showed
        std::vector<bool> transparent;
    };
    std::vector<Source> sources;
    const int nimages = 1 + int(rng() % 5);
    for (int n = 0; n < nimages; ++n) {
        const int w = 1 + int(rng() % 16), h = 1 + int(rng() % 16);
        Gif_Image* image = makeUnfilledImage(int(rng() % (17 - w)), int(rng() % (17 - h)), w, h);
        if (!stream->global || rng() % 2)
            image->local = randomColormap();
        const Gif_Colormap* cm = image->local;
        if (!cm)
            cm = stream->global;
        image->transparent = int16_t(rng() % 3 == 0 ? int(rng() % unsigned(cm->ncol)) : -1);
        image->disposal = uint8_t(rng() % 4);
        Source source;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Now and then a value with no colour (shown as black).
                const int v = rng() % 50 == 0 ? int(rng() % 256) : int(rng() % unsigned(cm->ncol));
                image->rows[y][x] = uint8_t(v);
                source.colors.push_back(v < cm->ncol ? cm->colors[v] : rgb(0, 0, 0));
                source.transparent.push_back(v == image->transparent);
            }
        sources.push_back(source);
        Gif_AddImage(stream, image);
    }

    no_warnings = 1;
    Gt_OutputData od = outputData();
    od.colormap_size = size;
    QCOMPARE(set_dither_type(&od, dither.constData()), 0);
    int nhist = 0;
    Gif_Color* hist = histogram(stream, &nhist);
    static Gif_Colormap* (*const algorithms[])(Gif_Color*, int, Gt_OutputData*)
        = { colormap_flat_diversity, colormap_blend_diversity, colormap_median_cut };
    Gif_Colormap* palette = algorithms[algorithm](hist, nhist, &od);
    free(hist);
    QVERIFY(palette->ncol <= size);
    const std::vector<Gif_Color> chosen(palette->colors, palette->colors + palette->ncol);
    bool allGrey = true;
    for (const Gif_Color& c : chosen)
        allGrey = allGrey && c.red == c.green && c.green == c.blue;
    colormap_stream(stream, palette, &od);
    no_warnings = 0;

    auto distance = [allGrey](const Gif_Color& a, const Gif_Color& b) {
        kcolor ka = kcolor_from_color(a), kb = kcolor_from_color(b);
        if (allGrey) {
            kc_luminance_transform(&ka);
            kc_luminance_transform(&kb);
        }
        return kc_distance(ka, kb);
    };
    QVERIFY(stream->global->ncol <= 256);
    for (int n = 0; n < nimages; ++n) {
        const Gif_Image* image = stream->images[n];
        QVERIFY(!image->local);
        const QByteArray out = pixelsOf(image);
        for (int p = 0; p < out.size(); ++p) {
            const int v = uint8_t(out[p]);
            QCOMPARE(v == image->transparent, bool(sources[size_t(n)].transparent[size_t(p)]));
            if (v == image->transparent)
                continue;
            QVERIFY(v < stream->global->ncol);
            if (dither != "none" || chosen.empty())
                continue;
            const Gif_Color& from = sources[size_t(n)].colors[size_t(p)];
            uint32_t nearest = 0xFFFFFFFFU;
            for (const Gif_Color& c : chosen)
                nearest = std::min(nearest, distance(from, c));
            QCOMPARE(distance(from, stream->global->colors[v]), nearest);
        }
    }
    set_dither_type(&od, "none");
    Gif_DeleteColormap(palette);
    Gif_DeleteStream(stream);
}

void TestQuantizeMapping::setDitherType_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("entries");
    QTest::addColumn<int>("colours");
    QTest::newRow("none") << QByteArray("none") << 0 << 0 << 0 << 0 << 0 << 0;
    QTest::newRow("default") << QByteArray("default") << 0 << 1 << 0 << 0 << 0 << 0;
    QTest::newRow("fs") << QByteArray("fs") << 0 << 2 << 0 << 0 << 0 << 0;
    QTest::newRow("o8,3: at most 3 colours") << QByteArray("o8,3") << 0 << 4 << 8 << 8 << 64 << 3;
    QTest::newRow("o8,64: the matrix's own limit")
        << QByteArray("o8,64") << 0 << 3 << 8 << 8 << 64 << 64;
    QTest::newRow("o8,1: no limit below 2") << QByteArray("o8,1") << 0 << 3 << 8 << 8 << 64 << 64;
    QTest::newRow("o,5: random order") << QByteArray("o,5") << 0 << 3 << 64 << 64 << 16 << 16;
    QTest::newRow("o,8,3: 8 x 8, 3 colours") << QByteArray("o,8,3") << 0 << 4 << 8 << 8 << 64 << 3;
    QTest::newRow("o,3: 3 x 3") << QByteArray("o,3") << 0 << 3 << 3 << 3 << 9 << 9;
    QTest::newRow("o4x4") << QByteArray("o4x4") << 0 << 3 << 4 << 4 << 16 << 16;
    QTest::newRow("ordered") << QByteArray("ordered") << 0 << 3 << 64 << 64 << 16 << 16;
    QTest::newRow("diagonal") << QByteArray("diagonal") << 0 << 3 << 8 << 8 << 64 << 2;
    QTest::newRow("halftone") << QByteArray("halftone") << 0 << 4 << 6 << 10 << 60 << 2;
    QTest::newRow("trihalf,8,3") << QByteArray("trihalf,8,3") << 0 << 4 << 8 << 14 << 112 << 3;
    QTest::newRow("sqhalf") << QByteArray("sqhalf") << 0 << 4 << 6 << 6 << 36 << 2;
    QTest::newRow("squarehalftone,20,4")
        << QByteArray("squarehalftone,20,4") << 0 << 4 << 20 << 20 << 255 << 4;
    QTest::newRow("unknown name") << QByteArray("sparkle") << -1 << 0 << 0 << 0 << 0 << 0;
    QTest::newRow("names are case sensitive") << QByteArray("FS") << -1 << 0 << 0 << 0 << 0 << 0;
    QTest::newRow("overlong name") << QByteArray(300, 'o') + ",3" << -1 << 0 << 0 << 0 << 0 << 0;
}

// Each name sets the method and its matrix: width, height, plan entries, colour limit. Setting
// a type again releases a matrix made for the previous one.
void TestQuantizeMapping::setDitherType()
{
    QFETCH(QByteArray, name);
    QFETCH(int, result);
    QFETCH(int, type);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, entries);
    QFETCH(int, colours);
    Gt_OutputData od = outputData();
    QCOMPARE(set_dither_type(&od, "sqhalf,4"), 0); // an owned matrix to be replaced
    QCOMPARE(set_dither_type(&od, name.constData()), result);
    QCOMPARE(od.dither_type, type);
    if (type >= 3) {
        QVERIFY(od.dither_plan);
        QCOMPARE(int(od.dither_plan[0]), width);
        QCOMPARE(int(od.dither_plan[1]), height);
        QCOMPARE(int(od.dither_plan[2]), entries);
        QCOMPARE(int(od.dither_plan[3]), colours);
        for (int i = 0; i < width * height; ++i)
            QVERIFY(od.dither_plan[4 + i] < entries);
    }
    set_dither_type(&od, "none");
}

// Halftone cells ranked by distance from the nearest dot centre, equal distances by angle
// from -pi up. Square 3: the centre, then the edge cells from the one above clockwise, then
// the corners from the upper left. Triangular 2 (2 x 3 cells, dot centres in the middle and at
// the four outer corners): the middle pair, right first, then the corner cells.
void TestQuantizeMapping::halftoneCellOrder_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("matrix");
    QTest::newRow("sqhalf,3") << QByteArray("sqhalf,3")
                              << bytes({ 3, 3, 9, 2, 5, 1, 6, 4, 0, 2, 8, 3, 7 });
    QTest::newRow("halftone,2,5") << QByteArray("halftone,2,5")
                                  << bytes({ 2, 3, 6, 5, 4, 5, 1, 0, 3, 2 });
}

void TestQuantizeMapping::halftoneCellOrder()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, matrix);
    Gt_OutputData od = outputData();
    QCOMPARE(set_dither_type(&od, name.constData()), 0);
    const QByteArray got(reinterpret_cast<const char*>(od.dither_plan), matrix.size());
    QCOMPARE(got, matrix);
    set_dither_type(&od, "none");
}

// A screen of 256 cells or more has 255 plan entries: rank i of N gets 255 i / N, truncated.
void TestQuantizeMapping::largeHalftoneSharesOutEntries()
{
    Gt_OutputData od = outputData();
    QCOMPARE(set_dither_type(&od, "sqhalf,16"), 0);
    std::vector<int> values(od.dither_plan + 4, od.dither_plan + 4 + 256);
    std::sort(values.begin(), values.end());
    for (int i = 0; i < 256; ++i)
        QCOMPARE(values[size_t(i)], int(255.0 / 256 * i));
    set_dither_type(&od, "none");
}

// Every value 0..15 occurs 256 times, 0..7 on cells where x + y is even and 8..15 where it is
// odd, and the first two rows are the published ones.
void TestQuantizeMapping::randomOrderMatrixIsBalanced()
{
    Gt_OutputData od = outputData();
    QCOMPARE(set_dither_type(&od, "ro64x64"), 0);
    const uint8_t* cells = od.dither_plan + 4;
    const QByteArray firstRows = bytes({ 6, 15, 2, 15, 2, 14, 1, 13, 2, 14, 5, 13, 0, 14, 0, 9, 6,
        10, 7, 13, 6, 13, 3, 10, 5, 15, 4, 11, 0, 11, 6, 10, 7, 12, 7, 13, 0, 9, 6, 15, 6, 10, 0,
        15, 1, 15, 0, 8, 0, 15, 6, 15, 7, 15, 7, 9, 1, 15, 3, 8, 1, 8, 0, 14, //
        9, 3, 10, 5, 10, 6, 10, 5, 9, 6, 9, 2, 9, 4, 13, 4, 13, 3, 8, 3, 10, 1, 13, 6, 11, 1, 12, 3,
        14, 5, 15, 3, 8, 3, 8, 3, 12, 4, 11, 3, 13, 3, 8, 4, 9, 6, 12, 4, 11, 6, 11, 3, 10, 0, 12,
        1, 11, 7, 12, 4, 12, 4, 11, 5 });
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(cells), 128), firstRows);
    int counts[16] = {};
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const int v = cells[y * 64 + x];
            QVERIFY(v < 16);
            QCOMPARE(v >= 8, ((x + y) & 1) == 1);
            ++counts[v];
        }
    for (int v = 0; v < 16; ++v)
        QCOMPARE(counts[v], 256);
}

QTEST_APPLESS_MAIN(TestQuantizeMapping)
#include "tst_quantize_mapping.moc"
