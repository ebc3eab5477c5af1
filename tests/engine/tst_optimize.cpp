// The animation optimizer: frames cut to what changes, one-pixel frames merged away, disposal 2
// where pixels must disappear, transparency only where the level allows it or the colours need
// it, the global colormap serving every frame it can, and the transparent slot placed past the
// colours when they fill the table. That nothing a viewer sees changes is shown against Qt's
// decoder in tests/preview/tst_optimize_qimagereader.cpp.

#include "enginetest.h"
#include "sorbex.h"

#include <QtTest>

#include <functional>

using namespace enginetest;

namespace {

// An uncompressed image whose pixel at (x, y) is pixel(x, y).
Gif_Image* drawnImage(int left, int top, int width, int height,
    const std::function<int(int, int)>& pixel, int transparent = -1, int disposal = 1,
    int delay = 10)
{
    Gif_Image* image = makeUnfilledImage(left, top, width, height, transparent, disposal);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image->rows[y][x] = uint8_t(pixel(x, y));
    image->delay = uint16_t(delay);
    return image;
}

// What the frame shows at each of its pixels, row after row: the colour as 0xRRGGBB, or -1
// where it is transparent.
QList<int> shownColors(const Gif_Stream* stream, Gif_Image* image)
{
    const bool had_rows = image->rows != nullptr;
    if (!had_rows)
        Gif_FullUncompressImage(image, nullptr, nullptr);
    const Gif_Colormap* colormap = image->local ? image->local : stream->global;
    QList<int> out;
    for (int y = 0; image->rows && y < image->height; ++y)
        for (int x = 0; x < image->width; ++x) {
            const int index = image->rows[y][x];
            const Gif_Color& c = colormap->colors[index];
            out.append(index == image->transparent ? -1 : (c.red << 16 | c.green << 8 | c.blue));
        }
    if (!had_rows)
        Gif_ReleaseUncompressedImage(image);
    return out;
}

int colorValue(const Gif_Color& c) { return c.red << 16 | c.green << 8 | c.blue; }

QRect rectOf(const Gif_Image* image)
{
    return QRect(image->left, image->top, image->width, image->height);
}

// Optimizes the stream as an engine entry, as the driver does: returns 1 when a fatal error
// ended the run, 0 otherwise, and stores what the engine printed meanwhile.
int optimizeAsEntry(Gif_Stream* stream, int optimizing, QByteArray* printed)
{
    MessageCapture capture;
    const int result = run_engine_entry([&] {
        optimize_fragments(stream, optimizing, 0);
        return 0;
    });
    *printed = capture.text();
    return result;
}

} // namespace

class TestOptimize : public QObject {
    Q_OBJECT

private slots:
    void keepsOneFrame_data();
    void keepsOneFrame();
    void identicalFrameBecomesOnePixel_data();
    void identicalFrameBecomesOnePixel();
    void cutsFrameToChangedSquare_data();
    void cutsFrameToChangedSquare();
    void erasesWithDisposal2_data();
    void erasesWithDisposal2();
    void usesTransparencyByLevel_data();
    void usesTransparencyByLevel();
    void servesFramesFromGlobalColormap_data();
    void servesFramesFromGlobalColormap();
    void placesTransparentSlotPastFullTable();
    void blanksUnchangedRuns_data();
    void blanksUnchangedRuns();
    void blanksRunsBeforeChanges_data();
    void blanksRunsBeforeChanges();
    void limitsCombinedColors_data();
    void limitsCombinedColors();
    void refusesFrameOfTooManyColors_data();
    void refusesFrameOfTooManyColors();
    void combinesColormaps();
    void sameFileOnAnyNumberOfThreads_data();
    void sameFileOnAnyNumberOfThreads();
};

void TestOptimize::keepsOneFrame_data()
{
    QTest::addColumn<int>("transparent");
    QTest::newRow("opaque frame") << -1;
    QTest::newRow("frame with a transparent index") << 3;
}

void TestOptimize::keepsOneFrame()
{
    QFETCH(int, transparent);
    Gif_Image* image = drawnImage(
        2, 1, 8, 6, [](int x, int y) { return (x + y) % 3; }, transparent);
    Gif_Stream* stream = makeStream(12, 10, makeColormap(4));
    Gif_AddImage(stream, image);
    const QList<int> before = shownColors(stream, image);

    optimize_fragments(stream, 3, 0);

    QCOMPARE(stream->nimages, 1);
    QCOMPARE(rectOf(stream->images[0]), QRect(2, 1, 8, 6));
    QCOMPARE(stream->images[0]->transparent >= 0, transparent >= 0);
    QCOMPARE(shownColors(stream, stream->images[0]), before);
    Gif_DeleteStream(stream);
}

void TestOptimize::identicalFrameBecomesOnePixel_data()
{
    QTest::addColumn<int>("optimizing");
    QTest::addColumn<int>("firstDelay");
    QTest::addColumn<int>("frameCount");
    QTest::addColumn<int>("shownDelay"); // of the first frame afterwards
    QTest::addColumn<bool>("transparentPixel"); // the second frame's one pixel, when kept
    QTest::newRow("merged into the first frame") << 2 << 10 << 1 << 30 << true;
    QTest::newRow("kept when merging is off") << 0x10003 << 10 << 2 << 10 << true;
    QTest::newRow("kept after a frame without delay") << 3 << 0 << 2 << 0 << true;
    QTest::newRow("level 1 draws its pixel") << 1 << 10 << 2 << 10 << false;
}

void TestOptimize::identicalFrameBecomesOnePixel()
{
    QFETCH(int, optimizing);
    QFETCH(int, firstDelay);
    QFETCH(int, frameCount);
    QFETCH(int, shownDelay);
    QFETCH(bool, transparentPixel);
    auto pattern = [](int x, int y) { return (x * 3 + y) % 5; };
    Gif_Stream* stream = makeStream(20, 10, makeColormap(5),
        { drawnImage(4, 2, 10, 6, pattern, -1, 1, firstDelay),
            drawnImage(4, 2, 10, 6, pattern, -1, 1, 20) });

    optimize_fragments(stream, optimizing, 0);

    QCOMPARE(stream->nimages, frameCount);
    QCOMPARE(int(stream->images[0]->delay), shownDelay);
    QCOMPARE(rectOf(stream->images[0]), QRect(4, 2, 10, 6));
    if (frameCount == 2) {
        Gif_Image* second = stream->images[1];
        QCOMPARE(rectOf(second), QRect(4, 2, 1, 1));
        QCOMPARE(int(second->delay), 20);
        const int colorThere = colorValue(colorNumber(0)); // pattern(0, 0)
        QCOMPARE(shownColors(stream, second), QList<int> { transparentPixel ? -1 : colorThere });
    }
    Gif_DeleteStream(stream);
}

void TestOptimize::cutsFrameToChangedSquare_data()
{
    QTest::addColumn<int>("level");
    QTest::newRow("level 1") << 1;
    QTest::newRow("level 2") << 2;
    QTest::newRow("level 3") << 3;
}

void TestOptimize::cutsFrameToChangedSquare()
{
    QFETCH(int, level);
    const QRect square(13, 7, 10, 10);
    auto backdrop = [](int x, int y) { return (x / 4 + y / 3) % 6; };
    auto withSquare
        = [&](int x, int y) { return square.contains(x, y) ? 6 + (x + y) % 2 : backdrop(x, y); };
    Gif_Stream* stream = makeStream(40, 30, makeColormap(8),
        { drawnImage(0, 0, 40, 30, backdrop), drawnImage(0, 0, 40, 30, withSquare) });
    QList<int> expected;
    for (int y = square.top(); y <= square.bottom(); ++y)
        for (int x = square.left(); x <= square.right(); ++x)
            expected.append(colorValue(colorNumber(withSquare(x, y))));

    optimize_fragments(stream, level, 0);

    QCOMPARE(stream->nimages, 2);
    QCOMPARE(rectOf(stream->images[0]), QRect(0, 0, 40, 30));
    QCOMPARE(rectOf(stream->images[1]), square);
    QCOMPARE(shownColors(stream, stream->images[1]), expected);
    Gif_DeleteStream(stream);
}

void TestOptimize::erasesWithDisposal2_data()
{
    // On a 30 x 20 screen with a transparent background, a 6 x 6 patch at (4, 4) is drawn, then
    // the second frame draws (4..13, 4..9): its left six columns repeat the patch, the right
    // four are new. A small third frame elsewhere follows.
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("secondDisposal");
    QTest::addColumn<QRect>("secondRect");
    QTest::addColumn<int>("newDisposal");
    QTest::newRow("cleared: widened over the unchanged patch") << 3 << 2 << QRect(4, 4, 10, 6) << 2;
    QTest::newRow("cleared, level 1") << 1 << 2 << QRect(4, 4, 10, 6) << 2;
    QTest::newRow("restored: the patch comes back, the new columns go")
        << 3 << 3 << QRect(10, 4, 4, 6) << 2;
    QTest::newRow("kept: only the new columns") << 3 << 1 << QRect(10, 4, 4, 6) << 1;
}

void TestOptimize::erasesWithDisposal2()
{
    QFETCH(int, level);
    QFETCH(int, secondDisposal);
    QFETCH(QRect, secondRect);
    QFETCH(int, newDisposal);
    Gif_Stream* stream = makeStream(30, 20, makeColormap(4),
        { drawnImage(
              4, 4, 6, 6, [](int, int) { return 1; }, 0),
            drawnImage(
                4, 4, 10, 6, [](int x, int) { return x < 6 ? 1 : 2; }, 0, secondDisposal),
            drawnImage(
                20, 12, 3, 3, [](int, int) { return 3; }, 0) });

    optimize_fragments(stream, level, 0);

    QCOMPARE(stream->nimages, 3);
    QCOMPARE(rectOf(stream->images[1]), secondRect);
    QCOMPARE(int(stream->images[1]->disposal), newDisposal);
    // A frame that clears itself away carries a transparent index even at level 1, so that
    // viewers clearing to the background colour of such a frame agree with those clearing to
    // transparency.
    if (newDisposal == 2 || level >= 2)
        QVERIFY(stream->images[1]->transparent >= 0);
    Gif_DeleteStream(stream);
}

void TestOptimize::usesTransparencyByLevel_data()
{
    // A 32 x 16 screen showing 256 colours twice; the second frame redraws its top and bottom
    // rows, leaving the rows between transparent.
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("newColors"); // the redrawn rows use 32 colours of a local colormap
    QTest::addColumn<bool>("transparent"); // the optimised second frame has a transparent index
    QTest::newRow("level 1, colours fit") << 1 << false << false;
    QTest::newRow("level 1, past 256 colours") << 1 << true << true;
    QTest::newRow("level 2, colours fit") << 2 << false << true;
}

void TestOptimize::usesTransparencyByLevel()
{
    QFETCH(int, level);
    QFETCH(bool, newColors);
    QFETCH(bool, transparent);
    auto first = [](int x, int y) { return (x + 32 * y) % 256; };
    auto second = [&](int x, int y) {
        if (y != 0 && y != 15)
            return 255;
        return newColors ? x : (first(x, y) + 7) % 255;
    };
    Gif_Image* redraw = drawnImage(0, 0, 32, 16, second, 255);
    if (newColors) {
        redraw->local = Gif_NewFullColormap(256, 256);
        for (int c = 0; c < 256; ++c)
            redraw->local->colors[c] = rgb(c, 1, 2);
    }
    Gif_Stream* stream
        = makeStream(32, 16, makeColormap(256), { drawnImage(0, 0, 32, 16, first), redraw });

    optimize_fragments(stream, level, 0);

    QCOMPARE(stream->nimages, 2);
    QCOMPARE(rectOf(stream->images[1]), QRect(0, 0, 32, 16));
    QCOMPARE(stream->images[1]->transparent >= 0, transparent);
    Gif_DeleteStream(stream);
}

void TestOptimize::servesFramesFromGlobalColormap_data()
{
    // A 16 x 16 first frame shows each of 256 colours once; the second frame changes 255 pixels.
    QTest::addColumn<bool>("ownColors"); // the second frame's colours are 256 others
    QTest::addColumn<int>("localFrames");
    QTest::newRow("all 256 colours fit: the free slot is transparent") << false << 0;
    QTest::newRow("512 colours: one frame needs its own") << true << 1;
}

void TestOptimize::servesFramesFromGlobalColormap()
{
    QFETCH(bool, ownColors);
    QFETCH(int, localFrames);
    // Without own colours the second frame shifts every pixel but the last by one colour: it
    // then shows 255 of the 256 global colours and needs a transparent slot for its last pixel.
    auto second = [&](int x, int y) {
        const int p = 16 * y + x;
        return ownColors ? p : (p < 255 ? p + 1 : 255);
    };
    Gif_Image* changed = drawnImage(0, 0, 16, 16, second);
    if (ownColors) {
        changed->local = Gif_NewFullColormap(256, 256);
        for (int c = 0; c < 256; ++c)
            changed->local->colors[c] = rgb(c, 2, 1);
    }
    Gif_Stream* stream = makeStream(16, 16, makeColormap(256),
        { drawnImage(0, 0, 16, 16, [](int x, int y) { return 16 * y + x; }), changed });
    const QList<int> firstShown = shownColors(stream, stream->images[0]);
    const QList<int> secondShown = shownColors(stream, changed);

    optimize_fragments(stream, 3, 0);

    QCOMPARE(stream->nimages, 2);
    QCOMPARE(stream->global->ncol, 256);
    QCOMPARE(int(stream->images[0]->local != nullptr) + int(stream->images[1]->local != nullptr),
        localFrames);
    QCOMPARE(shownColors(stream, stream->images[0]), firstShown);
    QList<int> got = shownColors(stream, stream->images[1]);
    if (!ownColors) {
        QVERIFY(stream->images[1]->transparent >= 0);
        if (got.last() == -1) // the unchanged last pixel may show through
            got.last() = secondShown.last();
    }
    QCOMPARE(got, secondShown);
    Gif_DeleteStream(stream);
}

void TestOptimize::placesTransparentSlotPastFullTable()
{
    // Four colours, all redrawn by the second frame, with one pixel left as it was: the frame
    // needs a transparent slot and every slot of the table holds one of its colours.
    auto first = [](int x, int y) { return (x + y) % 4; };
    auto second = [](int x, int y) { return x == 0 && y == 0 ? 0 : (x + y + 1) % 4; };
    Gif_Stream* stream = makeStream(
        4, 4, makeColormap(4), { drawnImage(0, 0, 4, 4, first), drawnImage(0, 0, 4, 4, second) });

    optimize_fragments(stream, 2, 0);

    QCOMPARE(stream->nimages, 2);
    QCOMPARE(stream->global->ncol, 4);
    QCOMPARE(int(stream->images[1]->transparent), 4);
    QVERIFY(!stream->images[1]->local);

    // Read back, the file shows the same colours.
    const QByteArray file = writeStream(stream);
    Gif_DataRecord record { reinterpret_cast<const uint8_t*>(file.constData()),
        uint32_t(file.size()) };
    Gif_Stream* back = Gif_ReadRecord(&record);
    QVERIFY(back);
    QCOMPARE(back->nimages, 2);
    QCOMPARE(int(back->images[1]->transparent), 4);
    QList<int> expected;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            expected.append(colorValue(colorNumber(second(x, y))));
    QList<int> got = shownColors(back, back->images[1]);
    if (got.first() == -1) // the unchanged first pixel may show through
        got.first() = expected.first();
    QCOMPARE(got, expected);
    Gif_DeleteStream(back);
    Gif_DeleteStream(stream);
}

void TestOptimize::blanksUnchangedRuns_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("blanked"); // the unchanged pixels come out transparent
    QTest::newRow("level 1 draws every pixel") << 1 << false;
    QTest::newRow("level 2") << 2 << true;
    QTest::newRow("level 3") << 3 << true;
}

void TestOptimize::blanksUnchangedRuns()
{
    QFETCH(int, level);
    QFETCH(bool, blanked);
    // The second frame repeats a noisy first frame but for its first and last pixels, so its
    // changed area is the whole screen and everything between those two pixels is unchanged.
    // The two new pixels take colours that are all over the unchanged ones too, so only the
    // rewriting of unchanged runs, not the colours alone, can make those transparent.
    Gif_Image* first = makeNoisyImage(64, 32, 64, 7);
    Gif_Image* second = makeNoisyImage(64, 32, 64, 7);
    second->rows[0][0] = uint8_t((first->rows[0][0] + 1) % 64);
    second->rows[31][63] = uint8_t((first->rows[31][63] + 1) % 64);
    first->delay = second->delay = 10;
    Gif_Stream* stream = makeStream(64, 32, makeColormap(256), { first, second });
    QList<int> expected = shownColors(stream, second);
    if (blanked)
        for (int k = 1; k < expected.size() - 1; ++k)
            expected[k] = -1;

    optimize_fragments(stream, level, 0);

    QCOMPARE(stream->nimages, 2);
    QCOMPARE(rectOf(stream->images[1]), QRect(0, 0, 64, 32));
    QCOMPARE(shownColors(stream, stream->images[1]), expected);
    Gif_DeleteStream(stream);
}

void TestOptimize::blanksRunsBeforeChanges_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("blanked"); // the unchanged runs before each change are transparent
    QTest::newRow("level 1") << 1 << false;
    QTest::newRow("level 2 keeps runs that repeat one colour") << 2 << false;
    QTest::newRow("level 3 also tries them transparent") << 3 << true;
}

void TestOptimize::blanksRunsBeforeChanges()
{
    QFETCH(int, level);
    QFETCH(bool, blanked);
    // Rows 0..3: every fourth pixel changes, and the three unchanged pixels after it repeat one
    // colour, a different one in every run. Row 4 is redrawn in all those colours, so none of
    // them can become transparent on the strength of its colour alone.
    const int changed = 63;
    auto before = [](int x, int y) {
        return y == 4 ? 62 : x % 4 == 0 ? 0 : 1 + (x / 4 + y * 16) % 60;
    };
    auto after = [&](int x, int y) {
        return y == 4 ? 1 + x % 60 : x % 4 == 0 ? changed : before(x, y);
    };
    Gif_Stream* stream = makeStream(64, 5, makeColormap(64),
        { drawnImage(0, 0, 64, 5, before), drawnImage(0, 0, 64, 5, after) });
    QList<int> expected;
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 64; ++x)
            expected.append(
                blanked && y < 4 && x % 4 != 0 ? -1 : colorValue(colorNumber(after(x, y))));

    optimize_fragments(stream, level, 0);

    QCOMPARE(stream->nimages, 2);
    QCOMPARE(rectOf(stream->images[1]), QRect(0, 0, 64, 5));
    QCOMPARE(shownColors(stream, stream->images[1]), expected);
    Gif_DeleteStream(stream);
}

void TestOptimize::limitsCombinedColors_data()
{
    // One-pixel frames, each with a local colormap of 256 colours of its own, and a last frame
    // with `extra` more: every colour combined needs a 16-bit index.
    QTest::addColumn<int>("fullFrames");
    QTest::addColumn<int>("extra");
    QTest::addColumn<QByteArray>("message"); // empty: the run succeeds
    QTest::newRow("65535 colours") << 255 << 255 << QByteArray();
    QTest::newRow("65536 colours")
        << 256 << 0
        << QByteArray("sorbex: fatal error: 65536 colors in the animation (65535 is max)\n");
}

void TestOptimize::limitsCombinedColors()
{
    QFETCH(int, fullFrames);
    QFETCH(int, extra);
    QFETCH(QByteArray, message);
    Gif_Stream* stream = makeStream(1, 1);
    auto addFrame = [&](int ncol, int first) {
        Gif_Image* image = drawnImage(0, 0, 1, 1, [&](int, int) { return ncol - 1; });
        image->local = Gif_NewFullColormap(ncol, 256);
        for (int c = 0; c < ncol; ++c)
            image->local->colors[c] = rgb((first + c) & 255, ((first + c) >> 8) & 255, 9);
        Gif_AddImage(stream, image);
    };
    for (int i = 0; i < fullFrames; ++i)
        addFrame(256, 256 * i);
    if (extra > 0)
        addFrame(extra, 256 * fullFrames);

    QByteArray printed;
    const int result = optimizeAsEntry(stream, 0x10003, &printed);

    QCOMPARE(printed, message);
    QCOMPARE(result, message.isEmpty() ? 0 : 1);
    if (message.isEmpty()) {
        // Every frame still shows its own last colour.
        QCOMPARE(stream->nimages, fullFrames + 1);
        const int lastColor = 256 * fullFrames + extra - 1;
        QCOMPARE(shownColors(stream, stream->images[fullFrames]),
            QList<int> { colorValue(rgb(lastColor & 255, (lastColor >> 8) & 255, 9)) });
    }
    Gif_DeleteStream(stream);
}

void TestOptimize::refusesFrameOfTooManyColors_data()
{
    // On a 32 x 16 screen of one colour (not transparent), a full-screen second frame with a
    // local colormap paints 255 new colours over its left half and leaves the rest as it was.
    // A third frame then paints 256 new colours of its own over that left half.
    QTest::addColumn<int>("secondDisposal");
    QTest::addColumn<QByteArray>("message"); // empty: the run succeeds
    QTest::newRow("kept second frame: the third is cut to the left half") << 1 << QByteArray();
    // The input clears the whole screen to the background colour. The output's second frame
    // covers only the left half, so clearing it would leave the right half showing the old
    // colour: drawn against what the output really shows, the third frame needs the background
    // colour there as well, 257 colours, and the run is refused rather than written wrong.
    QTest::newRow("cleared second frame: its own clearing would leave the old colour")
        << 2 << QByteArray("sorbex: fatal error: 257 colors required in a frame (256 is max)\n");
}

void TestOptimize::refusesFrameOfTooManyColors()
{
    QFETCH(int, secondDisposal);
    QFETCH(QByteArray, message);
    Gif_Stream* stream = makeStream(32, 16, makeColormap(256));
    stream->background = 0;
    const int old = 1; // the first frame's one colour
    Gif_AddImage(stream, drawnImage(0, 0, 32, 16, [&](int, int) { return old; }));
    Gif_Image* second = drawnImage(
        0, 0, 32, 16,
        [](int x, int y) { return x >= 16 || (x == 15 && y == 15) ? 255 : y * 16 + x; }, -1,
        secondDisposal);
    second->local = Gif_NewFullColormap(256, 256);
    for (int c = 0; c < 255; ++c)
        second->local->colors[c] = rgb(c, 40, 7);
    second->local->colors[255] = colorNumber(old);
    Gif_AddImage(stream, second);
    Gif_Image* third = drawnImage(0, 0, 16, 16, [](int x, int y) { return y * 16 + x; });
    third->local = Gif_NewFullColormap(256, 256);
    for (int c = 0; c < 256; ++c)
        third->local->colors[c] = rgb(c, 80, 7);
    Gif_AddImage(stream, third);

    QByteArray printed;
    const int result = optimizeAsEntry(stream, 3, &printed);

    QCOMPARE(printed, message);
    QCOMPARE(result, message.isEmpty() ? 0 : 1);
    if (message.isEmpty()) {
        QCOMPARE(stream->nimages, 3);
        QCOMPARE(rectOf(stream->images[1]), QRect(0, 0, 16, 16));
        QCOMPARE(rectOf(stream->images[2]), QRect(0, 0, 16, 16));
        QList<int> expected;
        for (int c = 0; c < 256; ++c)
            expected.append(colorValue(rgb(c, 80, 7)));
        QCOMPARE(shownColors(stream, stream->images[2]), expected);
    }
    Gif_DeleteStream(stream);
}

void TestOptimize::combinesColormaps()
{
    Gif_Colormap* all = Gif_NewFullColormap(1, 2);
    all->colors[0] = rgb(255, 255, 255);
    Gif_Colormap* first = Gif_NewFullColormap(2, 2);
    first->colors[0] = rgb(1, 2, 3);
    first->colors[1] = rgb(255, 255, 255); // equal to entry 0, which never matches
    Gif_Colormap* second = Gif_NewFullColormap(3, 3);
    second->colors[0] = rgb(255, 255, 255);
    second->colors[1] = rgb(9, 9, 9);
    second->colors[2] = rgb(1, 2, 3);

    colormap_combine(all, first);
    colormap_combine(all, second);

    QCOMPARE(all->ncol, 4);
    QVERIFY(all->capacity >= 4);
    QCOMPARE(colorValue(all->colors[1]), 0x010203);
    QCOMPARE(colorValue(all->colors[2]), 0xFFFFFF);
    QCOMPARE(colorValue(all->colors[3]), 0x090909);
    QCOMPARE(QList<uint32_t>({ first->colors[0].pixel, first->colors[1].pixel }),
        QList<uint32_t>({ 1, 2 }));
    QCOMPARE(QList<uint32_t>(
                 { second->colors[0].pixel, second->colors[1].pixel, second->colors[2].pixel }),
        QList<uint32_t>({ 2, 3, 1 }));
    Gif_DeleteColormap(all);
    Gif_DeleteColormap(first);
    Gif_DeleteColormap(second);
}

void TestOptimize::sameFileOnAnyNumberOfThreads_data()
{
    QTest::addColumn<int>("level");
    QTest::newRow("level 2") << 2;
    QTest::newRow("level 3") << 3;
}

void TestOptimize::sameFileOnAnyNumberOfThreads()
{
    QFETCH(int, level);
    // Twenty frames of one gradient broken by different noise: pixels change all over each frame
    // and most stay, so transparent runs and the third candidate are tried on every frame.
    auto animation = [] {
        Gif_Stream* stream = makeStream(160, 120, makeColormap(64));
        for (int i = 0; i < 20; ++i) {
            Gif_Image* image = makeNoisyImage(160, 120, 64, 5u + unsigned(i % 3));
            image->delay = 10;
            Gif_AddImage(stream, image);
        }
        return stream;
    };
    QByteArray files[2];
    const unsigned limits[2] = { 1, 8 };
    for (int k = 0; k < 2; ++k) {
        Gif_Stream* stream = animation();
        engine_thread_limit = limits[k];
        optimize_fragments(stream, level, 0);
        engine_thread_limit = 0;
        files[k] = writeStream(stream);
        Gif_DeleteStream(stream);
    }
    QVERIFY(!files[0].isEmpty());
    QCOMPARE(files[1], files[0]);
}

QTEST_APPLESS_MAIN(TestOptimize)
#include "tst_optimize.moc"
