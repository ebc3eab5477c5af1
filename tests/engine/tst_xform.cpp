// Crops, flips, quarter turns, stream scaling and colour changes, checked on the pixels and
// positions of small images built in code.

#include "enginetest.h"
#include "sorbex.h"

#include <QByteArray>
#include <QTest>

#include "asanlimits.h"

using namespace enginetest;

// Runs the engine's geometry and colour functions on hand-built images and compares whole results,
// position as well as pixels, so a change that moves an image wrongly fails even when its pixels
// are right. Table-driven tests take their inputs and expected values from a matching _data slot;
// the others check one scenario step by step. Calls expected to end in a fatal error go through
// run_engine_entry, with a MessageCapture alive to collect the text. An image added to a stream is
// released with that stream, while the crop, flip and turn tests delete their lone image
// themselves.
class TestXform : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls this before each test function and again before each data row, so a global such
    // as mode, which some tests set, is reset before the next one runs.
    void init() { reset_engine_state(); }

    // QtTest pairs a test with its table by name: the slot called like the test plus _data fills
    // the rows, and the test then runs once for each row. Renaming one without the other breaks
    // the pairing.
    void cropsImage_data();
    void cropsImage();
    void combinesCropWithImage();
    void flippingTwiceRestores_data();
    void flippingTwiceRestores();
    void rotatingOneThenThreeRestores();
    void resizesStream_data();
    void resizesStream();
    void resizeRecompressesCompressedOnlyImages();
    void resizesImagesReachingPastTheScreen();
    void resizeRefusesHugeSizes();
    void sizesImagesBeyondIntRange();
    void appliesFirstMatchingColorChange();
    void deletesTransformsByFunction();
};

// The crop rectangle is in screen coordinates, not relative to the image, which is why the rows
// use values near (10, 20).
void TestXform::cropsImage_data()
{
    QTest::addColumn<QList<int>>("crop"); // x, y, w, h, left_offset, top_offset
    QTest::addColumn<bool>("keepEmpty");
    QTest::addColumn<int>("result");
    QTest::addColumn<QList<int>>("geometry"); // left, top, width, height
    QTest::addColumn<QByteArray>("pixels");
    QTest::addColumn<int>("transparent");

    // The image: 4 x 3 at (10, 20) holding 7, 1, 2 ... 11.
    QTest::newRow("inside") << QList<int> { 11, 21, 2, 2, 0, 0 } << false << 1
                            << QList<int> { 11, 21, 2, 2 } << bytes({ 5, 6, 9, 10 }) << -1;
    // The offsets are subtracted from the position after cropping: left 10 - 10 = 0 and top 20 - 5
    // = 15, with the pixels unchanged.
    QTest::newRow("whole image moves by the offsets")
        << QList<int> { 10, 20, 4, 3, 10, 5 } << false << 1 << QList<int> { 0, 15, 4, 3 }
        << bytes({ 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 }) << -1;
    // The crop spans columns 8 to 11 and rows 18 to 27. The image starts at (10, 20) and is 3
    // high, so 2 columns and 3 rows are left, and the position is the overlap's corner rather than
    // the crop's.
    QTest::newRow("overhang is clipped")
        << QList<int> { 8, 18, 4, 10, 0, 0 } << false << 1 << QList<int> { 10, 20, 2, 3 }
        << bytes({ 7, 1, 4, 5, 8, 9 }) << -1;
    QTest::newRow("outside") << QList<int> { 100, 20, 4, 3, 0, 0 } << false << 0
                             << QList<int> { 10, 20, 0, 0 } << QByteArray() << -1;
    // With keepEmpty the call succeeds and leaves a single pixel at the old position. Its value
    // and the transparent index are both 7, so the pixel that remains is invisible.
    QTest::newRow("outside, kept empty") << QList<int> { 100, 20, 4, 3, 0, 0 } << true << 1
                                         << QList<int> { 10, 20, 1, 1 } << bytes({ 7 }) << 7;
    QTest::newRow("zero width") << QList<int> { 11, 21, 0, 2, 0, 0 } << false << 0
                                << QList<int> { 10, 20, 0, 0 } << QByteArray() << -1;
}

void TestXform::cropsImage()
{
    QFETCH(QList<int>, crop);
    QFETCH(bool, keepEmpty);
    QFETCH(int, result);
    QFETCH(QList<int>, geometry);
    QFETCH(QByteArray, pixels);
    QFETCH(int, transparent);

    Gif_Image* image = makeImage(10, 20, 4, 3, bytes({ 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 }));
    Gt_Crop c {};
    c.x = crop[0];
    c.y = crop[1];
    c.w = crop[2];
    c.h = crop[3];
    c.left_offset = crop[4];
    c.top_offset = crop[5];
    // crop_image changes the image in place; its return value tells whether anything is left of
    // it.
    QCOMPARE(crop_image(image, &c, keepEmpty), result);
    QCOMPARE((QList<int> { image->left, image->top, image->width, image->height }), geometry);
    QCOMPARE(pixelsOf(image), pixels);
    QCOMPARE(int(image->transparent), transparent);
    // A crop that leaves nothing must also drop the row pointers, not just set the size to 0 x 0.
    if (!result)
        QVERIFY(!image->rows);
    Gif_DeleteImage(image);
}

// combine_crop turns a screen crop into one relative to the image, clipped to it. Horizontally the
// crop starts at 12 and the image ends at 14, giving x = 12 - 10 = 2 and w = 2. Vertically it
// starts above the image, so y is 0, and it ends at 22, so h = 22 - 20 = 2.
void TestXform::combinesCropWithImage()
{
    Gif_Image* image = makeImage(10, 20, 4, 3, QByteArray(12, '\0'));
    Gt_Crop crop {};
    crop.x = 12;
    crop.y = 15;
    crop.w = 10;
    crop.h = 7;
    Gt_Crop out {};
    combine_crop(&out, &crop, image);
    QCOMPARE((QList<int> { out.x, out.y, out.w, out.h }), (QList<int> { 2, 0, 2, 2 }));

    // The crop now starts right of the image's end at 14; the width must come out as 0, not as a
    // negative number.
    crop.x = 40;
    combine_crop(&out, &crop, image);
    QCOMPARE(out.w, 0);
    crop.x = 0;
    crop.y = 0;
    crop.h = 5; // ends above the image
    combine_crop(&out, &crop, image);
    QCOMPARE(out.h, 0);
    Gif_DeleteImage(image);
}

// A flip mirrors the image within the screen, so the position changes along with the pixels.
// Horizontally the new left is 10 - (1 + 3) = 6; vertically the new top is 8 - (2 + 2) = 4. The
// other coordinate stays.
void TestXform::flippingTwiceRestores_data()
{
    QTest::addColumn<int>("vertical");
    QTest::addColumn<QByteArray>("flipped");
    QTest::addColumn<int>("left");
    QTest::addColumn<int>("top");
    QTest::newRow("horizontal") << 0 << bytes({ 3, 2, 1, 6, 5, 4 }) << 6 << 2;
    QTest::newRow("vertical") << 1 << bytes({ 4, 5, 6, 1, 2, 3 }) << 1 << 4;
}

void TestXform::flippingTwiceRestores()
{
    QFETCH(int, vertical);
    QFETCH(QByteArray, flipped);
    QFETCH(int, left);
    QFETCH(int, top);

    const QByteArray original = bytes({ 1, 2, 3, 4, 5, 6 });
    Gif_Image* image = makeImage(1, 2, 3, 2, original); // within a 10 x 8 screen
    flip_image(image, 10, 8, vertical);
    QCOMPARE(pixelsOf(image), flipped);
    QCOMPARE(int(image->left), left);
    QCOMPARE(int(image->top), top);
    // The second flip maps the position back by the same rule, 10 - (6 + 3) = 1 for the horizontal
    // row, so an error in either formula shows up here.
    flip_image(image, 10, 8, vertical);
    QCOMPARE(pixelsOf(image), original);
    QCOMPARE(int(image->left), 1);
    QCOMPARE(int(image->top), 2);
    Gif_DeleteImage(image);
}

// One quarter turn clockwise followed by three more is a full turn, so pixels, size and position
// must all return to the start.
void TestXform::rotatingOneThenThreeRestores()
{
    const QByteArray original = bytes({ 1, 2, 3, 4, 5, 6 }); // rows 1 2 3 / 4 5 6
    Gif_Image* image = makeImage(1, 2, 3, 2, original);
    // The sizes passed are those of the screen before the turn. The image's bottom edge at 2 + 2 =
    // 4 becomes its distance from the right, so left is 8 - 4 = 4, and the old left of 1 becomes
    // the top.
    QCOMPARE(rotate_image(image, 10, 8, 1), 1);
    QCOMPARE((QList<int> { image->left, image->top, image->width, image->height }),
        (QList<int> { 4, 1, 2, 3 }));
    QCOMPARE(pixelsOf(image), bytes({ 4, 1, 5, 2, 6, 3 })); // columns read from the bottom up

    // The first turn made the screen 8 x 10, so the sizes are swapped here. The old top gives left
    // 1, and the new top is 8 - (4 + 2) = 2; passing 10 and 8 again would put the image elsewhere.
    QCOMPARE(rotate_image(image, 8, 10, 3), 1);
    QCOMPARE((QList<int> { image->left, image->top, image->width, image->height }),
        (QList<int> { 1, 2, 3, 2 }));
    QCOMPARE(pixelsOf(image), original);
    Gif_DeleteImage(image);
}

// In a request, a width or height of 0 means that side is derived from the other one. The third
// number is the fit flag; it is stored as a double just to share the list and is cast back to int
// by the test.
void TestXform::resizesStream_data()
{
    QTest::addColumn<QList<int>>("screen"); // width, height
    QTest::addColumn<QList<int>>("source"); // left, top, width, height
    QTest::addColumn<QByteArray>("pixels");
    QTest::addColumn<QList<double>>("request"); // width, height, fit
    QTest::addColumn<QList<int>>("newScreen");
    QTest::addColumn<QList<int>>("result"); // left, top, width, height, transparent, disposal
    QTest::addColumn<QByteArray>("resultPixels");

    const QByteArray block(100 * 50, '\3');
    QTest::newRow("width only keeps the aspect")
        << QList<int> { 100, 50 } << QList<int> { 0, 0, 100, 50 } << block
        << QList<double> { 50, 0, 0 } << QList<int> { 50, 25 } << QList<int> { 0, 0, 50, 25, -1, 0 }
        << QByteArray(50 * 25, '\3');
    QTest::newRow("fit never enlarges")
        << QList<int> { 100, 50 } << QList<int> { 0, 0, 100, 50 } << block
        << QList<double> { 200, 200, 1 } << QList<int> { 100, 50 }
        << QList<int> { 0, 0, 100, 50, -1, 0 } << block;
    // The scales would be 40 / 100 = 0.4 and 40 / 50 = 0.8. The smaller one is used for both
    // sides, giving 40 x 20.
    QTest::newRow("fit keeps the aspect")
        << QList<int> { 100, 50 } << QList<int> { 0, 0, 100, 50 } << block
        << QList<double> { 40, 40, 1 } << QList<int> { 40, 20 }
        << QList<int> { 0, 0, 40, 20, -1, 0 } << QByteArray(40 * 20, '\3');
    QTest::newRow("half of four pixels keeps 0 and 2")
        << QList<int> { 4, 1 } << QList<int> { 0, 0, 4, 1 } << bytes({ 1, 2, 3, 4 })
        << QList<double> { 2, 0, 0 } << QList<int> { 2, 1 } << QList<int> { 0, 0, 2, 1, -1, 0 }
        << bytes({ 1, 3 });
    // Two columns spread over five cannot be shared evenly: the first source pixel fills three and
    // the second two. The single source row is repeated three times.
    QTest::newRow("enlarging copies spans and rows")
        << QList<int> { 2, 1 } << QList<int> { 0, 0, 2, 1 } << bytes({ 1, 2 })
        << QList<double> { 5, 3, 0 } << QList<int> { 5, 3 } << QList<int> { 0, 0, 5, 3, -1, 0 }
        << bytes({ 1, 1, 1, 2, 2, 1, 1, 1, 2, 2, 1, 1, 1, 2, 2 });
    // Halving four columns takes source columns 0 and 2, as in the row above that keeps 1 and 3.
    // This image covers column 1 alone, so no output column shows it; a 1 x 1 image with pixel 0
    // as its transparent index stands in for it.
    QTest::newRow("image on an empty span vanishes into one transparent pixel")
        << QList<int> { 4, 1 } << QList<int> { 1, 0, 1, 1 } << bytes({ 9 })
        << QList<double> { 2, 1, 0 } << QList<int> { 2, 1 } << QList<int> { 0, 0, 1, 1, 0, 1 }
        << bytes({ 0 });
    // 0.4 and 0.2 both round to 0, which leaves no size to scale to, so the stream stays as it
    // was.
    QTest::newRow("both sizes below a half change nothing")
        << QList<int> { 4, 1 } << QList<int> { 0, 0, 4, 1 } << bytes({ 1, 2, 3, 4 })
        << QList<double> { 0.4, 0.2, 0 } << QList<int> { 4, 1 } << QList<int> { 0, 0, 4, 1, -1, 0 }
        << bytes({ 1, 2, 3, 4 });
}

void TestXform::resizesStream()
{
    QFETCH(QList<int>, screen);
    QFETCH(QList<int>, source);
    QFETCH(QByteArray, pixels);
    QFETCH(QList<double>, request);
    QFETCH(QList<int>, newScreen);
    QFETCH(QList<int>, result);
    QFETCH(QByteArray, resultPixels);

    Gif_Stream* stream = makeStream(screen[0], screen[1]);
    Gif_Image* image = makeImage(source[0], source[1], source[2], source[3], pixels);
    Gif_AddImage(stream, image);
    // The image is resized in place, so the image pointer taken before the call is still the one
    // to check. The stream owns it by now, and deleting the stream frees both.
    resize_stream(stream, request[0], request[1], int(request[2]));
    QCOMPARE((QList<int> { stream->screen_width, stream->screen_height }), newScreen);
    QCOMPARE((QList<int> { image->left, image->top, image->width, image->height, image->transparent,
                 image->disposal }),
        result);
    QCOMPARE(pixelsOf(image), resultPixels);
    Gif_DeleteStream(stream);
}

// An image that holds just its compressed data must come back in the same state after a resize:
// scaled, compressed again and without unpacked rows.
void TestXform::resizeRecompressesCompressedOnlyImages()
{
    Gif_Stream* stream = makeStream(4, 2);
    Gif_Image* image = makeImage(0, 0, 4, 2, bytes({ 1, 2, 3, 4, 5, 6, 7, 0 }));
    Gif_AddImage(stream, image);
    Gif_FullCompressImage(stream, image, nullptr);
    // Drops the unpacked rows, so resize_stream has nothing but the compressed data to read the
    // pixels from.
    Gif_ReleaseUncompressedImage(image);
    QVERIFY(image->compressed);

    resize_stream(stream, 2, 1, 0);
    QVERIFY(!image->rows);
    QVERIFY(image->compressed);
    // Unpacked by hand because the resize left no rows to compare. Half of 4 x 2 keeps columns 0
    // and 2 of the first row, hence 1 and 3.
    QVERIFY(Gif_FullUncompressImage(image, nullptr, nullptr) != 0);
    QCOMPARE(pixelsOf(image), bytes({ 1, 3 }));
    Gif_DeleteStream(stream);
}

void TestXform::resizesImagesReachingPastTheScreen()
{
    // The image ends at 65538, past the largest screen a GIF can describe (65535): every one of
    // its columns still has an output position.
    Gif_Stream* stream = makeStream(0, 0);
    Gif_Image* image = makeImage(65534, 0, 4, 1, bytes({ 1, 2, 3, 4 }));
    Gif_AddImage(stream, image);
    // The width request matches the largest screen, so columns keep their scale and left stays
    // 65534; the height goes from 1 to 2, which repeats the row.
    resize_stream(stream, 65535, 2, 0);
    QCOMPARE(
        (QList<int> { stream->screen_width, stream->screen_height }), (QList<int> { 65535, 2 }));
    QCOMPARE((QList<int> { image->left, image->top, image->width, image->height }),
        (QList<int> { 65534, 0, 4, 2 }));
    QCOMPARE(pixelsOf(image), bytes({ 1, 2, 3, 4, 1, 2, 3, 4 }));
    Gif_DeleteStream(stream);
}

void TestXform::resizeRefusesHugeSizes()
{
    mode = MERGING;
    MessageCapture capture;
    Gif_Stream* stream = makeStream(4, 1);
    Gif_AddImage(stream, makeImage(0, 0, 4, 1, bytes({ 1, 2, 3, 4 })));
    // A fatal error does not return to the lambda; run_engine_entry reports it as 1. The lambda's
    // own 0 comes back when resize_stream finishes normally.
    int result = run_engine_entry([&] {
        resize_stream(stream, 65535.5, 10, 0);
        return 0;
    });
    QCOMPARE(result, 1);
    QCOMPARE(capture.text(),
        QByteArray("sorbex: fatal error: new image is too large (max size 65535x65535)\n"));
    QCOMPARE(int(stream->screen_width), 4); // untouched
    // The same stream is used again, which also shows that the refused call left it fit for
    // resizing.
    QCOMPARE(run_engine_entry([&] {
        resize_stream(stream, 65535.4, 1, 0);
        return 0;
    }),
        0);
    QCOMPARE(int(stream->screen_width), 65535);
    Gif_DeleteStream(stream);

    // A width derived from the height's aspect is checked like a requested one, even when it
    // is too large for an int.
    Gif_Stream* wide = makeStream(60000, 1);
    Gif_AddImage(wide, makeImage(0, 0, 60000, 1, QByteArray(60000, '\1')));
    result = run_engine_entry([&] {
        // A height of 40000 from 1 scales the width to 60000 * 40000 = 2400000000, above the int
        // limit of 2147483647. Converting to int before the size check could let a wrong value
        // through.
        resize_stream(wide, 0, 40000, 0);
        return 0;
    });
    QCOMPARE(result, 1);
    // The capture still holds the first refusal's text, so just the end is compared.
    QVERIFY(capture.text().endsWith(
        "sorbex: fatal error: new image is too large (max size 65535x65535)\n"));
    QCOMPARE(int(wide->screen_width), 60000);
    Gif_DeleteStream(wide);
}

void TestXform::sizesImagesBeyondIntRange()
{
#ifndef ENGINETEST_ASAN
    QSKIP("needs the sanitizer's allocator to refuse a huge allocation");
#else
    // 46341 x 46341 pixels are more than an int holds. Every row shares one buffer, so the
    // image costs one row of memory; a turned or scaled copy asks for the true size and is
    // refused.
    const int side = 46341;
    Gif_Image* image = Gif_NewImage();
    image->width = image->height = uint16_t(side);
    image->pixel_data = static_cast<uint8_t*>(calloc(side, 1));
    image->rows = static_cast<uint8_t**>(malloc(sizeof(uint8_t*) * (side + 1)));
    for (int y = 0; y < side; ++y)
        image->rows[y] = image->pixel_data;
    // The row array has one entry more than the height, and a null pointer ends it.
    image->rows[side] = nullptr;
    Gif_Stream* stream = makeStream(side, side, nullptr, { image });

    mode = MERGING;
    MessageCapture capture;
    // The number is the full pixel count. A product computed in int would overflow and ask for
    // some other amount, so the text proves the size was worked out in a wider type.
    const QByteArray refused = "Out of memory! (wanted 2147488281 at ";
    int result = run_engine_entry([&] {
        rotate_image(image, side, side, 1);
        return 0;
    });
    QCOMPARE(result, 1);
    QVERIFY(capture.text().startsWith(refused));
    QVERIFY(image->rows); // left as it was
    result = run_engine_entry([&] {
        // The requested size equals the present one, yet a copy is still allocated, so this
        // reaches the same refusal by the scaling path.
        resize_stream(stream, side, side, 0);
        return 0;
    });
    QCOMPARE(result, 1);
    // Both messages are in one capture, so a count of 2 means the resize was refused for the same
    // amount as the turn.
    QCOMPARE(capture.text().count(refused), 2);
    Gif_DeleteStream(stream);
#endif
}

// Each colour is changed at most once, by the first change in the list that matches its original
// value. Results are not matched again: red turns green and stays green, although a later change
// turns green to grey.
void TestXform::appliesFirstMatchingColorChange()
{
    Gif_Stream* stream = makeStream(1, 1);
    stream->global = Gif_NewFullColormap(3, 3);
    stream->global->colors[0] = rgb(255, 0, 0);
    stream->global->colors[1] = rgb(0, 255, 0);
    stream->global->colors[2] = rgb(0, 0, 255);
    Gif_Image* image = makeImage(0, 0, 1, 1, bytes({ 0 }));
    // The local colormap is a separate copy with the same colours, so the checks below show that
    // the transform reaches both the stream's map and the image's own.
    image->local = Gif_CopyColormap(stream->global);
    Gif_AddImage(stream, image);

    Gif_Color byIndex {};
    // With haspixel set, the change is matched by colormap index instead of by colour; index 2 is
    // the blue entry.
    byIndex.haspixel = 1;
    byIndex.pixel = 2;
    Gt_ColorTransform* list = nullptr;
    list = append_color_change(list, rgb(255, 0, 0), rgb(0, 255, 0)); // red -> green
    list = append_color_change(list, rgb(255, 0, 0), rgb(0, 0, 0)); // shadowed by the first
    list = append_color_change(list, rgb(0, 255, 0), rgb(9, 9, 9)); // green -> grey, once only
    list = append_color_change(list, byIndex, rgb(255, 255, 0)); // index 2 -> yellow
    // Consecutive colour changes are chained inside the data of a single transform element, which
    // keeps their order and lets one pass over the colormap pick the first match.
    QVERIFY(!list->next); // one element holds the whole change list
    apply_color_transforms(list, stream);

    for (Gif_Colormap* colormap : { stream->global, image->local }) {
        QCOMPARE(int(colormap->colors[0].green), 255); // red became green, not grey
        QCOMPARE(int(colormap->colors[0].red), 0);
        QCOMPARE(int(colormap->colors[1].red), 9); // the original green became grey
        QCOMPARE(int(colormap->colors[2].red), 255);
        QCOMPARE(int(colormap->colors[2].green), 255);
        QCOMPARE(int(colormap->colors[2].blue), 0);
    }

    // The change records are freed by hand while list->data still leads to them. The next pointer
    // is read before free, since the record is gone afterwards.
    for (color_change* c = static_cast<color_change*>(list->data); c;) {
        color_change* next = c->next;
        free(c);
        c = next;
    }
    list = delete_color_transforms(list, color_change_transformer);
    QVERIFY(!list);
    Gif_DeleteStream(stream);
}

// Deleting by function must remove matching elements at the head and at the tail and keep the one
// between them, so the list is built as pipe, change, pipe.
void TestXform::deletesTransformsByFunction()
{
    int marker = 0;
    Gt_ColorTransform* list = nullptr;
    // The data is the address of a local variable, so the list must not free it.
    list = append_color_transform(list, pipe_color_transformer, &marker);
    list = append_color_change(list, rgb(1, 1, 1), rgb(2, 2, 2)); // new element after a pipe
    list = append_color_transform(list, pipe_color_transformer, &marker);
    QVERIFY(list->next && list->next->next);
    // The middle element's data is a single change record, since one change was appended. The
    // pointer is kept so the test can free the record itself.
    void* changes = list->next->data;
    list = delete_color_transforms(list, pipe_color_transformer);
    QVERIFY(list && !list->next);
    // The element left must be the colour change, which also shows that the returned head moved
    // past the deleted first element.
    QVERIFY(list->func == color_change_transformer);
    free(changes);
    list = delete_color_transforms(list, color_change_transformer);
    QVERIFY(!list);
}

// No application object is created, as these tests need no event loop or window. The moc output is
// included below because the Q_OBJECT class is declared in a .cpp file.
QTEST_APPLESS_MAIN(TestXform)
#include "tst_xform.moc"
