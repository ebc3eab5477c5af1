// The unoptimizer: partial frames become full frames of what a viewer sees, disposal methods
// 2 and 3 are honoured, transparency gets a free index, and streams it cannot handle are
// refused untouched.

#include "enginetest.h"
#include "gif.h"

#include <QtTest>

#include <functional>

using namespace enginetest;

namespace {

Gif_Stream* newStream(int width, int height, int ncol)
{
    Gif_Stream* stream = Gif_NewStream();
    stream->screen_width = uint16_t(width);
    stream->screen_height = uint16_t(height);
    stream->global = Gif_NewFullColormap(ncol, 256);
    for (int i = 0; i < ncol; i++)
        stream->global->colors[i] = { 0, uint8_t(i), uint8_t(i), uint8_t(i), 0 };
    stream->global->refcount = 1;
    return stream;
}

Gif_Image* addImage(Gif_Stream* stream, int left, int top, int w, int h,
    const std::function<int(int, int)>& pixel, int disposal = 0, int transparent = -1)
{
    Gif_Image* image = makeUnfilledImage(left, top, w, h, transparent, disposal);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            image->rows[y][x] = uint8_t(pixel(x, y));
    Gif_AddImage(stream, image);
    return image;
}

// The frame as text rows, one character per pixel: digits for indexes below 10.
QStringList picture(const Gif_Image* image)
{
    QStringList rows;
    for (int y = 0; y < image->height; y++) {
        QString row;
        for (int x = 0; x < image->width; x++)
            row += QChar('0' + image->rows[y][x]);
        rows.append(row);
    }
    return rows;
}

int at(const Gif_Image* image, int x, int y) { return image->rows[y][x]; }

} // namespace

class TestUnoptimizer : public QObject {
    Q_OBJECT

private slots:
    void expandsPatchesToFullFrames();
    void disposal3KeepsTheEarlierScreen();
    void disposal2RestoresBackgroundOrTransparency();
    void disposal2FollowsFirstFrameAsOutput_data();
    void disposal2FollowsFirstFrameAsOutput();
    void failsWhenNoIndexIsFreeForTransparency();
    void keepsDataOfImageItCannotDecode();
    void refusesLocalColormaps();
    void choosesMinimalDisposals();
};

void TestUnoptimizer::expandsPatchesToFullFrames()
{
    Gif_Stream* stream = newStream(40, 40, 4);
    addImage(stream, 0, 0, 40, 40, [](int x, int) { return x < 20 ? 1 : 2; });
    addImage(stream, 5, 5, 10, 10, [](int, int) { return 3; });
    QCOMPARE(Gif_Unoptimize(stream), 1);

    Gif_Image* second = stream->images[1];
    QCOMPARE(int(second->left), 0);
    QCOMPARE(int(second->top), 0);
    QCOMPARE(int(second->width), 40);
    QCOMPARE(int(second->height), 40);
    QCOMPARE(second->transparent, -1);
    QCOMPARE(at(second, 5, 5), 3);
    QCOMPARE(at(second, 14, 14), 3);
    QCOMPARE(at(second, 15, 14), 1); // first frame around the patch
    QCOMPARE(at(second, 4, 5), 1);
    QCOMPARE(at(second, 30, 10), 2);
    QCOMPARE(at(stream->images[0], 30, 10), 2);
    QCOMPARE(stream->images[0]->disposal, 2); // without flags every frame gets 2
    QCOMPARE(second->disposal, 2);
    Gif_DeleteStream(stream);
}

void TestUnoptimizer::disposal3KeepsTheEarlierScreen()
{
    Gif_Stream* stream = newStream(4, 1, 4);
    addImage(stream, 0, 0, 4, 1, [](int, int) { return 1; });
    addImage(
        stream, 0, 0, 2, 1, [](int, int) { return 2; }, 3); // drawn, then undone
    addImage(stream, 3, 0, 1, 1, [](int, int) { return 3; });
    QCOMPARE(Gif_Unoptimize(stream), 1);
    QCOMPARE(picture(stream->images[1]), QStringList { "2211" });
    QCOMPARE(picture(stream->images[2]), QStringList { "1113" });
    Gif_DeleteStream(stream);
}

void TestUnoptimizer::disposal2RestoresBackgroundOrTransparency()
{
    // Opaque first frame: disposal 2 restores the background index 0.
    Gif_Stream* stream = newStream(4, 1, 4);
    addImage(stream, 0, 0, 4, 1, [](int, int) { return 1; });
    addImage(
        stream, 1, 0, 2, 1, [](int, int) { return 2; }, 2);
    addImage(stream, 0, 0, 1, 1, [](int, int) { return 3; });
    QCOMPARE(Gif_Unoptimize(stream), 1);
    QCOMPARE(picture(stream->images[2]), QStringList { "3001" });
    QCOMPARE(stream->images[2]->transparent, -1);
    Gif_DeleteStream(stream);

    // A first frame with transparency: the disposed area becomes transparent, and each frame
    // takes the lowest index it does not show for it.
    stream = newStream(4, 1, 2);
    addImage(
        stream, 0, 0, 4, 1, [](int x, int) { return x == 0 ? 1 : 0; }, 2, 1);
    addImage(stream, 3, 0, 1, 1, [](int, int) { return 1; });
    QCOMPARE(Gif_Unoptimize(stream), 1);
    QCOMPARE(stream->images[0]->transparent, 1);
    QCOMPARE(picture(stream->images[0]), QStringList { "1000" });
    QCOMPARE(stream->images[1]->transparent, 0);
    QCOMPARE(picture(stream->images[1]), QStringList { "0001" });
    Gif_DeleteStream(stream);

    // Indexes 0 and 1 are shown, so transparency needs index 2, beyond the 2-colour table.
    stream = newStream(3, 1, 2);
    addImage(
        stream, 0, 0, 3, 1, [](int x, int) { return (x + 2) % 3; }, 0, 2); // 2 0 1
    QCOMPARE(Gif_Unoptimize(stream), 1);
    QCOMPARE(stream->images[0]->transparent, 2);
    QCOMPARE(picture(stream->images[0]), QStringList { "201" });
    QCOMPARE(stream->global->ncol, 3);
    Gif_DeleteStream(stream);
}

void TestUnoptimizer::disposal2FollowsFirstFrameAsOutput_data()
{
    // Three frames on a 3x1 screen with background 2: the first (transparent index 1, as read)
    // over the whole screen, then an opaque "111" with disposal 2, then a 3 at the left. What
    // the disposal leaves depends on whether the first frame needed transparency once drawn,
    // not on the later frame (which needs none) and not on the first frame's index as read.
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("last");
    QTest::addColumn<int>("lastTransparent");
    QTest::newRow("first frame shows through: disposed area turns transparent") << "001"
                                                                                << "300" << 0;
    QTest::newRow("first frame opaque once drawn: disposed area shows the background")
        << "000"
        << "322" << -1;
}

void TestUnoptimizer::disposal2FollowsFirstFrameAsOutput()
{
    QFETCH(QString, first);
    QFETCH(QString, last);
    QFETCH(int, lastTransparent);
    Gif_Stream* stream = newStream(3, 1, 4);
    stream->background = 2;
    addImage(
        stream, 0, 0, 3, 1, [&](int x, int) { return first[x].digitValue(); }, 0, 1);
    addImage(
        stream, 0, 0, 3, 1, [](int, int) { return 1; }, 2);
    addImage(stream, 0, 0, 1, 1, [](int, int) { return 3; });
    QCOMPARE(Gif_Unoptimize(stream), 1);
    QCOMPARE(picture(stream->images[2]), QStringList { last });
    QCOMPARE(int(stream->images[2]->transparent), lastTransparent);
    Gif_DeleteStream(stream);
}

void TestUnoptimizer::failsWhenNoIndexIsFreeForTransparency()
{
    Gif_Stream* stream = newStream(257, 1, 256);
    // Index 0 is transparent in the first frame and nothing is below it: the drawn screen
    // holds transparency plus all 256 indexes once the second frame fills in index 0.
    addImage(
        stream, 0, 0, 257, 1, [](int x, int) { return x < 256 ? x : 0; }, 0, 0);
    addImage(stream, 0, 0, 1, 1, [](int, int) { return 0; });
    addImage(stream, 1, 0, 1, 1, [](int, int) { return 5; });
    QCOMPARE(Gif_Unoptimize(stream), 0);
    // The failing frame keeps its own geometry; the frames around it are still processed, and
    // the third finds index 1 free again once 5 covers it.
    QCOMPARE(stream->images[0]->transparent, 0);
    QCOMPARE(int(stream->images[1]->width), 1);
    Gif_Image* third = stream->images[2];
    QCOMPARE(int(third->width), 257);
    QCOMPARE(third->transparent, 1);
    QCOMPARE(at(third, 0, 0), 0);
    QCOMPARE(at(third, 1, 0), 5);
    QCOMPARE(at(third, 256, 0), 1);
    Gif_DeleteStream(stream);
}

void TestUnoptimizer::keepsDataOfImageItCannotDecode()
{
    Gif_Stream* stream = newStream(2, 1, 4);
    Gif_Image* stuck = addImage(stream, 0, 0, 2, 1, [](int x, int) { return x + 1; });
    addImage(stream, 1, 0, 1, 1, [](int, int) { return 3; });
    // The first image holds compressed bytes and a pixel buffer without rows, which the decoder
    // refuses to overwrite: it cannot be unoptimized and must keep its bytes.
    QCOMPARE(Gif_CompressImage(stream, stuck), 1);
    const QByteArray data = compressedOf(stuck);
    free(stuck->rows);
    stuck->rows = nullptr;

    QCOMPARE(Gif_Unoptimize(stream), 0);
    QCOMPARE(compressedOf(stuck), data);
    QCOMPARE(int(stuck->width), 2);
    QCOMPARE(picture(stream->images[1]), QStringList { "03" }); // the next one is still done
    Gif_DeleteStream(stream);
}

void TestUnoptimizer::refusesLocalColormaps()
{
    Gif_Stream* stream = newStream(4, 4, 4);
    Gif_Image* image = addImage(
        stream, 1, 1, 2, 2, [](int, int) { return 1; }, 1);
    image->local = Gif_NewFullColormap(2, 2);
    QCOMPARE(Gif_Unoptimize(stream), 0);
    QCOMPARE(int(image->width), 2);
    QCOMPARE(int(image->left), 1);
    QCOMPARE(image->disposal, 1);
    QCOMPARE(int(stream->screen_width), 4);
    Gif_DeleteStream(stream);

    stream = Gif_NewStream(); // no global table
    addImage(stream, 0, 0, 1, 1, [](int, int) { return 0; });
    QCOMPARE(Gif_Unoptimize(stream), 0);
    Gif_DeleteStream(stream);

    stream = Gif_NewStream(); // no images: nothing to do
    QCOMPARE(Gif_Unoptimize(stream), 1);
    Gif_DeleteStream(stream);
}

void TestUnoptimizer::choosesMinimalDisposals()
{
    // Frame 1 paints pixel 0 which frame 2 shows as transparent (disposed away): frame 1 needs
    // disposal 2. Frame 2 paints nothing frame 3 leaves transparent.
    Gif_Stream* stream = newStream(2, 1, 4);
    addImage(
        stream, 0, 0, 2, 1, [](int x, int) { return x == 0 ? 1 : 0; }, 2, 0);
    addImage(stream, 1, 0, 1, 1, [](int, int) { return 2; });
    addImage(stream, 1, 0, 1, 1, [](int, int) { return 3; });
    QCOMPARE(Gif_FullUnoptimize(stream, GIF_UNOPT_MINIMAL_DISPOSAL), 1);
    QCOMPARE(picture(stream->images[1]), QStringList { "02" });
    QCOMPARE(stream->images[1]->transparent, 0);
    QCOMPARE(stream->images[0]->disposal, 2);
    QCOMPARE(stream->images[1]->disposal, 0);
    QCOMPARE(stream->images[2]->disposal, 0); // the last frame
    Gif_DeleteStream(stream);
}

QTEST_APPLESS_MAIN(TestUnoptimizer)
#include "tst_unoptimizer.moc"
