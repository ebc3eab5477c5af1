// The GIF stream model: reference counting seen through deletion hooks, extension order,
// copies (shared and owned bytes, interlaced rows), interlace mapping, clipping, screen size,
// colour tables and the two forms of image data, including empty images.

#include "enginetest.h"
#include "gif.h"

#include <QtTest>

#include <cstring>

using namespace enginetest;

namespace {

// Deletion hooks record what was destroyed, in order.
struct Destroyed {
    QStringList events;
    const void* stream_image_at_hook = nullptr; // an image pointer the stream still held
};

// The kind serves as an index, so the names have to stand in the order of the GIF_T_ constants.
// HookScope registers kinds 0 to 2; a further kind would need a name here first. The user pointer
// is the Destroyed record given at registration.
void recordDeletion(int kind, void* record, void* user)
{
    Destroyed* destroyed = static_cast<Destroyed*>(user);
    const char* names[] = { "stream", "image", "colormap" };
    destroyed->events.append(names[kind]);
    if (kind == GIF_T_STREAM)
        destroyed->stream_image_at_hook = static_cast<Gif_Stream*>(record)->images;
}

// Hooks belong to no particular stream, so they are removed at the end of the scope to keep later
// tests from writing into a dead record. Registration stores the address of the member destroyed,
// and removal needs that same address, so a HookScope must not be copied.
struct HookScope {
    Destroyed destroyed;
    HookScope()
    {
        for (int kind = 0; kind < 3; kind++)
            Gif_AddDeletionHook(kind, recordDeletion, &destroyed);
    }
    ~HookScope()
    {
        for (int kind = 0; kind < 3; kind++)
            Gif_RemoveDeletionHook(kind, recordDeletion, &destroyed);
    }
};

// A w x h image whose pixel (x, y) is y * 16 + x, with its own buffer.
Gif_Image* patternImage(int left, int top, int w, int h)
{
    Gif_Image* image = makeUnfilledImage(left, top, w, h);
    // Pixels are told apart only up to a width of 16. In an image 20 wide, pixel (19, 0) and pixel
    // (3, 1) both hold 19, so checks on wider images have to pick their pixels with care.
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            image->rows[y][x] = uint8_t(y * 16 + x);
    return image;
}

// A colour whose scratch fields are set too, to show which operations ignore or keep them.
Gif_Color color(int r, int g, int b, int haspixel = 0, uint32_t pixel = 0)
{
    Gif_Color c = rgb(r, g, b);
    c.haspixel = uint8_t(haspixel);
    c.pixel = pixel;
    return c;
}

// The stream owns the extension once it is added and deletes it along with itself, so callers must
// not delete the returned pointer after the stream has gone.
Gif_Extension* extensionAt(Gif_Stream* stream, int kind, int position)
{
    Gif_Extension* extension = Gif_NewExtension(kind, nullptr);
    Gif_AddExtension(stream, extension, position);
    return extension;
}

} // namespace

// Qt runs the three table-driven tests, mapsInterlacedLines, clipsImages and fitsScreenToImages,
// once for each row of the function with the same name plus _data. The two names must stay in
// step.
class TestStreamModel : public QObject {
    Q_OBJECT

private slots:
    void startsRecordsEmpty();
    void sizesFullColormaps();
    void destroysOnlyTheLastReference();
    void destroysStreamContentsBeforeItsHook();
    void ordersExtensionsByPosition();
    void copiesImagesDeeplyExceptBorrowedBytes();
    void copiesStreamImagesInOrder();
    void mapsInterlacedLines_data();
    void mapsInterlacedLines();
    void interlaceVisitsEveryRowOnce();
    void clipsImages_data();
    void clipsImages();
    void clipsTopByMovingRows();
    void fitsScreenToImages_data();
    void fitsScreenToImages();
    void findsAndAddsColors();
    void storesCommentTexts();
    void managesImageList();
    void handlesEmptyImages();
};

// Empty does not mean zero throughout. The loop count and the transparent index start at -1
// because 0 is a real value for both: a stored loop count of 0, and the first colour of a table.
void TestStreamModel::startsRecordsEmpty()
{
    Gif_Stream* stream = Gif_NewStream();
    QCOMPARE(stream->loopcount, -1);
    QCOMPARE(stream->nimages, 0);
    QCOMPARE(stream->refcount, 0);
    Gif_Image* image = Gif_NewImage();
    QCOMPARE(image->transparent, -1);
    // The deallocator is in place before there are any pixels. Gif_ReleaseUncompressedImage, by
    // contrast, leaves it null, as handlesEmptyImages shows.
    QVERIFY(image->free_pixel_data == free);
    QCOMPARE(image->rows, nullptr);
    Gif_Extension* app = Gif_NewExtension(7, "APPNAME1.0");
    QCOMPARE(app->kind, 255); // an application name forces the application label
    QCOMPARE(QByteArray(app->app_name), QByteArray("APPNAME1.0"));
    // An extension has no owner until Gif_AddExtension sets one, so here it must be deleted by
    // hand.
    QCOMPARE(app->stream, nullptr);
    Gif_DeleteExtension(app);
    Gif_DeleteImage(image);
    Gif_DeleteStream(stream);
    Gif_DeleteStream(nullptr); // null is accepted everywhere
    Gif_DeleteImage(nullptr);
    Gif_DeleteColormap(nullptr);
    Gif_DeleteComment(nullptr);
    Gif_DeleteExtension(nullptr);
    QCOMPARE(Gif_CopyString(nullptr), nullptr);
}

void TestStreamModel::sizesFullColormaps()
{
    Gif_Colormap* empty = Gif_NewFullColormap(0, 256);
    QCOMPARE(empty->ncol, 0);
    QCOMPARE(empty->capacity, 256);
    // The larger of count and capacity wins: 300 entries with room asked for 16 give a capacity of
    // 300. The 256-entry limit of a GIF file does not apply to a table in memory.
    Gif_Colormap* grown = Gif_NewFullColormap(300, 16);
    QCOMPARE(grown->ncol, 300);
    QCOMPARE(grown->capacity, 300);
    // A capacity of 0 is refused although the count of 4 could have raised it, and so is a
    // negative count. Both give null rather than an empty table.
    QCOMPARE(Gif_NewFullColormap(4, 0), nullptr);
    QCOMPARE(Gif_NewFullColormap(-1, 4), nullptr);

    grown->colors[299] = color(1, 2, 3, 1, 77);
    grown->user_flags = 5;
    // An invented count, set to show that a copy starts at 0 instead of taking over the references
    // of its source.
    grown->refcount = 3;
    Gif_Colormap* copy = Gif_CopyColormap(grown);
    QCOMPARE(copy->ncol, 300);
    QCOMPARE(copy->colors[299].pixel, 77u); // entries are copied whole
    QCOMPARE(copy->colors[299].haspixel, 1);
    QCOMPARE(copy->user_flags, 0u);
    QCOMPARE(copy->refcount, 0);
    Gif_DeleteColormap(copy);
    Gif_DeleteColormap(empty);
    // Back to the unshared value, so that the deletion destroys the table instead of dropping one
    // of the invented references.
    grown->refcount = 0;
    Gif_DeleteColormap(grown);
}

// Each Gif_AddImage takes a reference, and each deletion gives one up; the image and its hook go
// only with the last. The count runs 2, 1, back to 2 by hand, then 1 and 0 as the two streams are
// deleted.
void TestStreamModel::destroysOnlyTheLastReference()
{
    HookScope hooks;
    Gif_Image* image = Gif_NewImage();
    Gif_Stream* a = Gif_NewStream();
    Gif_Stream* b = Gif_NewStream();
    QVERIFY(Gif_AddImage(a, image));
    QVERIFY(Gif_AddImage(b, image));
    QCOMPARE(image->refcount, 2);

    Gif_DeleteImage(image); // as a holder would
    QCOMPARE(image->refcount, 1);
    QVERIFY(hooks.destroyed.events.isEmpty());
    // Stream a still lists the image and will drop a reference of its own. Without this line that
    // would be the last one, and b would be left with a pointer to a destroyed image.
    image->refcount = 2; // give the reference back

    Gif_DeleteStream(a);
    QCOMPARE(hooks.destroyed.events, QStringList { "stream" });
    QCOMPARE(image->refcount, 1); // b still holds it
    QCOMPARE(b->images[0], image);
    Gif_DeleteStream(b);
    // The image event comes before the second stream event: b lets go of its images before its own
    // hook runs.
    QCOMPARE(hooks.destroyed.events, QStringList({ "stream", "image", "stream" }));
}

void TestStreamModel::destroysStreamContentsBeforeItsHook()
{
    HookScope hooks;
    Gif_Stream* stream = Gif_NewStream();
    stream->global = Gif_NewFullColormap(2, 2);
    // Storing a pointer does not count as a reference, so the stream's hold on its table is
    // recorded by hand. The image's local table below is treated likewise.
    stream->global->refcount = 1;
    Gif_Image* image = patternImage(0, 0, 2, 2);
    image->local = Gif_NewFullColormap(2, 2);
    image->local->refcount = 1;
    Gif_AddImage(stream, image);
    extensionAt(stream, 1, 0);
    Gif_DeleteStream(stream);
    // The recorder notes the kind alone, so this list does not tell the global table from the
    // local one. What it does pin down is that the stream comes last. The extension leaves no
    // event, as no hook is registered for it.
    QCOMPARE(hooks.destroyed.events, QStringList({ "colormap", "image", "colormap", "stream" }));

    // Hooks are unique per (kind, function, user); adding again moves, not duplicates.
    hooks.destroyed.events.clear();
    Gif_AddDeletionHook(GIF_T_IMAGE, recordDeletion, &hooks.destroyed);
    // A new image has a count of 0 and is destroyed at once. Had the hook been registered twice,
    // the event would appear twice.
    Gif_DeleteImage(Gif_NewImage());
    QCOMPARE(hooks.destroyed.events, QStringList { "image" });
}

// The list is kept in ascending order of position, and a newcomer goes behind those of equal
// position. Adding kind 99 at position 2 passes the entries at 0 and 2 and stops before the one at
// 5.
void TestStreamModel::ordersExtensionsByPosition()
{
    Gif_Stream* stream = Gif_NewStream();
    Gif_Extension* at0 = extensionAt(stream, 10, 0);
    Gif_Extension* at2 = extensionAt(stream, 12, 2);
    Gif_Extension* at5 = extensionAt(stream, 15, 5);
    Gif_Extension* added = Gif_NewExtension(99, nullptr);
    QCOMPARE(Gif_AddExtension(stream, added, 2), 1);
    QCOMPARE(stream->extensions, at0);
    QCOMPARE(at0->next, at2);
    QCOMPARE(at2->next, added); // after the earlier one of equal position
    QCOMPARE(added->next, at5);
    QCOMPARE(added->stream, stream);

    Gif_Stream* other = Gif_NewStream();
    // The refusal changes neither stream: the extension stays in its first list, where the next
    // lookup finds it.
    QCOMPARE(Gif_AddExtension(other, added, 0), 0); // one owner only
    QCOMPARE(other->extensions, nullptr);

    QCOMPARE(Gif_GetExtension(stream, 99, nullptr), added);
    QCOMPARE(Gif_GetExtension(stream, 12, at5), nullptr); // searches from at5 on
    QCOMPARE(Gif_GetExtension(stream, 15, at5), at5); // inclusive

    Gif_DeleteExtension(added); // unlinks itself
    // The neighbours are joined up again, so deleting the stream later walks the three remaining
    // extensions and never meets the freed one.
    QCOMPARE(at2->next, at5);
    Gif_DeleteStream(other);
    Gif_DeleteStream(stream);
}

// Sets up an image with nearly every kind of content, copies it once with borrowed compressed
// bytes and once with owned ones, and checks what is shared, duplicated or reset. Shared bytes
// carry a null deallocator; that is what tells the two cases apart.
void TestStreamModel::copiesImagesDeeplyExceptBorrowedBytes()
{
    // An interlaced buffer: stored row i is display row Gif_InterlaceLine(i, 3) = 0, 2, 1.
    Gif_Image* image = Gif_NewImage();
    image->width = 2;
    image->height = 3;
    image->interlace = 1;
    image->delay = 7;
    image->transparent = 1;
    image->name = Gif_CopyString("frame");
    image->comment = Gif_NewComment();
    Gif_AddComment(image->comment, "note", -1);
    image->local = Gif_NewFullColormap(2, 2);
    image->local->colors[1] = color(9, 8, 7);
    uint8_t* buffer = static_cast<uint8_t*>(malloc(6));
    memcpy(buffer, "\0\0\2\2\1\1", 6);
    // Each stored row is filled with the number of its display row, so the buffer reads 0, 2, 1.
    // The last argument says the buffer is interlaced; row pointer 1 therefore leads to the third
    // stored row. The image takes over the buffer and will release it with free.
    QCOMPARE(Gif_SetUncompressedImage(image, buffer, free, 1), 1);
    QCOMPARE(image->rows[1][0], 1);
    static uint8_t borrowed[] = { 2, 1, 0x44, 0 };
    image->compressed = borrowed;
    image->compressed_size = sizeof(borrowed);
    image->free_compressed = nullptr;
    image->user_data = image; // never copied
    // Another invented count: the copy must start at 0, and this image must be set back to 0
    // before its deletion at the end.
    image->refcount = 4;

    Gif_Image* copy = Gif_CopyImage(image);
    QCOMPARE(copy->refcount, 0);
    QCOMPARE(copy->delay, 7);
    QCOMPARE(copy->transparent, 1);
    // The flag survives although the copied buffer is in display order, so it must not be read as
    // a description of how pixel_data is laid out. The row pointers are the way to find a row.
    QCOMPARE(copy->interlace, 1);
    QVERIFY(copy->name != image->name);
    QCOMPARE(QByteArray(copy->name), QByteArray("frame"));
    QCOMPARE(QByteArray(copy->comment->texts[0]), QByteArray("note"));
    QVERIFY(copy->local != image->local);
    QCOMPARE(copy->local->colors[1].red, 9);
    // Rows are copied into display order.
    QCOMPARE(
        QByteArray(reinterpret_cast<char*>(copy->pixel_data), 6), QByteArray("\0\0\1\1\2\2", 6));
    QCOMPARE(copy->rows[2][1], 2);
    // The row array has one entry more than the height, and that entry is null.
    QCOMPARE(copy->rows[3], nullptr);
    QCOMPARE(copy->compressed, borrowed);
    QVERIFY(!copy->free_compressed);
    QCOMPARE(copy->user_data, nullptr);
    Gif_DeleteImage(copy); // must not free the borrowed bytes (the sanitizer build checks)
    QCOMPARE(borrowed[2], 0x44);

    // Owned bytes are copied.
    image->compressed = static_cast<uint8_t*>(malloc(4));
    memcpy(image->compressed, borrowed, 4);
    // The deallocator has to change together with the pointer. It marks the bytes as owned, so the
    // copy allocates its own and each image frees its own block; left null, both would share one
    // block that nobody frees.
    image->free_compressed = free;
    copy = Gif_CopyImage(image);
    QVERIFY(copy->compressed != image->compressed);
    QVERIFY(copy->free_compressed == free);
    QCOMPARE(memcmp(copy->compressed, borrowed, 4), 0);
    Gif_DeleteImage(copy);
    image->refcount = 0;
    image->user_data = nullptr;
    Gif_DeleteImage(image);
}

// The skeleton has its own copy of the global table plus the screen size, background and loop
// count, but no images, comment or extensions. Gif_CopyStreamImages also copies each image, and
// the new stream holds the one reference to it.
void TestStreamModel::copiesStreamImagesInOrder()
{
    Gif_Stream* stream = Gif_NewStream();
    stream->global = Gif_NewFullColormap(2, 2);
    stream->global->refcount = 1;
    stream->background = 1;
    stream->screen_width = 30;
    stream->screen_height = 20;
    stream->loopcount = 3;
    stream->end_comment = Gif_NewComment();
    extensionAt(stream, 1, 0);
    Gif_AddImage(stream, patternImage(0, 0, 3, 2));
    Gif_AddImage(stream, patternImage(5, 6, 2, 2));

    Gif_Stream* skeleton = Gif_CopyStreamSkeleton(stream);
    QCOMPARE(skeleton->nimages, 0);
    QCOMPARE(skeleton->end_comment, nullptr);
    QCOMPARE(skeleton->extensions, nullptr);
    QVERIFY(skeleton->global && skeleton->global != stream->global);
    QCOMPARE(skeleton->background, 1);
    QCOMPARE(skeleton->screen_width, 30);
    QCOMPARE(skeleton->loopcount, 3);
    Gif_DeleteStream(skeleton);

    Gif_Stream* copy = Gif_CopyStreamImages(stream);
    QCOMPARE(copy->nimages, 2);
    QVERIFY(copy->images[1] != stream->images[1]);
    QCOMPARE(copy->images[1]->left, 5);
    QCOMPARE(copy->images[1]->refcount, 1);
    // Row 1, column 1 of the pattern is 1 * 16 + 1 = 17. The pattern does not depend on where the
    // image lies on the screen.
    QCOMPARE(copy->images[1]->rows[1][1], 17);
    Gif_DeleteStream(copy);
    Gif_DeleteStream(stream);
}

void TestStreamModel::mapsInterlacedLines_data()
{
    QTest::addColumn<int>("height");
    QTest::addColumn<QList<int>>("display");
    // Four passes make up the order: every 8th row from 0 (0, 8), every 8th from 4 (4), every 4th
    // from 2 (2, 6), then the odd rows. At height 3 the second pass is empty, which leaves 0, 2,
    // 1.
    QTest::newRow("height 10") << 10 << QList<int> { 0, 8, 4, 2, 6, 1, 3, 5, 7, 9 };
    QTest::newRow("height 1") << 1 << QList<int> { 0 };
    QTest::newRow("height 3") << 3 << QList<int> { 0, 2, 1 };
    QTest::newRow("height 17") << 17
                               << QList<int> { 0, 8, 16, 4, 12, 2, 6, 10, 14, 1, 3, 5, 7, 9, 11, 13,
                                      15 };
}

void TestStreamModel::mapsInterlacedLines()
{
    QFETCH(int, height);
    QFETCH(QList<int>, display);
    QList<int> lines;
    for (int i = 0; i < height; i++)
        lines.append(Gif_InterlaceLine(i, height));
    QCOMPARE(lines, display);
}

// No final count is needed: if as many results as there are rows all lie in range and none
// repeats, each row has been visited.
void TestStreamModel::interlaceVisitsEveryRowOnce()
{
    for (int height = 1; height <= 70; height++) {
        QList<bool> seen(height, false);
        for (int i = 0; i < height; i++) {
            int row = Gif_InterlaceLine(i, height);
            QVERIFY2(row >= 0 && row < height && !seen[row], qPrintable(QString::number(height)));
            seen[row] = true;
        }
    }
}

// The clip is given by its edges, with the right one excluded. The image covers [10, 30), so
// clipping to [15, 25) leaves left 15 and width 25 - 15 = 10, and the first pixel kept is 15 - 10
// = 5. A first pixel of -1 means that no pixel is left to check.
void TestStreamModel::clipsImages_data()
{
    QTest::addColumn<int>("left");
    QTest::addColumn<int>("right");
    QTest::addColumn<int>("newLeft");
    QTest::addColumn<int>("newWidth");
    QTest::addColumn<int>("firstPixel");
    // The image lies at left 10, width 20; pixel x of a row is x.
    QTest::newRow("cut on both sides") << 15 << 25 << 15 << 10 << 5;
    QTest::newRow("inside the clip") << 0 << 100 << 10 << 20 << 0;
    // The left edge moves to the clip at 40 even though nothing remains, and the width stops at 0
    // instead of going negative.
    QTest::newRow("right of the image") << 40 << 50 << 40 << 0 << -1;
    // Here the left edge already lies inside the clip's lower bound and stays at 10; only the
    // width drops to 0.
    QTest::newRow("left of the image") << 0 << 5 << 10 << 0 << -1;
}

void TestStreamModel::clipsImages()
{
    QFETCH(int, left);
    QFETCH(int, right);
    QFETCH(int, newLeft);
    QFETCH(int, newWidth);
    QFETCH(int, firstPixel);
    Gif_Image* image = patternImage(10, 0, 20, 2);
    QCOMPARE(Gif_ClipImage(image, left, 0, right, 100), 1);
    QCOMPARE(int(image->left), newLeft);
    QCOMPARE(int(image->width), newWidth);
    QCOMPARE(int(image->height), 2);
    // Row 1 is read rather than row 0 to show that the cut reaches later rows too. When 5 columns
    // are cut off, the value is 16 + 5 = 21.
    if (firstPixel >= 0)
        QCOMPARE(int(image->rows[1][0]), 16 + firstPixel);
    Gif_DeleteImage(image);

    Gif_Image* bare = Gif_NewImage();
    // Without pixel rows the call reports 0. An image clipped down to nothing still reports 1, so
    // the result does not tell whether pixels remain.
    QCOMPARE(Gif_ClipImage(bare, 0, 0, 10, 10), 0);
    Gif_DeleteImage(bare);
}

// The image covers screen rows 4 to 9 and the clip keeps 6 and 7, so old rows 6 - 4 = 2 and 3
// become rows 0 and 1. The row pointers move, while pixel_data keeps the address that was
// allocated and must later be freed.
void TestStreamModel::clipsTopByMovingRows()
{
    Gif_Image* image = patternImage(0, 4, 3, 6);
    const uint8_t* buffer = image->pixel_data;
    QCOMPARE(Gif_ClipImage(image, 0, 6, 100, 8), 1);
    QCOMPARE(int(image->top), 6);
    QCOMPARE(int(image->height), 2);
    QCOMPARE(int(image->rows[0][0]), 2 * 16); // old row 2
    QCOMPARE(int(image->rows[1][2]), 3 * 16 + 2);
    QCOMPARE(image->pixel_data, buffer); // bytes never move
    Gif_DeleteImage(image);
}

// Width and height are settled separately. Unforced, a 10 x 100 screen grows to 25 in width but
// keeps its 100, as the image ends at 12. Forced, the old size is dropped and 25 x 12 remains.
// With no images, a forced or 0 x 0 screen becomes 640 x 480.
void TestStreamModel::fitsScreenToImages_data()
{
    QTest::addColumn<int>("screenWidth");
    QTest::addColumn<int>("screenHeight");
    QTest::addColumn<bool>("withImage");
    QTest::addColumn<int>("force");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::newRow("no images, 0 x 0 screen") << 0 << 0 << false << 0 << 640 << 480;
    QTest::newRow("no images, screen kept") << 100 << 50 << false << 0 << 100 << 50;
    QTest::newRow("no images, forced") << 100 << 50 << false << 1 << 640 << 480;
    // The image covers [5, 25) x [2, 12).
    QTest::newRow("screen grows") << 10 << 100 << true << 0 << 25 << 100;
    QTest::newRow("forced to the images") << 200 << 100 << true << 1 << 25 << 12;
}

void TestStreamModel::fitsScreenToImages()
{
    QFETCH(int, screenWidth);
    QFETCH(int, screenHeight);
    QFETCH(bool, withImage);
    QFETCH(int, force);
    QFETCH(int, width);
    QFETCH(int, height);
    Gif_Stream* stream = Gif_NewStream();
    stream->screen_width = uint16_t(screenWidth);
    stream->screen_height = uint16_t(screenHeight);
    if (withImage) {
        // The image needs no pixels, since its position and size alone decide the result: 5 + 20 =
        // 25 and 2 + 10 = 12.
        Gif_Image* image = Gif_NewImage();
        image->left = 5;
        image->top = 2;
        image->width = 20;
        image->height = 10;
        Gif_AddImage(stream, image);
    }
    Gif_CalculateScreenSize(stream, force);
    QCOMPARE(int(stream->screen_width), width);
    QCOMPARE(int(stream->screen_height), height);
    Gif_DeleteStream(stream);
}

// The last argument of Gif_AddColor is the index where the search for an equal colour begins. A
// match returns its index and adds nothing; otherwise the colour is appended and its new index
// returned.
void TestStreamModel::findsAndAddsColors()
{
    Gif_Colormap* colormap = Gif_NewColormap();
    Gif_Color red = color(255, 0, 0, 1, 42);
    QCOMPARE(Gif_AddColor(colormap, &red, 0), 0); // nothing to find: appended
    QCOMPARE(colormap->colors[0].pixel, 42u); // all 8 bytes
    Gif_Color blue = color(0, 0, 255);
    QCOMPARE(Gif_AddColor(colormap, &blue, 0), 1);
    QCOMPARE(colormap->capacity, 2);

    Gif_Color redAgain = color(255, 0, 0, 0, 7); // scratch fields differ
    QVERIFY(Gif_ColorEq(red, redAgain));
    QCOMPARE(Gif_FindColor(colormap, &redAgain), 0);
    QCOMPARE(Gif_AddColor(colormap, &redAgain, 0), 0);
    // The red at index 0 lies before the start of the search and index 1 is blue, so a second red
    // is appended. A table may thus hold the same colour more than once.
    QCOMPARE(Gif_AddColor(colormap, &redAgain, 1), 2); // looks only from index 1 on
    QCOMPARE(Gif_AddColor(colormap, &redAgain, -1), 3); // -1 always appends
    QCOMPARE(colormap->ncol, 4);
    QCOMPARE(colormap->capacity, 4);
    Gif_Color green = color(0, 255, 0);
    QCOMPARE(Gif_FindColor(colormap, &green), -1);
    Gif_DeleteColormap(colormap);
}

void TestStreamModel::storesCommentTexts()
{
    Gif_Comment* comment = Gif_NewComment();
    // The explicit length keeps the zero byte and the b behind it. With -1 the length is measured
    // up to the terminator, which gives 5 for the next text.
    QVERIFY(Gif_AddComment(comment, "a\0b", 3));
    QVERIFY(Gif_AddComment(comment, "plain", -1));
    // This variant takes over the string it is given, so the test does not free it, and the string
    // must come from the heap. Literals go through Gif_AddComment instead.
    QVERIFY(Gif_AddCommentTake(comment, Gif_CopyString("taken"), -1));
    QCOMPARE(comment->count, 3);
    QCOMPARE(comment->capacity, 4);
    QCOMPARE(QByteArray(comment->texts[0], comment->lengths[0]), QByteArray("a\0b", 3));
    QCOMPARE(comment->lengths[1], 5);
    QCOMPARE(QByteArray(comment->texts[2]), QByteArray("taken"));
    Gif_DeleteComment(comment);
}

void TestStreamModel::managesImageList()
{
    Gif_Stream* stream = Gif_NewStream();
    Gif_Image* images[5];
    for (int i = 0; i < 5; i++) {
        images[i] = Gif_NewImage();
        QVERIFY(Gif_AddImage(stream, images[i]));
    }
    // Room grows by doubling, so the fifth image leaves space for eight.
    QCOMPARE(stream->images_capacity, 8);
    images[3]->name = Gif_CopyString("four");
    QCOMPARE(Gif_GetNamedImage(stream, "four"), images[3]);
    // A null name asks for no particular image and yields the first one, while an unknown name
    // yields null.
    QCOMPARE(Gif_GetNamedImage(stream, nullptr), images[0]);
    QCOMPARE(Gif_GetNamedImage(stream, "none"), nullptr);
    QCOMPARE(Gif_GetImage(stream, 5), nullptr);
    QCOMPARE(Gif_GetImage(stream, -1), nullptr);

    Gif_RemoveImage(stream, 7); // out of range: ignored
    Gif_RemoveImage(stream, 1);
    // The stream held the sole reference, so removal also destroyed the image. Those behind it
    // move down one slot: images[2] to 1 and images[3] to 2.
    QCOMPARE(stream->nimages, 4);
    QCOMPARE(stream->images[1], images[2]);
    QCOMPARE(Gif_ImageNumber(stream, images[3]), 2);
    QCOMPARE(Gif_ImageNumber(stream, images[1]), -1);
    Gif_DeleteStream(stream);
}

void TestStreamModel::handlesEmptyImages()
{
    Gif_Image* image = Gif_NewImage(); // 0 x 0
    QCOMPARE(Gif_CreateUncompressedImage(image), 1);
    // Even a 0 x 0 image gets a row array, holding just the closing null. Rows that are not null
    // therefore mean that pixel data was set up, not that there are pixels.
    QVERIFY(image->rows);
    QCOMPARE(image->rows[0], nullptr);
    // The old data is released before the null buffer is refused, so a failed call leaves the
    // image without rows. Callers cannot count on the former pixels after a 0.
    QCOMPARE(Gif_SetUncompressedImage(image, nullptr, free, 0), 0);
    QCOMPARE(image->rows, nullptr); // the old data went anyway
    Gif_Image* copy = Gif_CopyImage(image);
    QVERIFY(copy);
    Gif_DeleteImage(copy);

    image->width = 4;
    image->height = 1;
    QCOMPARE(Gif_CreateUncompressedImage(image), 1);
    // Pointers and deallocator are cleared together, so the deletion at the end finds nothing left
    // to free a second time. The compressed bytes below follow the same rule, with their size
    // going back to 0.
    Gif_ReleaseUncompressedImage(image);
    QCOMPARE(image->rows, nullptr);
    QCOMPARE(image->pixel_data, nullptr);
    QVERIFY(!image->free_pixel_data);

    image->compressed = static_cast<uint8_t*>(malloc(3));
    image->compressed_size = 3;
    image->free_compressed = free;
    Gif_ReleaseCompressedImage(image);
    QCOMPARE(image->compressed, nullptr);
    QCOMPARE(image->compressed_size, 0u);
    Gif_DeleteImage(image);
}

QTEST_APPLESS_MAIN(TestStreamModel)
#include "tst_stream_model.moc"
