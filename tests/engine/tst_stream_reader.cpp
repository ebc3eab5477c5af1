// The GIF reader over hand-built streams: every fault of its failure table from a stream with
// exactly that fault, the block kinds it interprets, borrowing, and the LZW decoder's special
// cases. Streams are assembled from commented pieces; image data is written as explicit codes
// with their bit widths, so each fixture says which codes the decoder sees.

#include "enginetest.h"
#include "gif.h"

#include <QtTest>

#include <cstdio>
#include <initializer_list>
#include <utility>
#include <vector>

using namespace enginetest;

namespace {

// "GIF89a", a logical screen of w x h and, unless `global` is false, a 4-entry global table
// (black, white, red, blue).
QByteArray header(int w, int h, bool global = true)
{
    QByteArray out("GIF89a");
    out += bytes({ w & 255, w >> 8, h & 255, h >> 8 }); // screen width, height (little-endian)
    out += bytes({ global ? 0x81 : 0x00 }); // packed: bit 7 global table, size 2^(1+1)
    out += bytes({ 0, 0 }); // background index, aspect ratio
    if (global)
        out += bytes({ 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0, 255 });
    return out;
}

// Image descriptor at (left, top), w x h, with the given packed byte.
QByteArray descriptor(int left, int top, int w, int h, int packed = 0)
{
    QByteArray out = bytes({ 0x2C }); // image separator
    out += bytes({ left & 255, left >> 8, top & 255, top >> 8 });
    out += bytes({ w & 255, w >> 8, h & 255, h >> 8 });
    out += bytes({ packed }); // bit 7 local table, bit 6 interlace
    return out;
}

// Image data: the code-size byte, then (code, width) pairs packed least significant bit first
// into sub-blocks of at most 255 bytes, then the zero terminator.
QByteArray lzw(int minCodeSize, const std::vector<std::pair<int, int>>& codes)
{
    QByteArray packed;
    uint32_t acc = 0;
    int nbits = 0;
    for (auto [code, width] : codes) {
        acc |= uint32_t(code) << nbits;
        nbits += width;
        while (nbits >= 8) {
            packed.append(char(acc & 255));
            acc >>= 8;
            nbits -= 8;
        }
    }
    if (nbits > 0)
        packed.append(char(acc & 255));
    QByteArray out = bytes({ minCodeSize });
    for (int i = 0; i < packed.size(); i += 255) {
        QByteArray chunk = packed.mid(i, 255);
        out += char(chunk.size());
        out += chunk;
    }
    out += char(0);
    return out;
}

// The four pixels 0 1 2 3 of a 2 x 2 image at code size 2. The width grows from 3 to 4 bits
// once slot 7 is defined, with the fourth code.
QByteArray pixels0123()
{
    return lzw(2,
        { { 4, 3 }, // clear
            { 0, 3 }, // pixel 0 (defines the unused end slot)
            { 1, 3 }, // pixel 1, defines 6 = 0 1
            { 2, 3 }, // pixel 2, defines 7 = 1 2; next slot 8 needs 4 bits
            { 3, 4 }, // pixel 3, defines 8 = 2 3
            { 5, 4 } }); // end
}

const QByteArray trailer = bytes({ 0x3B });

struct Collected {
    QStringList messages; // "error: ..." or "warning: ..." with the image index
};

void collect(int is_error, const char* message, int image_index, void* user)
{
    static_cast<Collected*>(user)->messages.append(
        QString("%1: %2 @%3").arg(is_error ? "error" : "warning", message).arg(image_index));
}

Gif_Stream* readMemory(const QByteArray& data, int flags, Collected* collected = nullptr)
{
    Gif_DataRecord record
        = { reinterpret_cast<const uint8_t*>(data.constData()), uint32_t(data.size()) };
    return Gif_FullReadRecord(&record, flags, collected ? collect : nullptr, collected);
}

Gif_Stream* readFile(const QByteArray& data, int flags, Collected* collected = nullptr)
{
    FILE* file = tmpfile();
    fwrite(data.constData(), 1, size_t(data.size()), file);
    rewind(file);
    Gif_Stream* stream = Gif_FullReadFile(file, flags, collected ? collect : nullptr, collected);
    fclose(file);
    return stream;
}

} // namespace

class TestStreamReader : public QObject {
    Q_OBJECT

private slots:
    void reportsEachFault_data();
    void reportsEachFault();
    void warnsAboutTrailingDataOnlyWhenClean();
    void refusesInputWithoutSignature();
    void readsBareSignatureAsEmptyStream();
    void decodesAlikeFromEverySource_data();
    void decodesAlikeFromEverySource();
    void mapsInterlacedRowsToDisplayOrder();
    void decodesCodeDefinedByItself();
    void keepsShortImageAndZeroFillsTheRest();
    void decodesThroughAFullCodeTable();
    void readsGraphicControlIntoNextImage();
    void keepsCommentsAndDropsControlAfterLastImage();
    void readsLoopCount();
    void keepsUnknownExtensionsInPosition();
    void namesImagesFromPrivateExtension();
    void borrowedBytesAreNeverFreed();
    void uncompressReportsWhatItDid();
};

void TestStreamReader::reportsEachFault_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("expected");

    // No global table: the first block byte is at offset 6 + 7 = 13.
    QTest::newRow("unknown block, reported once")
        << header(2, 2, false) + bytes({ 0x00, 0x00, 0x17 }) + trailer
        << QStringList { "error: unknown block type 0 at file offset 13 @0" };

    QTest::newRow("graphic control of length 3") << header(2, 2)
            + bytes({ 0x21, 0xF9, // graphic control extension
                0x03, 1, 2, 3, // a 3-byte sub-block instead of 4
                0x00 }) // terminator
            + trailer << QStringList { "error: odd graphic extension format @0" };

    QTest::newRow("graphic control with an extra sub-block") << header(2, 2)
            + bytes({ 0x21, 0xF9, 0x04, 0, 0, 0, 0, // a sound 4-byte sub-block
                0x02, 7, 7, // one more sub-block
                0x00 })
            + trailer << QStringList { "error: odd graphic extension format @0" };

    QTest::newRow("loop sub-block of length 5") << header(2, 2) + bytes({ 0x21, 0xFF, 0x0B })
            + "NETSCAPE2.0"
            + bytes({ 0x05, 1, 0, 0, 0, 0, // 5 bytes where 3 belong
                0x00 })
            + trailer << QStringList { "error: bad loop extension @0" };

    QTest::newRow("loop sub-block without terminator") << header(2, 2) + bytes({ 0x21, 0xFF, 0x0B })
            + "NETSCAPE2.0"
            + bytes({ 0x03, 1, 5, 0, // loop count 5
                0x01, 9, // a further sub-block
                0x00 })
            + trailer << QStringList { "error: bad loop extension @0" };

    QTest::newRow("code size 12") << header(2, 2) + descriptor(0, 0, 2, 2)
            + bytes({ 12, // one above the largest
                0x00 }) // no data at all
            + trailer
                                  << QStringList { "error: min_code_size too big @0",
                                         "error: not enough image data for image size @0" };

    QTest::newRow("code beyond the next slot") << header(2, 2) + descriptor(0, 0, 2, 2)
            + lzw(2,
                { { 4, 3 }, // clear
                    { 7, 3 }, // 7, but only slot 5 is next: read as 0
                    { 1, 3 }, { 2, 3 }, { 3, 4 }, { 5, 4 } })
            + trailer << QStringList { "error: unexpected code @0" };

    QTest::newRow("string longer than the image")
        << header(2, 2) + descriptor(0, 0, 1, 1) // a 1 x 1 image
            + lzw(2,
                { { 4, 3 }, { 0, 3 }, // fills it
                    { 1, 3 }, { 2, 3 }, // each one pixel too many
                    { 5, 4 } })
            + trailer
        << QStringList { "error: too much image data @0", "error: too much image data @0" };

    QTest::newRow("data ends early") << header(2, 2) + descriptor(0, 0, 2, 2)
            + lzw(2, { { 4, 3 }, { 0, 3 }, { 1, 3 }, { 5, 3 } }) // 2 of 4 pixels, end
            + trailer << QStringList { "error: not enough image data for image size @0" };

    QTest::newRow("second image is counted") << header(2, 2) + descriptor(0, 0, 2, 2) + pixels0123()
            + descriptor(0, 0, 2, 2) + lzw(2, { { 4, 3 }, { 5, 3 } }) // clear, end: no pixels
            + trailer << QStringList { "error: not enough image data for image size @1" };
}

void TestStreamReader::reportsEachFault()
{
    QFETCH(QByteArray, input);
    QFETCH(QStringList, expected);
    Collected collected;
    Gif_Stream* stream = readMemory(input, GIF_READ_DECODE, &collected);
    QVERIFY(stream);
    QCOMPARE(collected.messages, expected);
    QCOMPARE(stream->errors, expected.size());
    Gif_DeleteStream(stream);
}

void TestStreamReader::warnsAboutTrailingDataOnlyWhenClean()
{
    QByteArray clean = header(2, 2) + descriptor(0, 0, 2, 2) + pixels0123() + trailer;
    Collected collected;
    Gif_Stream* stream = readFile(clean + "junk", GIF_READ_DECODE, &collected);
    QCOMPARE(collected.messages, QStringList { "warning: trailing garbage after GIF ignored @1" });
    QCOMPARE(stream->errors, 0);
    Gif_DeleteStream(stream);

    collected.messages.clear();
    stream = readMemory(clean + "junk", GIF_READ_DECODE | GIF_READ_IGNORE_TRAILING, &collected);
    QVERIFY(collected.messages.isEmpty());
    Gif_DeleteStream(stream);

    // A stream that already has errors gets no warning on top.
    collected.messages.clear();
    QByteArray damaged = header(2, 2) + bytes({ 0x21, 0xF9, 0x03, 1, 2, 3, 0x00 }) + trailer;
    stream = readMemory(damaged + "junk", GIF_READ_DECODE, &collected);
    QCOMPARE(collected.messages, QStringList { "error: odd graphic extension format @0" });
    Gif_DeleteStream(stream);
}

void TestStreamReader::refusesInputWithoutSignature()
{
    QCOMPARE(readMemory(QByteArray(), GIF_READ_DECODE), nullptr);
    QCOMPARE(readMemory("GIX89a", GIF_READ_DECODE), nullptr);
    QCOMPARE(readFile("GI", GIF_READ_DECODE), nullptr);
    QCOMPARE(Gif_FullReadRecord(nullptr, 0, nullptr, nullptr), nullptr);
    // A record that counts bytes it does not have reads as empty, without touching them.
    const Gif_DataRecord noBytes = { nullptr, 16 };
    QCOMPARE(Gif_FullReadRecord(&noBytes, GIF_READ_DECODE, nullptr, nullptr), nullptr);
    QCOMPARE(Gif_FullReadFile(nullptr, 0, nullptr, nullptr), nullptr);
}

void TestStreamReader::readsBareSignatureAsEmptyStream()
{
    Collected collected;
    Gif_Stream* stream = readMemory("GIF", GIF_READ_DECODE, &collected);
    QVERIFY(stream);
    QCOMPARE(stream->screen_width, 0);
    QCOMPARE(stream->screen_height, 0);
    QCOMPARE(stream->nimages, 0);
    QCOMPARE(stream->errors, 0);
    QCOMPARE(stream->global, nullptr);
    QVERIFY(collected.messages.isEmpty());
    Gif_DeleteStream(stream);
}

void TestStreamReader::decodesAlikeFromEverySource_data()
{
    QTest::addColumn<bool>("fromFile");
    QTest::addColumn<int>("flags");
    QTest::newRow("memory, decode") << false << GIF_READ_DECODE;
    QTest::newRow("memory, keep and decode")
        << false << (GIF_READ_DECODE | GIF_READ_KEEP_COMPRESSED);
    QTest::newRow("memory, borrow and decode") << false << (GIF_READ_DECODE | GIF_READ_BORROW);
    QTest::newRow("memory, keep only") << false << GIF_READ_KEEP_COMPRESSED;
    QTest::newRow("file, decode") << true << GIF_READ_DECODE;
    QTest::newRow("file, keep and decode") << true << (GIF_READ_DECODE | GIF_READ_KEEP_COMPRESSED);
    QTest::newRow("file, keep only") << true << GIF_READ_KEEP_COMPRESSED;
}

void TestStreamReader::decodesAlikeFromEverySource()
{
    QFETCH(bool, fromFile);
    QFETCH(int, flags);
    QByteArray data = pixels0123();
    QByteArray input = header(2, 2) + descriptor(0, 0, 2, 2) + data + trailer;
    Collected collected;
    Gif_Stream* stream
        = fromFile ? readFile(input, flags, &collected) : readMemory(input, flags, &collected);
    QVERIFY(stream);
    QVERIFY(collected.messages.isEmpty());
    QCOMPARE(stream->nimages, 1);
    Gif_Image* image = stream->images[0];
    QCOMPARE(stream->global->ncol, 4);
    QCOMPARE(stream->global->colors[1].red, 255);
    QCOMPARE(stream->global->colors[1].haspixel, 0);

    bool keeps = flags & (GIF_READ_KEEP_COMPRESSED | GIF_READ_BORROW);
    if (keeps)
        QCOMPARE(compressedOf(image), data);
    else
        QCOMPARE(image->compressed, nullptr);
    if (!(flags & GIF_READ_DECODE)) {
        QCOMPARE(image->rows, nullptr);
        QCOMPARE(Gif_FullUncompressImage(image, nullptr, nullptr), 1);
    }
    QCOMPARE(pixelsOf(image), bytes({ 0, 1, 2, 3 }));
    Gif_DeleteStream(stream);
}

void TestStreamReader::mapsInterlacedRowsToDisplayOrder()
{
    // A 1 x 10 interlaced image whose i-th stored row holds pixel i: stored rows 0..9 are
    // display rows 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
    QByteArray input = header(1, 10) + descriptor(0, 0, 1, 10, 0x40) // bit 6: interlaced
        + lzw(3,
            { { 8, 4 }, // clear at code size 3
                { 0, 4 }, { 1, 4 }, { 2, 4 }, { 3, 4 }, { 4, 4 }, { 5, 4 },
                { 6, 4 }, // defines slot 15: the width grows to 5
                { 7, 5 }, { 0, 5 }, { 1, 5 }, { 9, 5 } }) // end
        + trailer;
    Gif_Stream* stream = readMemory(input, GIF_READ_DECODE);
    QCOMPARE(stream->errors, 0);
    Gif_Image* image = stream->images[0];
    QCOMPARE(image->interlace, 1);
    QCOMPARE(pixelsOf(image), bytes({ 0, 5, 3, 6, 2, 7, 4, 0, 1, 1 }));
    // The buffer itself stays in file order.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(image->pixel_data), 10),
        bytes({ 0, 1, 2, 3, 4, 5, 6, 7, 0, 1 }));
    Gif_DeleteStream(stream);
}

void TestStreamReader::decodesCodeDefinedByItself()
{
    // 0 then 6 while 6 is the slot being defined: 6 = 0 + its own first pixel = 0 0.
    QByteArray input = header(5, 1) + descriptor(0, 0, 5, 1)
        + lzw(2,
            { { 4, 3 }, { 1, 3 }, // pixel 1
                { 6, 3 }, // defines 6 = 1 1 and outputs it
                { 7, 3 }, // defines 7 = 1 1 1 ... but only 2 pixels are left
                { 5, 4 } })
        + trailer;
    Collected collected;
    Gif_Stream* stream = readMemory(input, GIF_READ_DECODE, &collected);
    QCOMPARE(collected.messages, QStringList { "error: too much image data @0" });
    QCOMPARE(pixelsOf(stream->images[0]), bytes({ 1, 1, 1, 0, 0 }));
    Gif_DeleteStream(stream);

    input = header(6, 1) + descriptor(0, 0, 6, 1)
        + lzw(2, { { 4, 3 }, { 2, 3 }, { 6, 3 }, { 7, 3 }, { 5, 4 } }) + trailer;
    stream = readMemory(input, GIF_READ_DECODE);
    QCOMPARE(stream->errors, 0);
    QCOMPARE(pixelsOf(stream->images[0]), bytes({ 2, 2, 2, 2, 2, 2 }));
    Gif_DeleteStream(stream);
}

void TestStreamReader::keepsShortImageAndZeroFillsTheRest()
{
    // Code size 1 is read as 2; the data stops after one of the 2 x 2 pixels, without an end
    // code (6 bits: the 2 padding bits are too few for another code).
    QByteArray input = header(2, 2) + descriptor(0, 0, 2, 2)
        + lzw(1,
            { { 4, 3 }, // clear at code size 2
                { 3, 3 } }) // pixel 3
        + trailer;
    Collected collected;
    Gif_Stream* stream = readMemory(input, GIF_READ_DECODE, &collected);
    QCOMPARE(collected.messages,
        QStringList({ "error: min_code_size too small @0",
            "error: not enough image data for image size @0" }));
    QCOMPARE(stream->nimages, 1);
    QCOMPARE(pixelsOf(stream->images[0]), bytes({ 3, 0, 0, 0 }));
    Gif_DeleteStream(stream);
}

void TestStreamReader::decodesThroughAFullCodeTable()
{
    // At code size 2 the code after a clear defines the unused end slot 5 and code j defines
    // slot 5 + j, read at the width that slot needs; slot 4095 comes with code 4090. Later
    // codes are read at 12 bits against the full table until a clear.
    std::vector<std::pair<int, int>> codes = { { 4, 3 } }; // clear
    QByteArray expected;
    for (int j = 0; j <= 4090; j++) {
        int width = 3;
        while ((1 << width) <= 5 + j && width < 12)
            width++;
        codes.push_back({ j % 4, width }); // one root pixel each
        expected += char(j % 4);
    }
    codes.push_back({ 4095, 12 }); // pixels of codes 4089 and 4090: 1 2
    codes.push_back({ 6, 12 }); // pixels of codes 0 and 1: 0 1
    codes.push_back({ 4, 12 }); // clear: back to 3 bits
    codes.push_back({ 3, 3 });
    codes.push_back({ 5, 3 }); // end
    expected += bytes({ 1, 2, 0, 1, 3 });

    QByteArray input = header(64, 64) + descriptor(0, 0, 64, 64) + lzw(2, codes) + trailer;
    Collected collected;
    Gif_Stream* stream = readMemory(input, GIF_READ_DECODE, &collected);
    QVERIFY(collected.messages.isEmpty());
    QCOMPARE(pixelsOf(stream->images[0]), expected);
    Gif_DeleteStream(stream);
}

void TestStreamReader::readsGraphicControlIntoNextImage()
{
    QByteArray input = header(2, 2)
        + bytes({ 0x21, 0xF9, 0x04, // graphic control, 4-byte sub-block
            0x09, // packed: disposal 2 (bits 2-4), transparent flag (bit 0)
            0x2C, 0x01, // delay 300
            3, // transparent index 3
            0x00 })
        + descriptor(0, 0, 2, 2) + pixels0123()
        + bytes({ 0x21, 0xF9, 0x04, 0x0C, 5, 0, // disposal 3, delay 5, no transparency flag
            2, // an index that must be ignored
            0x00 })
        + descriptor(0, 0, 2, 2) + pixels0123() + descriptor(0, 0, 2, 2) + pixels0123() + trailer;
    Gif_Stream* stream = readMemory(input, GIF_READ_DECODE);
    QCOMPARE(stream->nimages, 3);
    Gif_Image* first = stream->images[0];
    QCOMPARE(first->disposal, 2);
    QCOMPARE(first->delay, 300);
    QCOMPARE(first->transparent, 3);
    Gif_Image* second = stream->images[1];
    QCOMPARE(second->disposal, 3);
    QCOMPARE(second->delay, 5);
    QCOMPARE(second->transparent, -1);
    Gif_Image* third = stream->images[2]; // no control block of its own
    QCOMPARE(third->disposal, 0);
    QCOMPARE(third->delay, 0);
    QCOMPARE(third->transparent, -1);
    Gif_DeleteStream(stream);
}

void TestStreamReader::keepsCommentsAndDropsControlAfterLastImage()
{
    QByteArray input = header(2, 2) + bytes({ 0x21, 0xFE, 3 }) + "abc" + bytes({ 2 }) + "de"
        + bytes({ 0 }) // one text
        + bytes({ 0x21, 0xFE, 0 }) // an empty comment adds nothing
        + descriptor(0, 0, 2, 2) + pixels0123()
        + bytes({ 0x21, 0xFE, 4, 'e', 0, 'n', 'd', 0 }) // a text with a zero byte inside
        + bytes({ 0x21, 0xF9, 0x04, 0x09, 7, 0, 1, 0x00 }) // control with no image to go to
        + trailer;
    Gif_Stream* stream = readMemory(input, GIF_READ_DECODE);
    QCOMPARE(stream->nimages, 1);
    Gif_Comment* comment = stream->images[0]->comment;
    QVERIFY(comment);
    QCOMPARE(comment->count, 1);
    QCOMPARE(QByteArray(comment->texts[0], comment->lengths[0]), QByteArray("abcde"));
    QVERIFY(stream->end_comment);
    QCOMPARE(stream->end_comment->count, 1);
    QCOMPARE(QByteArray(stream->end_comment->texts[0], stream->end_comment->lengths[0]),
        QByteArray("e\0nd", 4));
    QCOMPARE(stream->images[0]->delay, 0);
    Gif_DeleteStream(stream);
}

void TestStreamReader::readsLoopCount()
{
    QByteArray loop = bytes({ 0x21, 0xFF, 0x0B }) + "NETSCAPE2.0"
        + bytes({ 0x03, 0x01, 0x00, 0x00, // sub-block id 1, loop count 0 (forever)
            0x00 });
    Gif_Stream* stream = readMemory(header(2, 2) + loop + trailer, 0);
    QCOMPARE(stream->loopcount, 0);
    QCOMPARE(stream->extensions, nullptr); // interpreted, not kept raw
    Gif_DeleteStream(stream);

    stream = readMemory(header(2, 2) + trailer, 0);
    QCOMPARE(stream->loopcount, -1);
    Gif_DeleteStream(stream);
}

void TestStreamReader::keepsUnknownExtensionsInPosition()
{
    QByteArray app = bytes({ 0x21, 0xFF, 0x0B }) + "XMP DataXMP" // an 11-byte identifier
        + char(255) + QByteArray(255, 'a') + char(255) + QByteArray(255, 'b') + char(10)
        + QByteArray(10, 'c') + char(0);
    QByteArray plain = bytes({ 0x21, 0x01, 0x02, 'h', 'i', 0x00 }); // plain text label 0x01
    QByteArray empty = bytes({ 0x21, 0x33, 0x00 }); // no data: dropped
    QByteArray input = header(2, 2) + app + descriptor(0, 0, 2, 2) + pixels0123() + plain + empty
        + descriptor(0, 0, 2, 2) + pixels0123() + plain + trailer;
    Gif_Stream* stream = readMemory(input, 0);
    QCOMPARE(stream->errors, 0);

    Gif_Extension* first = stream->extensions;
    QVERIFY(first);
    QCOMPARE(first->kind, 255);
    QCOMPARE(QByteArray(first->app_name), QByteArray("XMP DataXMP"));
    QCOMPARE(first->length, 520u);
    QCOMPARE(QByteArray(reinterpret_cast<char*>(first->data), 520),
        QByteArray(255, 'a') + QByteArray(255, 'b') + QByteArray(10, 'c'));
    QCOMPARE(first->position, 0);
    QCOMPARE(first->stream, stream);

    Gif_Extension* second = first->next;
    QVERIFY(second);
    QCOMPARE(second->kind, 1);
    QCOMPARE(second->app_name, nullptr);
    QCOMPARE(
        QByteArray(reinterpret_cast<char*>(second->data), int(second->length)), QByteArray("hi"));
    QCOMPARE(second->position, 1);
    Gif_Extension* third = second->next;
    QVERIFY(third);
    QCOMPARE(third->position, 2); // after the last image
    QCOMPARE(third->next, nullptr);
    Gif_DeleteStream(stream);
}

void TestStreamReader::namesImagesFromPrivateExtension()
{
    QByteArray input = header(2, 2)
        + bytes({ 0x21, 0xCE, 3, 'o', 'l', 'd', 0 }) // replaced by the next name
        + bytes({ 0x21, 0xCE, 2, 'n', 'e', 1, 'w', 0 }) // "new" over two sub-blocks
        + descriptor(0, 0, 2, 2) + pixels0123() + descriptor(0, 0, 2, 2) + pixels0123() + trailer;
    Gif_Stream* stream = readMemory(input, 0);
    QCOMPARE(QByteArray(stream->images[0]->name), QByteArray("new"));
    QCOMPARE(stream->images[1]->name, nullptr);
    QCOMPARE(Gif_GetNamedImage(stream, "new"), stream->images[0]);
    Gif_DeleteStream(stream);
}

void TestStreamReader::borrowedBytesAreNeverFreed()
{
    QByteArray data = pixels0123();
    QByteArray input = header(2, 2) + descriptor(0, 0, 2, 2) + data + trailer;
    Gif_Stream* stream = readMemory(input, GIF_READ_BORROW);
    Gif_Image* image = stream->images[0];
    const uint8_t* start = reinterpret_cast<const uint8_t*>(input.constData());
    // Points into the input, right after the 10-byte descriptor.
    QCOMPARE(image->compressed, start + header(2, 2).size() + 10);
    QCOMPARE(image->compressed_size, uint32_t(data.size()));
    QVERIFY(!image->free_compressed);

    // A copy shares the borrowed bytes. Freeing them would be an invalid free, which the
    // sanitizer build reports, and would break the input read below.
    Gif_Image* copy = Gif_CopyImage(image);
    QCOMPARE(copy->compressed, image->compressed);
    QVERIFY(!copy->free_compressed);
    Gif_DeleteImage(copy);
    Gif_DeleteStream(stream);
    QCOMPARE(input.mid(header(2, 2).size() + 10, data.size()), data);
}

void TestStreamReader::uncompressReportsWhatItDid()
{
    QByteArray input = header(2, 2) + descriptor(0, 0, 2, 2) + pixels0123() + descriptor(0, 0, 2, 2)
        + lzw(2, { { 4, 3 }, { 0, 3 }, { 5, 3 } }) + trailer; // second image: 1 of 4 pixels
    Gif_Stream* stream = readMemory(input, GIF_READ_KEEP_COMPRESSED);
    QCOMPARE(stream->errors, 0);
    Gif_Image* sound = stream->images[0];
    Gif_Image* short_image = stream->images[1];

    QCOMPARE(Gif_FullUncompressImage(sound, nullptr, nullptr), 1);
    QCOMPARE(Gif_FullUncompressImage(sound, nullptr, nullptr), 2); // already has rows

    Collected collected;
    QCOMPARE(Gif_FullUncompressImage(short_image, collect, &collected), 0);
    QCOMPARE(collected.messages.size(), 1);
    QVERIFY(collected.messages[0].startsWith("error: not enough image data for image size"));
    QCOMPARE(pixelsOf(short_image), bytes({ 0, 0, 0, 0 })); // decoded pixels remain
    QCOMPARE(stream->errors, 0); // counted privately

    Gif_Image* empty = Gif_NewImage();
    QCOMPARE(Gif_FullUncompressImage(empty, nullptr, nullptr), 0); // nothing to decode
    Gif_DeleteImage(empty);
    Gif_DeleteStream(stream);
}

QTEST_APPLESS_MAIN(TestStreamReader)
#include "tst_stream_reader.moc"
