// Colour merging into one output global colormap: which colours are brought in, which slots a
// transparent index gets, what happens when the global colormap is full, and what a merged
// image and stream carry over.

#include "enginetest.h"
#include "sorbex.h"

#include <QByteArray>
#include <QTest>

#include <cstring>

#include "asanlimits.h"

using namespace enginetest;

namespace {

// The output stream as the frame merger creates it: room for 256 colours, none in use.
Gif_Stream* makeOutput()
{
    Gif_Stream* dest = Gif_NewStream();
    dest->global = Gif_NewFullColormap(0, 256);
    memset(dest->global->colors, 0, 256 * sizeof(Gif_Color));
    return dest;
}

// The merger's two passes over every image of src: mark used colours, then merge each image.
void mergeAll(Gif_Stream* dest, Gif_Stream* src, int copyCompressed = 0)
{
    merge_stream(dest, src, 0);
    for (int i = 0; i < src->nimages; ++i)
        mark_used_colors(src, src->images[i], nullptr, 0);
    for (int i = 0; i < src->nimages; ++i)
        merge_image(dest, src, src->images[i], copyCompressed);
}

bool sameColor(const Gif_Color& a, const Gif_Color& b)
{
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

}

class TestMerge : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        reset_engine_state();
        mode = MERGING;
        input_name = "in.gif";
    }

    void sharedColormapMergesAsIdentity();
    void transparentOnlyColorKeepsItsSlot();
    void transparentIndexEqualToColorCount();
    void unusedColorsStayOut();
    void fullGlobalColormapReusesTransparentOnlySlot();
    void fullGlobalColormapFallsBackToLocal();
    void secondImageRemapsOntoSharedSlots();
    void marksOnlyColorsInsideCrop();
    void copiesCompressedBytesOnlyForIdentity();
    void carriesLoopCountsAndComments();
    void imageWithoutColormapIsFatal();
    void sizesImagesBeyondIntRange();
    void findsLowestEqualColor();
};

void TestMerge::sharedColormapMergesAsIdentity()
{
    Gif_Image* a = makeImage(0, 0, 4, 1, bytes({ 0, 1, 2, 3 }));
    Gif_Image* b = makeImage(0, 0, 5, 1, bytes({ 4, 3, 2, 1, 0 }));
    Gif_Stream* src = makeStream(0, 0, makeColormap(8), { a, b });
    Gif_Stream* dest = makeOutput();
    mergeAll(dest, src);

    QCOMPARE(dest->nimages, 2);
    QCOMPARE(dest->global->ncol, 5);
    for (int i = 0; i < 5; ++i)
        QVERIFY(sameColor(dest->global->colors[i], src->global->colors[i]));
    QVERIFY(!dest->images[0]->local && !dest->images[1]->local);
    QCOMPARE(pixelsOf(dest->images[0]), pixelsOf(a));
    QCOMPARE(pixelsOf(dest->images[1]), pixelsOf(b));
    Gif_DeleteStream(dest);
    Gif_DeleteStream(src);
}

void TestMerge::transparentOnlyColorKeepsItsSlot()
{
    // Colour 3 appears only as the transparent index; 4 and 5 must stay at 4 and 5.
    Gif_Image* a = makeImage(0, 0, 6, 1, bytes({ 0, 1, 2, 3, 4, 5 }), 3);
    Gif_Stream* src = makeStream(0, 0, makeColormap(6), { a });
    Gif_Stream* dest = makeOutput();
    mergeAll(dest, src);

    Gif_Image* out = dest->images[0];
    QCOMPARE(dest->global->ncol, 6);
    QCOMPARE(int(dest->global->colors[3].haspixel), 2);
    QVERIFY(sameColor(dest->global->colors[3], colorNumber(3)));
    QVERIFY(sameColor(dest->global->colors[4], colorNumber(4)));
    QVERIFY(sameColor(dest->global->colors[5], colorNumber(5)));
    QCOMPARE(int(out->transparent), 3);
    QCOMPARE(pixelsOf(out), pixelsOf(a));
    Gif_DeleteStream(dest);
    Gif_DeleteStream(src);
}

void TestMerge::transparentIndexEqualToColorCount()
{
    QByteArray pixels;
    for (int i = 0; i < 10; ++i)
        pixels.append(char(i));
    pixels.append(char(10)); // a transparent pixel outside the colormap
    Gif_Image* a = makeImage(0, 0, 11, 1, pixels, 10);
    Gif_Stream* src = makeStream(0, 0, makeColormap(10), { a });
    Gif_Stream* dest = makeOutput();
    mergeAll(dest, src);

    QCOMPARE(int(dest->images[0]->transparent), 10);
    QCOMPARE(dest->global->ncol, 10);
    QCOMPARE(int(dest->global->colors[10].haspixel), 2);
    QCOMPARE(pixelsOf(dest->images[0]), pixels);
    Gif_DeleteStream(dest);
    Gif_DeleteStream(src);
}

void TestMerge::unusedColorsStayOut()
{
    Gif_Image* a = makeImage(0, 0, 3, 1, bytes({ 0, 1, 3 }));
    Gif_Stream* src = makeStream(0, 0, makeColormap(4), { a });
    Gif_Stream* dest = makeOutput();
    mergeAll(dest, src);

    QCOMPARE(dest->global->ncol, 3);
    QCOMPARE(
        find_color_index(dest->global->colors, dest->global->ncol, &src->global->colors[2]), -1);
    QVERIFY(sameColor(dest->global->colors[2], colorNumber(3)));
    QCOMPARE(pixelsOf(dest->images[0]), bytes({ 0, 1, 2 }));
    Gif_DeleteStream(dest);
    Gif_DeleteStream(src);
}

void TestMerge::fullGlobalColormapReusesTransparentOnlySlot()
{
    Gif_Stream* dest = makeOutput();
    dest->global->ncol = 256;
    for (int i = 0; i < 256; ++i) {
        dest->global->colors[i] = colorNumber(i);
        dest->global->colors[i].haspixel = 1;
    }
    dest->global->colors[7].haspixel = 2; // only a transparent index of an earlier frame
    dest->global->colors[9].haspixel = 2;

    Gif_Colormap* colors = Gif_NewFullColormap(2, 2);
    colors->colors[0] = colorNumber(5); // already in the output
    colors->colors[1] = rgb(200, 1, 2); // a new colour
    Gif_Image* a = makeImage(0, 0, 2, 1, bytes({ 0, 1 }));
    Gif_Stream* src = makeStream(0, 0, colors, { a });
    mergeAll(dest, src);

    Gif_Image* out = dest->images[0];
    QVERIFY(!out->local);
    QCOMPARE(pixelsOf(out), bytes({ 5, 7 }));
    QCOMPARE(int(dest->global->colors[7].red), 200);
    QCOMPARE(int(dest->global->colors[7].haspixel), 1);
    QCOMPARE(int(dest->global->colors[9].haspixel), 2); // only the lowest such slot is taken
    QCOMPARE(dest->global->ncol, 256);
    Gif_DeleteStream(dest);
    Gif_DeleteStream(src);
}

void TestMerge::fullGlobalColormapFallsBackToLocal()
{
    MessageCapture capture;
    const QByteArray hint = "sorbex: warning: so many colors that local colormaps were required\n"
                            "sorbex: (You may want to try '--colors 256'.)\n";
    for (int output = 0; output < 2; ++output) {
        warn_local_colormaps = 1; // the driver sets it for every output
        Gif_Stream* dest = makeOutput();
        dest->global->ncol = 256;
        for (int i = 0; i < 256; ++i) {
            dest->global->colors[i] = colorNumber(i);
            dest->global->colors[i].haspixel = 1;
        }
        // Colour 0 is new to the output, colour 3 is in it, colours 1 and 2 are never drawn.
        Gif_Image* a = makeImage(0, 0, 3, 1, bytes({ 3, 0, 3 }));
        Gif_Colormap* colors = Gif_NewFullColormap(4, 4);
        colors->colors[0] = rgb(200, 1, 2);
        colors->colors[1] = rgb(201, 1, 2);
        colors->colors[2] = rgb(202, 1, 2);
        colors->colors[3] = colorNumber(1);
        Gif_Stream* src = makeStream(0, 0, colors, { a });
        mergeAll(dest, src);

        Gif_Image* out = dest->images[0];
        QVERIFY(out->local);
        QCOMPARE(out->local->ncol, 2); // only the used colours, in source order
        QVERIFY(sameColor(out->local->colors[0], src->global->colors[0]));
        QVERIFY(sameColor(out->local->colors[1], colorNumber(1)));
        QCOMPARE(pixelsOf(out), bytes({ 1, 0, 1 }));
        QCOMPARE(dest->global->ncol, 256);
        QVERIFY(sameColor(dest->global->colors[255], colorNumber(255)));
        QCOMPARE(warn_local_colormaps, 2);
        Gif_DeleteStream(dest);
        Gif_DeleteStream(src);
    }
    // The warning comes once per output, the hint once per process.
    QCOMPARE(capture.text(),
        hint + "sorbex: warning: so many colors that local colormaps were required\n");
    QCOMPARE(error_count, 0);
}

void TestMerge::secondImageRemapsOntoSharedSlots()
{
    // Two inputs with different colormaps: the second input's colours land after the first's,
    // and a colour both have is shared.
    Gif_Image* a = makeImage(0, 0, 2, 1, bytes({ 0, 1 }));
    Gif_Stream* first = makeStream(0, 0, makeColormap(2), { a });
    Gif_Image* b = makeImage(0, 0, 3, 1, bytes({ 0, 1, 2 }), 2);
    Gif_Colormap* other = makeColormap(3, 1); // colours 1, 2, 3
    Gif_Stream* second = makeStream(0, 0, other, { b });
    Gif_Stream* dest = makeOutput();
    mergeAll(dest, first);
    mergeAll(dest, second);

    Gif_Image* out = dest->images[1];
    QCOMPARE(dest->global->ncol, 3);
    QVERIFY(sameColor(dest->global->colors[2], colorNumber(2)));
    QCOMPARE(pixelsOf(out), bytes({ 1, 2, 0 })); // transparency takes the slot b does not use
    QCOMPARE(int(out->transparent), 0);
    Gif_DeleteStream(dest);
    Gif_DeleteStream(first);
    Gif_DeleteStream(second);
}

void TestMerge::marksOnlyColorsInsideCrop()
{
    Gif_Image* a = makeImage(0, 0, 3, 2, bytes({ 0, 1, 2, 3, 4, 5 }), 4);
    a->left = 10;
    Gif_Stream* src = makeStream(0, 0, makeColormap(6), { a });
    unmark_colors_2(src->global);
    Gt_Crop crop {};
    crop.x = 11;
    crop.y = 0;
    crop.w = 5;
    crop.h = 5;
    mark_used_colors(src, a, &crop, 0);
    QByteArray marks;
    for (int i = 0; i < 6; ++i)
        marks.append(char(src->global->colors[i].haspixel));
    QCOMPARE(marks, bytes({ 0, 1, 1, 0, 2, 1 }));

    // An image decoded only for marking gives its rows back when asked to.
    Gif_FullCompressImage(src, a, nullptr);
    Gif_ReleaseUncompressedImage(a);
    unmark_colors_2(src->global);
    mark_used_colors(src, a, nullptr, 1);
    QVERIFY(!a->rows);
    QCOMPARE(int(src->global->colors[3].haspixel), 1);
    Gif_DeleteStream(src);
}

void TestMerge::copiesCompressedBytesOnlyForIdentity()
{
    Gif_Image* a = makeImage(0, 0, 4, 1, bytes({ 0, 1, 2, 3 }));
    Gif_Stream* src = makeStream(0, 0, makeColormap(4), { a });
    Gif_FullCompressImage(src, a, nullptr);

    // The output already holds colour 3 in slot 0, so a no longer maps onto itself.
    Gif_Stream* dest = makeOutput();
    dest->global->ncol = 1;
    dest->global->colors[0] = colorNumber(3);
    dest->global->colors[0].haspixel = 1;
    merge_stream(dest, src, 0);
    mark_used_colors(src, a, nullptr, 0);
    Gif_Image* remapped = merge_image(dest, src, a, 1);
    QVERIFY(!remapped->compressed);
    QCOMPARE(pixelsOf(remapped), bytes({ 1, 2, 3, 0 }));

    // Into an empty output a maps onto itself and keeps (a copy of) its compressed bytes.
    Gif_Stream* dest2 = makeOutput();
    merge_stream(dest2, src, 0);
    mark_used_colors(src, a, nullptr, 0);
    Gif_Image* same = merge_image(dest2, src, a, 1);
    QVERIFY(!same->rows);
    QCOMPARE(QByteArray(reinterpret_cast<char*>(same->compressed), int(same->compressed_size)),
        QByteArray(reinterpret_cast<char*>(a->compressed), int(a->compressed_size)));
    QVERIFY(same->compressed != a->compressed);

    // Without copy_compressed the same merge gives rows.
    Gif_Image* rows = merge_image(dest2, src, a, 0);
    QVERIFY(!rows->compressed);
    QCOMPARE(pixelsOf(rows), pixelsOf(a));
    Gif_DeleteStream(dest);
    Gif_DeleteStream(dest2);
    Gif_DeleteStream(src);
}

void TestMerge::carriesLoopCountsAndComments()
{
    Gif_Stream* dest = makeOutput();
    QCOMPARE(dest->loopcount, int64_t(-1));
    Gif_Stream* plain = makeStream(0, 0, makeColormap(1), {});
    merge_stream(dest, plain, 0);
    QCOMPARE(dest->loopcount, int64_t(-1));

    Gif_Stream* looping = makeStream(0, 0, makeColormap(1), {});
    looping->loopcount = 0;
    looping->end_comment = Gif_NewComment();
    Gif_AddComment(looping->end_comment, "made\0here", 9);
    merge_stream(dest, looping, 0);
    QCOMPARE(dest->loopcount, int64_t(0));
    QVERIFY(dest->end_comment);
    QCOMPARE(dest->end_comment->count, 1);
    QCOMPARE(QByteArray(dest->end_comment->texts[0], dest->end_comment->lengths[0]),
        QByteArray("made\0here", 9));

    looping->loopcount = 5; // a later input no longer changes it
    merge_stream(dest, looping, 1); // and its comments are dropped on request
    QCOMPARE(dest->loopcount, int64_t(0));
    QCOMPARE(dest->end_comment->count, 1);

    Gif_Image* named = makeImage(0, 0, 1, 1, bytes({ 0 }));
    named->name = Gif_CopyString("frame one");
    named->comment = Gif_NewComment();
    Gif_AddComment(named->comment, "hello", -1);
    named->delay = 12;
    named->disposal = 2;
    named->left = 3;
    named->top = 4;
    named->interlace = 1;
    Gif_AddImage(plain, named);
    mark_used_colors(plain, named, nullptr, 0);
    Gif_Image* out = merge_image(dest, plain, named, 0);
    QCOMPARE(QByteArray(out->name), QByteArray("frame one"));
    QVERIFY(out->name != named->name);
    QCOMPARE(QByteArray(out->comment->texts[0]), QByteArray("hello"));
    QCOMPARE((QList<int> { out->delay, out->disposal, out->left, out->top, out->interlace }),
        (QList<int> { 12, 2, 3, 4, 1 }));
    Gif_DeleteStream(dest);
    Gif_DeleteStream(plain);
    Gif_DeleteStream(looping);
}

void TestMerge::imageWithoutColormapIsFatal()
{
    MessageCapture capture;
    Gif_Image* a = makeImage(0, 0, 1, 1, bytes({ 0 }));
    Gif_Stream* src = makeStream(0, 0, nullptr, { a });
    Gif_Stream* dest = makeOutput();
    int result = run_engine_entry([&] {
        merge_image(dest, src, a, 0);
        return 0;
    });
    QCOMPARE(result, 1);
    QCOMPARE(capture.text(),
        QByteArray("sorbex: fatal error: no global or local colormap for source image\n"));
    QCOMPARE(dest->nimages, 0);
    Gif_DeleteStream(dest);
    Gif_DeleteStream(src);
}

void TestMerge::sizesImagesBeyondIntRange()
{
#ifndef ENGINETEST_ASAN
    QSKIP("needs the sanitizer's allocator to refuse a huge allocation");
#else
    // 46341 x 46341 pixels are more than an int holds. Every row shares one buffer, so the
    // image costs one row of memory; its copy asks for the true size and is refused.
    const int side = 46341;
    uint8_t* row = static_cast<uint8_t*>(calloc(side, 1));
    row[1] = 1; // both colours in the first row, so the colour scans stop there
    Gif_Image* a = Gif_NewImage();
    a->width = a->height = uint16_t(side);
    a->rows = static_cast<uint8_t**>(malloc(sizeof(uint8_t*) * (side + 1)));
    for (int y = 0; y < side; ++y)
        a->rows[y] = row;
    a->rows[side] = nullptr;
    a->pixel_data = row;
    a->free_pixel_data = free;
    Gif_Stream* src = makeStream(side, side, makeColormap(2), { a });
    Gif_Stream* dest = makeOutput();
    merge_stream(dest, src, 0);
    mark_used_colors(src, a, nullptr, 0);

    MessageCapture capture;
    int result = run_engine_entry([&] {
        merge_image(dest, src, a, 0);
        return 0;
    });
    QCOMPARE(result, 1);
    QVERIFY(capture.text().startsWith("Out of memory! (wanted 2147488281 at "));
    Gif_DeleteStream(dest);
    Gif_DeleteStream(src);
#endif
}

void TestMerge::findsLowestEqualColor()
{
    Gif_Colormap* colormap = makeColormap(5);
    colormap->colors[4] = colorNumber(1);
    colormap->colors[4].haspixel = 3; // scratch fields never take part
    colormap->colors[4].pixel = 77;
    Gif_Color wanted = colorNumber(1);
    QCOMPARE(find_color_index(colormap->colors, 5, &wanted), 1);
    QCOMPARE(find_color_index(colormap->colors + 2, 3, &wanted), 2);
    wanted.blue ^= 1;
    QCOMPARE(find_color_index(colormap->colors, 5, &wanted), -1);
    QCOMPARE(find_color_index(colormap->colors, 0, &wanted), -1);
    Gif_DeleteColormap(colormap);
}

QTEST_APPLESS_MAIN(TestMerge)
#include "tst_merge.moc"
