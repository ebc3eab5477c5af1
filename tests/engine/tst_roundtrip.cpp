// Streams written by the writer and read back by the reader come back whole: pixels, colour
// tables, timing, disposal, transparency, comments, names, raw extensions and the loop count,
// over a range of image sizes, colour counts and writer options.

#include "enginetest.h"
#include "gif.h"

#include <QByteArray>
#include <QTest>
#include <QVector>

#include <cstring>

using namespace enginetest;

namespace {

// A GIF file stores a colour table with a power-of-two number of entries, so the table read may be
// longer than the one written: 3 colours come back as 4 entries, and the fourth must be black. A
// shorter table fails. Gif_ColorEq ignores haspixel and pixel, so those scratch fields need not
// survive.
void compareColormaps(const Gif_Colormap* written, const Gif_Colormap* read)
{
    QVERIFY(read);
    QVERIFY(read->ncol >= written->ncol);
    for (int i = 0; i < read->ncol; ++i) {
        const Gif_Color expected
            = i < written->ncol ? written->colors[i] : Gif_Color { 0, 0, 0, 0, 0 };
        QVERIFY2(Gif_ColorEq(read->colors[i], expected), qPrintable(QString("entry %1").arg(i)));
    }
}

// Null on both sides counts as equal. The first check fails and returns when just one side is
// null, so past it either both comments exist or neither does.
void compareComments(const Gif_Comment* written, const Gif_Comment* read)
{
    QCOMPARE(read != nullptr, written != nullptr);
    if (!written)
        return;
    QCOMPARE(read->count, written->count);
    // The arrays are built with explicit lengths, so a zero byte inside a text does not cut the
    // comparison short.
    for (int i = 0; i < written->count; ++i)
        QCOMPARE(QByteArray(read->texts[i], read->lengths[i]),
            QByteArray(written->texts[i], written->lengths[i]));
}

// Sizes are checked before pixels because the row loop takes its bounds from the written image and
// could run past a smaller one. Pixels are reached through the row pointers, which are in display
// order, so interlaced images compare alike however their buffers are laid out.
void compareImages(const Gif_Image* written, const Gif_Image* read)
{
    QCOMPARE(read->left, written->left);
    QCOMPARE(read->top, written->top);
    QCOMPARE(read->width, written->width);
    QCOMPARE(read->height, written->height);
    QCOMPARE(read->interlace, written->interlace);
    QCOMPARE(read->delay, written->delay);
    QCOMPARE(read->disposal, written->disposal);
    QCOMPARE(read->transparent, written->transparent);
    // QByteArray turns a null pointer into an empty array, so a missing name and an empty one pass
    // as equal.
    QCOMPARE(QByteArray(read->name), QByteArray(written->name));
    compareComments(written->comment, read->comment);
    QCOMPARE(read->local != nullptr, written->local != nullptr);
    if (written->local)
        compareColormaps(written->local, read->local);
    QVERIFY(read->rows);
    for (int y = 0; y < written->height; ++y)
        QVERIFY2(memcmp(read->rows[y], written->rows[y], written->width) == 0,
            qPrintable(QString("display row %1").arg(y)));
}

} // namespace

class TestRoundTrip : public QObject {
    Q_OBJECT

private slots:
    void readsBackWhatWasWritten_data();
    void readsBackWhatWasWritten();
};

// The values of a row must follow the order and the exact types of the columns, hence 0u for the
// uint32_t flags. QFETCH in the test looks the columns up by these names.
void TestRoundTrip::readsBackWhatWasWritten_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("colours"); // above 256: the last frame brings the rest in a local table
    QTest::addColumn<bool>("interlace");
    QTest::addColumn<uint32_t>("flags");
    QTest::addColumn<bool>("precompress"); // compress every image first; the file reuses the data

    const uint32_t full = GIF_WRITE_CLEAR_WHEN_FULL, both = GIF_WRITE_TRY_BOTH;
    const uint32_t table = GIF_WRITE_TABLE_CODE_SIZE;
    QTest::newRow("1x1, 2 colours") << 1 << 1 << 2 << false << 0u << false;
    QTest::newRow("2x3, 3 colours") << 2 << 3 << 3 << false << 0u << false;
    QTest::newRow("17x5, 16 colours") << 17 << 5 << 16 << false << 0u << false;
    QTest::newRow("1x300, 255 colours") << 1 << 300 << 255 << false << 0u << false;
    QTest::newRow("301x1, 256 colours") << 301 << 1 << 256 << false << 0u << false;
    QTest::newRow("33x100 interlaced, 16 colours") << 33 << 100 << 16 << true << 0u << false;
    // Seven rows give interlace passes of uneven length: row 0, then 4, then 2 and 6, then 1, 3
    // and 5.
    QTest::newRow("1001x7 interlaced, 256 colours") << 1001 << 7 << 256 << true << 0u << false;
    QTest::newRow("640x480, 256 colours") << 640 << 480 << 256 << false << 0u << false;
    QTest::newRow("640x480, clear when full") << 640 << 480 << 256 << false << full << false;
    QTest::newRow("640x480, try both, stored") << 640 << 480 << 256 << false << both << true;
    QTest::newRow("479x641 interlaced, try both") << 479 << 641 << 256 << true << both << true;
    QTest::newRow("1500x1100, 3 colours") << 1500 << 1100 << 3 << false << 0u << false;
    QTest::newRow("257 colours via a local table") << 64 << 48 << 257 << false << 0u << false;
    QTest::newRow("table code size, 5 colours") << 40 << 30 << 5 << false << table << false;
    QTest::newRow("table code size, stored") << 40 << 30 << 5 << true << table << true;
}

// Builds a stream, writes it to memory, reads it back and compares the two. The stream that was
// built doubles as the expected result, so it has to keep its pixels through compression and
// writing and is deleted only after the last comparison.
void TestRoundTrip::readsBackWhatWasWritten()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, colours);
    QFETCH(bool, interlace);
    QFETCH(uint32_t, flags);
    QFETCH(bool, precompress);

    // Three frames: plain; transparent with disposal and a comment; offset, named, and with a
    // local table when the colours do not fit the global one.
    const int globalColours = std::min(colours, 256);
    Gif_Stream* gfs = Gif_NewStream();
    gfs->global = makeColormap(globalColours, 1);
    gfs->background = uint8_t(globalColours - 1);
    // A new stream starts at -1, so a 0 that comes back shows that the count really travelled
    // through the file.
    gfs->loopcount = 0;
    // The third frame sits at left 3, top 2, so these margins make the screen just large enough to
    // hold it.
    gfs->screen_width = uint16_t(width + 3);
    gfs->screen_height = uint16_t(height + 2);
    for (int i = 0; i < 3; ++i) {
        // With 257 colours the global table takes 256 and the last frame gets a local table of 257
        // - 256 + 1 = 2 entries. Its pixels are made for that smaller count, as they index the
        // local table.
        const bool local = i == 2 && colours > 256;
        Gif_Image* gfi = makeNoisyImage(
            width, height, local ? colours - 256 + 1 : globalColours, 40u + unsigned(i));
        gfi->interlace = interlace ? 1 : 0;
        gfi->delay = uint16_t(10 * i + 3);
        Gif_AddImage(gfs, gfi);
    }
    Gif_Image* second = gfs->images[1];
    second->transparent = int16_t(globalColours > 1 ? 1 : 0);
    second->disposal = 2;
    second->comment = Gif_NewComment();
    Gif_AddComment(second->comment, "first comment", -1);
    // A GIF data sub-block holds at most 255 bytes, so 600 bytes need three of them (255, 255,
    // 90). The comment must keep its own copy, since the temporary array dies with this statement.
    Gif_AddComment(second->comment, QByteArray(600, 'c').constData(), 600);
    Gif_Image* third = gfs->images[2];
    third->left = 3;
    third->top = 2;
    third->disposal = 1;
    third->name = Gif_CopyString("third frame");
    if (colours > 256) {
        // Colour 256 of the set: a local table whose entry 1 is new to the stream.
        third->local = makeColormap(colours - 256 + 1, 2);
        third->local->colors[1] = Gif_Color { 0, 1, 2, 3, 0 };
    }
    QVERIFY(addExtension(gfs, 0xF0, nullptr, QByteArray("before the second"), 1));
    // Position 3 is one past the last image index, so this extension follows the third frame. The
    // name has the 11 bytes GIF gives an application label, and 520 bytes of data again span three
    // sub-blocks.
    QVERIFY(addExtension(gfs, 255, "TAVRELTEST1", QByteArray(520, 'x'), 3));
    gfs->end_comment = Gif_NewComment();
    Gif_AddComment(gfs->end_comment, "the end", -1);

    Gif_CompressInfo info = { flags };
    if (precompress)
        for (int i = 0; i < gfs->nimages; ++i)
            Gif_FullCompressImage(gfs, gfs->images[i], &info);
    const QByteArray file = writeStream(gfs, &info);
    QVERIFY(!file.isEmpty());

    // The record merely points into the bytes of file, so file must stay alive and unchanged while
    // it is read.
    Gif_DataRecord record
        = { reinterpret_cast<const uint8_t*>(file.constData()), uint32_t(file.size()) };
    Gif_Stream* back = Gif_ReadRecord(&record);
    QVERIFY(back);
    QCOMPARE(back->errors, 0);
    QCOMPARE(back->screen_width, uint16_t(width + 3));
    QCOMPARE(back->screen_height, uint16_t(height + 2));
    QCOMPARE(back->background, gfs->background);
    QCOMPARE(back->loopcount, int64_t(0));
    compareColormaps(gfs->global, back->global);
    QCOMPARE(back->nimages, 3);
    for (int i = 0; i < 3; ++i) {
        compareImages(gfs->images[i], back->images[i]);
        // A failed check inside compareImages returns from that helper alone. Without this test
        // the loop would go on to the next frame, and the report would not say which image
        // differed.
        if (QTest::currentTestFailed())
            QFAIL(qPrintable(QString("image %1 differs").arg(i)));
    }
    compareComments(gfs->end_comment, back->end_comment);

    const Gif_Extension* a = gfs->extensions;
    const Gif_Extension* b = back->extensions;
    // Both lists are walked in step, so the order of the extensions is checked along with their
    // contents.
    for (; a; a = a->next, b = b->next) {
        QVERIFY(b);
        QCOMPARE(b->kind, a->kind);
        QCOMPARE(QByteArray(b->app_name), QByteArray(a->app_name));
        QCOMPARE(b->position, a->position);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(b->data), int(b->length)),
            QByteArray(reinterpret_cast<const char*>(a->data), int(a->length)));
    }
    // Nothing may be left over: whatever carries the loop count or the image name in the file must
    // not turn up as a raw extension too.
    QVERIFY(!b);
    Gif_DeleteStream(back);
    Gif_DeleteStream(gfs);
}

QTEST_APPLESS_MAIN(TestRoundTrip)
#include "tst_roundtrip.moc"
