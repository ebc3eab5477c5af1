// Bytes written by the GIF writer: header choice, colour tables, code sizes, graphic control,
// image data and the LZW encoder's table-full policies, and block order in a whole file.

#include "enginetest.h"
#include "gif.h"

#include <QByteArray>
#include <QTest>
#include <QVector>

#include <cstring>
#include <random>

using enginetest::bytes;
using enginetest::compressedOf;
using enginetest::writeStream;

namespace {

// An image whose display row y holds pixels[y * width ...].
Gif_Image* makeImage(int width, int height, const QVector<uint8_t>& pixels, bool interlace = false)
{
    Gif_Image* gfi = enginetest::makeImage(0, 0, width, height,
        QByteArray(reinterpret_cast<const char*>(pixels.constData()), int(pixels.size())));
    gfi->interlace = interlace ? 1 : 0;
    return gfi;
}

Gif_Image* makeFilledImage(int width, int height, uint8_t value)
{
    return makeImage(width, height, QVector<uint8_t>(width * height, value));
}

// A stream with a global table of `ncol` colours holding one image.
Gif_Stream* makeStream(Gif_Image* gfi, int ncol = 2)
{
    Gif_Colormap* global = ncol > 0 ? enginetest::makeColormap(ncol) : nullptr;
    return enginetest::makeStream(0, 0, global, { gfi });
}

QVector<uint8_t> noise(int count, int values, unsigned seed)
{
    std::mt19937 rng(seed);
    QVector<uint8_t> pixels(count);
    for (uint8_t& p : pixels)
        p = uint8_t(rng() % unsigned(values));
    return pixels;
}

QByteArray compressRows(
    const QVector<uint8_t>& pixels, int width, int height, int m, uint32_t flags)
{
    QVector<const uint8_t*> rows(height);
    for (int y = 0; y < height; ++y)
        rows[y] = pixels.constData() + y * width;
    uint8_t* data = nullptr;
    uint32_t size = 0;
    if (!Gif_CompressRows(rows.constData(), width, height, m, flags, &data, &size))
        return QByteArray();
    QByteArray out(reinterpret_cast<const char*>(data), int(size));
    free(data);
    return out;
}

// The LZW codes of image data (code size byte, sub-blocks, terminator), read with the code
// widths a decoder uses.
QVector<int> lzwCodes(const QByteArray& data)
{
    const int m = uint8_t(data[0]);
    QByteArray joined;
    for (int i = 1; i < data.size() && data[i] != 0; i += 1 + uint8_t(data[i]))
        joined.append(data.mid(i + 1, uint8_t(data[i])));
    const int clear = 1 << m, end = clear + 1;
    int w = m + 1, next = end;
    QVector<int> codes;
    for (qint64 bit = 0; bit + w <= qint64(joined.size()) * 8;) {
        int code = 0;
        for (int k = 0; k < w; ++k, ++bit)
            code |= ((uint8_t(joined[int(bit >> 3)]) >> (bit & 7)) & 1) << k;
        codes.append(code);
        if (code == clear) {
            w = m + 1;
            next = end;
        } else if (code == end) {
            break;
        } else if (next != clear && ++next == (1 << w)) {
            if (w < 12)
                ++w;
            else
                next = clear;
        }
    }
    return codes;
}

int countOf(const QVector<int>& codes, int code)
{
    return int(std::count(codes.begin(), codes.end(), code));
}

// The pixel positions at which clear codes stand, from the string lengths a decoder builds.
QVector<qint64> clearPositions(const QByteArray& data)
{
    const QVector<int> codes = lzwCodes(data);
    const int clear = 1 << uint8_t(data[0]);
    QVector<int> length(4096, 1);
    QVector<qint64> positions;
    qint64 pixels = 0;
    int next = clear + 2, previous = -1;
    for (int code : codes) {
        if (code == clear) {
            positions.append(pixels);
            next = clear + 2;
            previous = -1;
            continue;
        }
        if (code == clear + 1)
            break;
        const int n = code < next || previous < 0 ? length[code] : length[previous] + 1;
        if (previous >= 0 && next < 4096)
            length[next++] = length[previous] + 1;
        pixels += n;
        previous = code;
    }
    return positions;
}

// Code size 2 pixels that fill the table with long strings: noise over 1 and 3 takes most codes,
// then a solid run of 0 whose strings grow by one pixel per code (runs of 1, 2, ... 300 zeros in
// a row) takes the rest. The table fills inside that run, holding strings of up to about 144
// zeros; 2 never occurs, so no string in it starts with 2.
QVector<uint8_t> longStringFill()
{
    std::mt19937 rng(3);
    QVector<uint8_t> pixels;
    for (int i = 0; i < 36500; ++i)
        pixels.append(rng() % 2 ? 1 : 3);
    for (int k = 1; k <= 300; ++k)
        pixels.append(QVector<uint8_t>(k, 0));
    return pixels;
}

QVector<qint64> clearsOfRow(const QVector<uint8_t>& pixels, uint32_t flags)
{
    return clearPositions(compressRows(pixels, int(pixels.size()), 1, 2, flags));
}

} // namespace

class TestGifWrite : public QObject {
    Q_OBJECT

private slots:
    void choosesHeaderVersion_data();
    void choosesHeaderVersion();
    void sizesColourTables_data();
    void sizesColourTables();
    void choosesMinimumCodeSize_data();
    void choosesMinimumCodeSize();
    void writesGraphicControl_data();
    void writesGraphicControl();
    void encodesOnePixel();
    void encodesEmptyImageAsClearThenEnd_data();
    void encodesEmptyImageAsClearThenEnd();
    void clearsWhenTableIsFull();
    void keepsTableWhenLastPixelFillsIt();
    void rewindsToWhereStringsGotShort();
    void fullTableClearsWhenPixelsLeftOutlastIt_data();
    void fullTableClearsWhenPixelsLeftOutlastIt();
    void longStringMovesRewindPoint_data();
    void longStringMovesRewindPoint();
    void triesBothAndKeepsSmaller_data();
    void triesBothAndKeepsSmaller();
    void keepSmallerLeavesSmallerDataAlone();
    void encodesInterlacedImageInFileRowOrder();
    void reusesStoredImageData();
    void writesImageWithoutDataAsZeros();
    void growsScreenToCoverImages();
    void writesWholeFileInBlockOrder();
};

void TestGifWrite::choosesHeaderVersion_data()
{
    QTest::addColumn<QString>("feature");
    QTest::addColumn<QByteArray>("version");
    QTest::newRow("plain still") << "" << QByteArray("GIF87a");
    QTest::newRow("raw extension only") << "extension" << QByteArray("GIF87a");
    QTest::newRow("loop count 0") << "loop" << QByteArray("GIF89a");
    QTest::newRow("delay") << "delay" << QByteArray("GIF89a");
    QTest::newRow("transparent 0") << "transparent" << QByteArray("GIF89a");
    QTest::newRow("disposal") << "disposal" << QByteArray("GIF89a");
    QTest::newRow("image name") << "name" << QByteArray("GIF89a");
    QTest::newRow("image comment") << "comment" << QByteArray("GIF89a");
    QTest::newRow("end comment") << "end comment" << QByteArray("GIF89a");
}

void TestGifWrite::choosesHeaderVersion()
{
    QFETCH(QString, feature);
    QFETCH(QByteArray, version);
    Gif_Image* gfi = makeFilledImage(2, 2, 1);
    Gif_Stream* gfs = makeStream(gfi);
    if (feature == "extension") {
        Gif_Extension* gfex = Gif_NewExtension(0xF0, nullptr);
        QVERIFY(Gif_AddExtension(gfs, gfex, 0));
    } else if (feature == "loop") {
        gfs->loopcount = 0;
    } else if (feature == "delay") {
        gfi->delay = 1;
    } else if (feature == "transparent") {
        gfi->transparent = 0;
    } else if (feature == "disposal") {
        gfi->disposal = 1;
    } else if (feature == "name") {
        gfi->name = Gif_CopyString("n");
    } else if (feature == "comment") {
        gfi->comment = Gif_NewComment();
    } else if (feature == "end comment") {
        gfs->end_comment = Gif_NewComment();
        Gif_AddComment(gfs->end_comment, "x", 1);
    }
    const QByteArray file = writeStream(gfs);
    QCOMPARE(file.left(6), version);

    const QByteArray loop = bytes({ 0x21, 0xFF, 0x0B }) + "NETSCAPE2.0" + bytes({ 3, 1, 0, 0, 0 });
    QCOMPARE(file.contains(loop), feature == "loop");
    Gif_DeleteStream(gfs);
}

void TestGifWrite::sizesColourTables_data()
{
    QTest::addColumn<int>("ncol");
    QTest::addColumn<int>("transparent");
    QTest::addColumn<uint32_t>("flags");
    QTest::addColumn<int>("entries");
    QTest::addColumn<int>("packed");
    QTest::newRow("no table") << 0 << -1 << 0u << 0 << 0x70;
    QTest::newRow("1 colour") << 1 << -1 << 0u << 2 << 0xF0;
    QTest::newRow("3 colours") << 3 << -1 << 0u << 4 << 0xF1;
    QTest::newRow("5 colours") << 5 << -1 << 0u << 8 << 0xF2;
    QTest::newRow("256 colours") << 256 << -1 << 0u << 256 << 0xF7;
    QTest::newRow("300 colours") << 300 << -1 << 0u << 256 << 0xF7;
    QTest::newRow("transparent beyond table, plain") << 3 << 6 << 0u << 4 << 0xF1;
    QTest::newRow("transparent beyond table, table code size")
        << 3 << 6 << uint32_t(GIF_WRITE_TABLE_CODE_SIZE) << 8 << 0xF2;
}

void TestGifWrite::sizesColourTables()
{
    QFETCH(int, ncol);
    QFETCH(int, transparent);
    QFETCH(uint32_t, flags);
    QFETCH(int, entries);
    QFETCH(int, packed);
    Gif_Image* gfi = makeFilledImage(1, 1, 0);
    gfi->transparent = int16_t(transparent);
    Gif_Stream* gfs = Gif_NewStream();
    if (ncol > 0) {
        gfs->global = Gif_NewFullColormap(ncol, ncol);
        for (int i = 0; i < ncol; ++i)
            gfs->global->colors[i]
                = Gif_Color { 0, uint8_t(i + 1), uint8_t(i + 2), uint8_t(i + 3), 0 };
    }
    Gif_AddImage(gfs, gfi);
    Gif_CompressInfo info;
    Gif_InitCompressInfo(&info);
    info.flags = flags;
    const QByteArray file = writeStream(gfs, &info);

    QCOMPARE(int(uint8_t(file[10])), packed);
    const int used = std::min(ncol, entries);
    for (int i = 0; i < used; ++i)
        QCOMPARE(file.mid(13 + 3 * i, 3), bytes({ i + 1, i + 2, i + 3 }));
    for (int i = used; i < entries; ++i)
        QCOMPARE(file.mid(13 + 3 * i, 3), bytes({ 0, 0, 0 }));
    const int next = 13 + 3 * entries; // first block after the table
    QVERIFY(file[next] == char(0x2C) || file[next] == char(0x21));
    Gif_DeleteStream(gfs);
}

void TestGifWrite::choosesMinimumCodeSize_data()
{
    QTest::addColumn<int>("largest");
    QTest::addColumn<int>("localColours");
    QTest::addColumn<int>("globalColours");
    QTest::addColumn<uint32_t>("flags");
    QTest::addColumn<int>("codeSize");
    QTest::newRow("largest 0") << 0 << 0 << 256 << 0u << 2;
    QTest::newRow("largest 1") << 1 << 0 << 256 << 0u << 2;
    QTest::newRow("largest 3") << 3 << 0 << 256 << 0u << 2;
    QTest::newRow("largest 4") << 4 << 0 << 256 << 0u << 3;
    QTest::newRow("largest 127") << 127 << 0 << 256 << 0u << 7;
    QTest::newRow("largest 200") << 200 << 0 << 256 << 0u << 8;
    QTest::newRow("table code size, global 256")
        << 1 << 0 << 256 << uint32_t(GIF_WRITE_TABLE_CODE_SIZE) << 8;
    QTest::newRow("table code size, local 16")
        << 1 << 16 << 256 << uint32_t(GIF_WRITE_TABLE_CODE_SIZE) << 4;
    QTest::newRow("table code size, no table")
        << 1 << 0 << 0 << uint32_t(GIF_WRITE_TABLE_CODE_SIZE) << 2;
    QTest::newRow("table code size, pixels beyond table")
        << 9 << 4 << 0 << uint32_t(GIF_WRITE_TABLE_CODE_SIZE) << 4;
}

void TestGifWrite::choosesMinimumCodeSize()
{
    QFETCH(int, largest);
    QFETCH(int, localColours);
    QFETCH(int, globalColours);
    QFETCH(uint32_t, flags);
    QFETCH(int, codeSize);
    QVector<uint8_t> pixels(40, 0);
    pixels[37] = uint8_t(largest);
    pixels[3] = uint8_t(largest / 2);
    Gif_Image* gfi = makeImage(8, 5, pixels);
    if (localColours) {
        gfi->local = enginetest::makeColormap(localColours);
        gfi->local->refcount = 1;
    }
    Gif_Stream* gfs = makeStream(gfi, globalColours);
    Gif_CompressInfo info;
    info.flags = flags;

    Gif_FullCompressImage(gfs, gfi, &info);
    QVERIFY(gfi->compressed);
    QCOMPARE(int(gfi->compressed[0]), codeSize);
    // The same size reaches the file, and the data decodes to the pixels.
    Gif_ReleaseCompressedImage(gfi);
    const QByteArray file = writeStream(gfs, &info);
    Gif_DataRecord record
        = { reinterpret_cast<const uint8_t*>(file.constData()), uint32_t(file.size()) };
    Gif_Stream* back = Gif_ReadRecord(&record);
    QVERIFY(back && back->nimages == 1);
    QCOMPARE(back->errors, 0);
    QCOMPARE(int(back->images[0]->rows[4][5]), largest);
    Gif_DeleteStream(back);
    Gif_DeleteStream(gfs);
}

void TestGifWrite::writesGraphicControl_data()
{
    QTest::addColumn<int>("transparent");
    QTest::addColumn<int>("disposal");
    QTest::addColumn<int>("delay");
    QTest::addColumn<QByteArray>("block");
    QTest::newRow("transparent 5, disposal 2, delay 10")
        << 5 << 2 << 10 << bytes({ 0x21, 0xF9, 0x04, 0x09, 0x0A, 0x00, 0x05, 0x00 });
    QTest::newRow("delay 300 only")
        << -1 << 0 << 300 << bytes({ 0x21, 0xF9, 0x04, 0x00, 0x2C, 0x01, 0xFF, 0x00 });
    QTest::newRow("disposal 3, transparent 0")
        << 0 << 3 << 0 << bytes({ 0x21, 0xF9, 0x04, 0x0D, 0x00, 0x00, 0x00, 0x00 });
    QTest::newRow("disposal 7 masked")
        << -1 << 7 << 0 << bytes({ 0x21, 0xF9, 0x04, 0x1C, 0x00, 0x00, 0xFF, 0x00 });
    QTest::newRow("none") << -1 << 0 << 0 << QByteArray();
}

void TestGifWrite::writesGraphicControl()
{
    QFETCH(int, transparent);
    QFETCH(int, disposal);
    QFETCH(int, delay);
    QFETCH(QByteArray, block);
    Gif_Image* gfi = makeFilledImage(1, 1, 0);
    gfi->transparent = int16_t(transparent);
    gfi->disposal = uint8_t(disposal);
    gfi->delay = uint16_t(delay);
    Gif_Stream* gfs = makeStream(gfi);
    const QByteArray file = writeStream(gfs);
    const int descriptor = 13 + 6; // header, screen, 2-entry table
    QCOMPARE(file.mid(19, block.size()), block);
    QCOMPARE(file[descriptor + block.size()], char(0x2C));
    Gif_DeleteStream(gfs);
}

void TestGifWrite::encodesOnePixel()
{
    const QByteArray expected = bytes({ 0x02, 0x02, 0x44, 0x01, 0x00 }); // clear 4, 0, end 5
    QCOMPARE(compressRows(QVector<uint8_t>(1, 0), 1, 1, 2, 0), expected);

    Gif_Image* gfi = makeFilledImage(1, 1, 0);
    Gif_Stream* gfs = makeStream(gfi);
    QCOMPARE(Gif_CompressImage(gfs, gfi), 1);
    QCOMPARE(compressedOf(gfi), expected);
    Gif_DeleteStream(gfs);
}

void TestGifWrite::encodesEmptyImageAsClearThenEnd_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::newRow("width 0") << 0 << 7;
    QTest::newRow("height 0") << 9 << 0;
    QTest::newRow("both 0") << 0 << 0;
}

void TestGifWrite::encodesEmptyImageAsClearThenEnd()
{
    QFETCH(int, width);
    QFETCH(int, height);
    const QByteArray expected = bytes({ 0x02, 0x01, 0x2C, 0x00 }); // clear 4, end 5
    QVector<uint8_t> row(16, 0);
    QVector<const uint8_t*> rows(std::max(height, 1), row.constData());
    uint8_t* data = nullptr;
    uint32_t size = 0;
    QCOMPARE(Gif_CompressRows(rows.constData(), width, height, 2, 0, &data, &size), 1);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(data), int(size)), expected);
    free(data);

    Gif_Image* gfi = makeFilledImage(width, height, 0);
    Gif_Stream* gfs = makeStream(gfi);
    Gif_CompressImage(gfs, gfi);
    QCOMPARE(compressedOf(gfi), expected);
    Gif_DeleteStream(gfs);
}

void TestGifWrite::clearsWhenTableIsFull()
{
    // Noise keeps strings short, so the table fills after a few thousand pixels.
    const QVector<uint8_t> pixels = noise(100 * 100, 256, 7);
    const QVector<int> codes
        = lzwCodes(compressRows(pixels, 100, 100, 8, GIF_WRITE_CLEAR_WHEN_FULL));
    QCOMPARE(codes.first(), 256);
    // Codes 258 to 4093 are defined by the 3836 codes after the first clear; the string end that
    // would define 4094 brings the next free code to 4095 and emits the clear instead.
    QCOMPARE(codes.indexOf(256, 1), 1 + 3836);
    QCOMPARE(codes.last(), 257);
    QVERIFY(countOf(codes, 256) >= 2);
}

void TestGifWrite::keepsTableWhenLastPixelFillsIt()
{
    // Find the shortest run of noise whose last pixel ends the string that fills the table.
    const QVector<uint8_t> pixels = noise(20000, 256, 11);
    auto clearsWhenFull = [&](int n) {
        return countOf(lzwCodes(compressRows(pixels, n, 1, 8, GIF_WRITE_CLEAR_WHEN_FULL)), 256) > 1;
    };
    int lo = 1, hi = 20000;
    QVERIFY(clearsWhenFull(hi));
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (clearsWhenFull(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    const int n = lo;
    // With no pixel left after that string, the heuristic has nothing to gain from a clear...
    QCOMPARE(countOf(lzwCodes(compressRows(pixels, n, 1, 8, 0)), 256), 1);
    // ...while one pixel more is worth a fresh table for noise.
    QCOMPARE(countOf(lzwCodes(compressRows(pixels, n + 1, 1, 8, 0)), 256), 2);
}

void TestGifWrite::rewindsToWhereStringsGotShort()
{
    // Stripes fill the table with strings of about 8 pixels near the end of the image, so the
    // encoder keeps the full table; noise from pixel 32000 on then makes the strings short.
    const int width = 400, height = 100, noiseStart = 32000;
    std::mt19937 rng(5);
    QVector<uint8_t> pixels(width * height);
    for (int i = 0; i < pixels.size(); ++i)
        pixels[i]
            = uint8_t(i < noiseStart ? ((i % width) / 6 + (i / width % 9) * 5) % 64 : rng() % 64);
    const QByteArray data = compressRows(pixels, width, height, 6, 0);

    // The clear is decided inside the noise but placed where the first short string after the
    // table filled began, inside the stripes: the codes in between are encoded again.
    const QVector<qint64> clears = clearPositions(data);
    QVERIFY(clears.size() >= 2);
    QCOMPARE(clears[0], qint64(0));
    QVERIFY2(clears[1] > 3836 && clears[1] < noiseStart, qPrintable(QString::number(clears[1])));
    QCOMPARE(clearPositions(compressRows(pixels, width, height, 6, GIF_WRITE_CLEAR_WHEN_FULL))[1]
            < clears[1],
        true);

    // The rewound stream still decodes to the pixels.
    Gif_Image* gfi = makeImage(width, height, pixels);
    Gif_Stream* gfs = makeStream(gfi, 64);
    const QByteArray file = writeStream(gfs);
    Gif_DataRecord record
        = { reinterpret_cast<const uint8_t*>(file.constData()), uint32_t(file.size()) };
    Gif_Stream* back = Gif_ReadRecord(&record);
    QVERIFY(back && back->nimages == 1);
    QCOMPARE(back->errors, 0);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(back->images[0]->pixel_data), width * height),
        QByteArray(reinterpret_cast<const char*>(pixels.constData()), width * height));
    QVERIFY(file.contains(data));
    Gif_DeleteStream(back);
    Gif_DeleteStream(gfs);
}

void TestGifWrite::fullTableClearsWhenPixelsLeftOutlastIt_data()
{
    // When the table fills, strings are long (about 144 pixels), so only the pixels left decide:
    // a fresh table pays off once they would need more codes than a table lasts at the current
    // rate. For this fill that point lies at 354140 more zeros after the run.
    QTest::addColumn<int>("tail");
    QTest::addColumn<bool>("clears");
    QTest::newRow("353140 pixels left keep the table") << 353140 << false;
    QTest::newRow("355140 pixels left clear it") << 355140 << true;
}

void TestGifWrite::fullTableClearsWhenPixelsLeftOutlastIt()
{
    QFETCH(int, tail);
    QFETCH(bool, clears);
    QVector<uint8_t> pixels = longStringFill();
    pixels.append(QVector<uint8_t>(tail, 0));
    // Where the table fills: a clear-when-full encoding clears exactly there.
    const QVector<qint64> full = clearsOfRow(pixels, GIF_WRITE_CLEAR_WHEN_FULL);
    QVERIFY(full.size() >= 2);
    const QVector<qint64> got = clearsOfRow(pixels, 0);
    if (clears)
        QCOMPARE(got, (QVector<qint64> { 0, full[1] }));
    else
        QCOMPARE(got, QVector<qint64> { 0 });
}

void TestGifWrite::longStringMovesRewindPoint_data()
{
    // After the full table, a 2 (a string of one pixel: no string in the table goes on from it)
    // marks where to rewind to, then a string of `length` zeros, another 2, and noise that
    // makes strings short, so the encoder clears and rewinds. A string of 51 pixels or more in
    // between shows strings were long again: the mark moves to the next short string, the
    // second 2. One pixel shorter, and the clear stays at or before the first 2.
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("atSecond");
    QTest::newRow("50 zeros keep the mark") << 50 << false;
    QTest::newRow("51 zeros move it") << 51 << true;
}

void TestGifWrite::longStringMovesRewindPoint()
{
    QFETCH(int, length);
    QFETCH(bool, atSecond);
    QVector<uint8_t> pixels = longStringFill();
    const qint64 first = pixels.size();
    pixels.append(2);
    pixels.append(QVector<uint8_t>(length, 0));
    const qint64 second = pixels.size();
    pixels.append(2);
    std::mt19937 rng(4);
    for (int i = 0; i < 3000; ++i)
        pixels.append(rng() % 2 ? 1 : 3);
    const QVector<qint64> clears = clearsOfRow(pixels, 0);
    QCOMPARE(clears.size(), 2);
    QVERIFY2(clearsOfRow(pixels, GIF_WRITE_CLEAR_WHEN_FULL)[1] < first, "the table filled late");
    if (atSecond)
        QCOMPARE(clears[1], second);
    else
        QVERIFY2(
            clears[1] <= first && clears[1] > first - 300, qPrintable(QString::number(clears[1])));
}

void TestGifWrite::triesBothAndKeepsSmaller_data()
{
    QTest::addColumn<QVector<uint8_t>>("pixels");
    QTest::addColumn<int>("codeSize");
    QTest::addColumn<bool>("clearWhenFullWins");
    const int count = 300 * 200;

    // Noise over 4 values, then over 4 others: the heuristic clears at a better point.
    std::mt19937 rng(1);
    QVector<uint8_t> halves(count);
    for (int i = 0; i < count; ++i)
        halves[i] = uint8_t((i < count / 2 ? 0 : 4) + rng() % 4);
    QTest::newRow("two noise halves") << halves << 3 << false;

    // Segments of noise, ramps and runs of random lengths: here plain clearing does better.
    rng.seed(99);
    QVector<uint8_t> segments(count);
    for (int i = 0; i < count;) {
        const int length = int(500 + rng() % 8000), kind = int(rng() % 4);
        const int values = int(2 + rng() % 60), period = int(1 + rng() % 40);
        for (int k = 0; k < length && i < count; ++k, ++i) {
            switch (kind) {
            case 0:
                segments[i] = uint8_t(rng() % unsigned(values));
                break;
            case 1:
                segments[i] = uint8_t((k / period) % values);
                break;
            case 2:
                segments[i]
                    = uint8_t(rng() % 5 == 0 ? rng() % unsigned(values) : unsigned(k % period));
                break;
            default:
                segments[i] = uint8_t(k % values);
                break;
            }
        }
    }
    QTest::newRow("segments") << segments << 6 << true;
}

void TestGifWrite::triesBothAndKeepsSmaller()
{
    QFETCH(QVector<uint8_t>, pixels);
    QFETCH(int, codeSize);
    QFETCH(bool, clearWhenFullWins);
    const QByteArray heuristic = compressRows(pixels, 300, 200, codeSize, 0);
    const QByteArray full = compressRows(pixels, 300, 200, codeSize, GIF_WRITE_CLEAR_WHEN_FULL);
    QVERIFY(countOf(lzwCodes(heuristic), 1 << codeSize) > 1); // the heuristic did clear
    QCOMPARE(full.size() < heuristic.size(), clearWhenFullWins);
    const QByteArray smaller = clearWhenFullWins ? full : heuristic;
    QCOMPARE(compressRows(pixels, 300, 200, codeSize, GIF_WRITE_TRY_BOTH), smaller);

    Gif_Image* gfi = makeImage(300, 200, pixels);
    Gif_Stream* gfs = makeStream(gfi, 256);
    Gif_CompressInfo info = { GIF_WRITE_TRY_BOTH };
    Gif_FullCompressImage(gfs, gfi, &info);
    QCOMPARE(compressedOf(gfi), smaller);
    Gif_DeleteStream(gfs);
}

void TestGifWrite::keepSmallerLeavesSmallerDataAlone()
{
    // A flat image compresses to a few bytes; replace its pixels by noise and recompress.
    Gif_Image* gfi = makeFilledImage(64, 64, 3);
    Gif_Stream* gfs = makeStream(gfi, 256);
    Gif_CompressImage(gfs, gfi);
    const uint8_t* flat = gfi->compressed;
    const QByteArray flatBytes(reinterpret_cast<const char*>(flat), int(gfi->compressed_size));
    const QVector<uint8_t> pixels = noise(64 * 64, 256, 9);
    for (int y = 0; y < 64; ++y)
        memcpy(gfi->rows[y], pixels.constData() + 64 * y, 64);

    Gif_CompressInfo info = { GIF_WRITE_KEEP_SMALLER };
    QCOMPARE(Gif_FullCompressImage(gfs, gfi, &info), 0);
    QCOMPARE(gfi->compressed, flat);
    QCOMPARE(compressedOf(gfi), flatBytes);

    // Without the flag the noise encoding replaces it; with it, a smaller one does too.
    QCOMPARE(Gif_CompressImage(gfs, gfi), 1);
    const QByteArray noisy = compressRows(pixels, 64, 64, 8, 0);
    QCOMPARE(compressedOf(gfi), noisy);
    for (int y = 0; y < 64; ++y)
        memset(gfi->rows[y], 3, 64);
    QCOMPARE(Gif_FullCompressImage(gfs, gfi, &info), 1);
    QCOMPARE(compressedOf(gfi), flatBytes);
    Gif_DeleteStream(gfs);
}

void TestGifWrite::encodesInterlacedImageInFileRowOrder()
{
    const int width = 5, height = 19;
    QVector<uint8_t> pixels(width * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels[y * width + x] = uint8_t(y * 3 + x % 2); // every display row differs
    Gif_Image* gfi = makeImage(width, height, pixels, true);
    Gif_Stream* gfs = makeStream(gfi, 256);
    Gif_CompressImage(gfs, gfi);

    // File order: rows 0, 8, 16, then 4, 12, then 2, 6, 10, 14, 18, then the odd rows.
    QVector<uint8_t> fileOrder;
    for (int start : { 0, 4, 2, 1 }) {
        const int step = start == 0 ? 8 : start == 4 ? 8 : start == 2 ? 4 : 2;
        for (int y = start; y < height; y += step)
            fileOrder += pixels.mid(y * width, width);
    }
    const QByteArray expected = compressRows(fileOrder, width, height, 6, 0);
    QCOMPARE(compressedOf(gfi), expected);
    Gif_DeleteStream(gfs);
}

void TestGifWrite::reusesStoredImageData()
{
    // Stored data with code size 3 for pixels that need only 2: written as stored by default,
    // re-encoded with the table's code size (8) under TABLE_CODE_SIZE.
    const QByteArray stored = compressRows(QVector<uint8_t>(4, 1), 2, 2, 3, 0);
    Gif_Image* gfi = makeFilledImage(2, 2, 1);
    Gif_Stream* gfs = makeStream(gfi, 256);
    gfi->compressed = static_cast<uint8_t*>(malloc(size_t(stored.size())));
    memcpy(gfi->compressed, stored.constData(), size_t(stored.size()));
    gfi->compressed_size = uint32_t(stored.size());
    gfi->free_compressed = free;

    const QByteArray plain = writeStream(gfs);
    const int data = 13 + 3 * 256 + 10;
    QCOMPARE(plain.mid(data, stored.size()), stored);

    Gif_CompressInfo info = { GIF_WRITE_TABLE_CODE_SIZE };
    const QByteArray tabled = writeStream(gfs, &info);
    const QByteArray reencoded = compressRows(QVector<uint8_t>(4, 1), 2, 2, 8, 0);
    QCOMPARE(tabled.mid(data, reencoded.size()), reencoded);
    QCOMPARE(tabled.mid(data + reencoded.size()), bytes({ 0x3B }));

    // An image with only compressed data and a mismatching code size is decoded for the write
    // and left without rows afterwards.
    Gif_ReleaseUncompressedImage(gfi);
    QCOMPARE(writeStream(gfs, &info), tabled);
    QVERIFY(!gfi->rows);
    Gif_DeleteStream(gfs);
}

void TestGifWrite::writesImageWithoutDataAsZeros()
{
    // An image that lost both forms of its data still yields a readable file of its size.
    Gif_Image* gfi = makeFilledImage(7, 3, 1);
    Gif_ReleaseUncompressedImage(gfi);
    Gif_Stream* gfs = makeStream(gfi);
    const QByteArray file = writeStream(gfs);
    QVERIFY(!gfi->rows && !gfi->compressed);
    Gif_DataRecord record
        = { reinterpret_cast<const uint8_t*>(file.constData()), uint32_t(file.size()) };
    Gif_Stream* back = Gif_ReadRecord(&record);
    QVERIFY(back && back->nimages == 1);
    QCOMPARE(back->errors, 0);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(back->images[0]->pixel_data), 21),
        QByteArray(21, '\0'));
    Gif_DeleteStream(back);
    Gif_DeleteStream(gfs);
}

void TestGifWrite::growsScreenToCoverImages()
{
    Gif_Image* gfi = makeFilledImage(3, 2, 0);
    gfi->left = 10;
    gfi->top = 300;
    Gif_Stream* gfs = makeStream(gfi);
    gfs->screen_width = 50;
    gfs->screen_height = 50;
    const QByteArray file = writeStream(gfs);
    QCOMPARE(file.mid(6, 4), bytes({ 50, 0, 0x2E, 0x01 })); // width kept, height 302
    Gif_DeleteStream(gfs);
}

void TestGifWrite::writesWholeFileInBlockOrder()
{
    Gif_Stream* gfs = Gif_NewStream();
    gfs->global = Gif_NewFullColormap(2, 2);
    gfs->global->colors[0] = Gif_Color { 0, 10, 20, 30, 0 };
    gfs->global->colors[1] = Gif_Color { 0, 40, 50, 60, 0 };
    gfs->background = 1;
    gfs->loopcount = 3;

    Gif_Image* first = makeFilledImage(1, 1, 0);
    first->delay = 7;
    first->comment = Gif_NewComment();
    Gif_AddComment(first->comment, "hi", 2);
    first->name = Gif_CopyString("a");
    Gif_AddImage(gfs, first);

    Gif_Image* second = makeFilledImage(1, 1, 1);
    second->left = 1;
    second->transparent = 2;
    second->interlace = 1;
    second->local = Gif_NewFullColormap(3, 3);
    for (int i = 0; i < 3; ++i)
        second->local->colors[i]
            = Gif_Color { 0, uint8_t(0xA0 + i), uint8_t(0xB0 + i), uint8_t(0xC0 + i), 0 };
    Gif_AddImage(gfs, second);

    QVERIFY(enginetest::addExtension(gfs, 0x99, nullptr, "z", 2));
    QVERIFY(enginetest::addExtension(gfs, 0xF0, nullptr, "xy", 0));
    QVERIFY(enginetest::addExtension(gfs, 255, "ABCDEFGH1.0", "\x01\x02", 1));
    QVERIFY(enginetest::addExtension(gfs, -1, nullptr, "never", 1));
    gfs->end_comment = Gif_NewComment();
    Gif_AddComment(gfs->end_comment, "end", 3);

    const QByteArray expected = QByteArray("GIF89a")
        + bytes({ 2, 0, 1, 0, 0xF0, 1, 0 }) // screen grown to 2 x 1, 2-entry table
        + bytes({ 10, 20, 30, 40, 50, 60 }) // the table
        + bytes({ 0x21, 0xFF, 0x0B }) + "NETSCAPE2.0" + bytes({ 3, 1, 3, 0, 0 }) // loop count 3
        + bytes({ 0x21, 0xF0, 2, 'x', 'y', 0 }) // extension at position 0
        + bytes({ 0x21, 0xFE, 2, 'h', 'i', 0 }) // the image's comment
        + bytes({ 0x21, 0xCE, 1, 'a', 0 }) // its name
        + bytes({ 0x21, 0xF9, 4, 0, 7, 0, 0xFF, 0 }) // delay 7
        + bytes({ 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0 }) // descriptor
        + bytes({ 2, 2, 0x44, 1, 0 }) // pixel 0
        + bytes({ 0x21, 0xFF, 0x0B }) + "ABCDEFGH1.0" + bytes({ 2, 1, 2, 0 }) // position 1
        + bytes({ 0x21, 0xF9, 4, 1, 0, 0, 2, 0 }) // transparent 2
        + bytes({ 0x2C, 1, 0, 0, 0, 1, 0, 1, 0, 0xC1 }) // local 4-entry table, interlaced
        + bytes({ 0xA0, 0xB0, 0xC0, 0xA1, 0xB1, 0xC1, 0xA2, 0xB2, 0xC2, 0, 0, 0 })
        + bytes({ 2, 2, 0x4C, 1, 0 }) // pixel 1
        + bytes({ 0x21, 0x99, 1, 'z', 0 }) // extension after the last image
        + bytes({ 0x21, 0xFE, 3, 'e', 'n', 'd', 0 }) // end comment
        + bytes({ 0x3B });
    QCOMPARE(writeStream(gfs), expected);
    Gif_DeleteStream(gfs);
}

QTEST_APPLESS_MAIN(TestGifWrite)
#include "tst_gifwrite.moc"
