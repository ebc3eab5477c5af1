// Transparency through the recording encoder: pictures with transparent pixels (an opened sticker,
// an inserted PNG, captions over them) come out transparent where they were and opaque in their
// own colours elsewhere, read back by two decoders that share no code with ours (Pillow, run by
// the system's Python, and Qt's GIF reader); opaque recordings keep the files they always gave.
#include <QCryptographicHash>
#include <QFile>
#include <QImageReader>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "app/opengif.h"
#include "captions/cxcaption.h"
#include "engine/gif.h"
#include "recording/cxparallel.h"
#include "recording/cxrecordingencoder.h"
#include "tests/support/frames.h"
#include "tests/support/gifwalk.h"

namespace {

const QString kPython = QStringLiteral("/usr/bin/python3");

// Prints every frame of the GIF argv[1] as Pillow composes it, one line each: width, height, the
// RGBA bytes in hex, and the palette indexes in hex while the frame is still indexed (else "-").
const char* const kPillowDecode = R"(
import sys
from PIL import Image
im = Image.open(sys.argv[1])
for i in range(im.n_frames):
    im.seek(i)
    rgba = im.convert("RGBA")
    idx = im.tobytes().hex() if im.mode == "P" else "-"
    print(rgba.width, rgba.height, rgba.tobytes().hex(), idx)
)";

// Writes argv[1], a GIF of two 8x6 frames, as a sticker tool would: frame 1 opaque red with a
// transparent top-left 4x2 block, frame 2 green with its left half transparent. Full-size frames,
// disposal 2, palette index 0 transparent.
const char* const kPillowSticker = R"(
import sys
from PIL import Image
frames = []
for colour, box in (((255, 0, 0), (0, 0, 4, 2)), ((0, 255, 0), (0, 0, 4, 6))):
    im = Image.new("P", (8, 6), 1)
    im.putpalette([0, 0, 0] + list(colour) + [0, 0, 0] * 254)
    im.paste(0, box)
    frames.append(im)
frames[0].save(sys.argv[1], save_all=True, append_images=frames[1:], loop=0, duration=80,
               transparency=0, disposal=2, optimize=False)
)";

// Why Pillow cannot run here, or empty when it can.
QString PillowMissing()
{
    static const QString strWhy = [] {
        if (!QFile::exists(kPython))
            return QStringLiteral("no %1").arg(kPython);
        QProcess process;
        process.start(kPython, { QStringLiteral("-c"), QStringLiteral("import PIL") });
        if (!process.waitForFinished(30000) || process.exitCode() != 0)
            return QStringLiteral("%1 has no PIL (python3-pil)").arg(kPython);
        return QString();
    }();
    return strWhy;
}

// Runs a Python script with the arguments; its standard output, or empty (and the reason in
// *pError) when it fails.
QByteArray RunPython(const char* pScript, const QStringList& lstArgs, QString* pError)
{
    QProcess process;
    process.start(
        kPython, QStringList { QStringLiteral("-c"), QString::fromUtf8(pScript) } + lstArgs);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        *pError = QStringLiteral("%1 failed: %2")
                      .arg(kPython, QString::fromLocal8Bit(process.readAllStandardError()));
        return QByteArray();
    }
    return process.readAllStandardOutput();
}

// One decoded frame: its pixels (Format_ARGB32) and, when the decoder gives them, its indexes.
struct Decoded {
    QImage img;
    QByteArray indexes;
};

QList<Decoded> DecodeWithPillow(const QString& strPath, QString* pError)
{
    QList<Decoded> lst;
    for (const QByteArray& line : RunPython(kPillowDecode, { strPath }, pError).split('\n')) {
        const QList<QByteArray> lstFields = line.split(' ');
        if (lstFields.size() != 4)
            continue;
        const int w = lstFields[0].toInt();
        const int h = lstFields[1].toInt();
        const QByteArray rgba = QByteArray::fromHex(lstFields[2]);
        if (rgba.size() != 4 * w * h)
            continue;
        QImage img(
            reinterpret_cast<const uchar*>(rgba.constData()), w, h, 4 * w, QImage::Format_RGBA8888);
        lst.append(Decoded { img.convertToFormat(QImage::Format_ARGB32),
            lstFields[3] == "-" ? QByteArray() : QByteArray::fromHex(lstFields[3]) });
    }
    return lst;
}

QList<Decoded> DecodeWithQt(const QString& strPath)
{
    QImageReader reader(strPath);
    QList<Decoded> lst;
    for (QImage img = reader.read(); !img.isNull(); img = reader.read())
        lst.append(Decoded { img.convertToFormat(QImage::Format_ARGB32), QByteArray() });
    return lst;
}

// The decoders a test runs, as the rows of its table.
enum { kPillow, kQt };

// Every frame of the file as the decoder composes it; false, with the reason, when it fails.
bool Decode(int nDecoder, const QString& strPath, QList<Decoded>& lst, QString* pError)
{
    lst = nDecoder == kPillow ? DecodeWithPillow(strPath, pError) : DecodeWithQt(strPath);
    return pError->isEmpty();
}

// One row for each decoder named pName and the decoder; fnMore adds the row's other columns.
void AddDecoderRows(const char* pName, const std::function<void(QTestData&)>& fnMore = {})
{
    for (int nDecoder : { kPillow, kQt }) {
        QTestData& row = QTest::addRow("%s, %s", pName, nDecoder == kPillow ? "Pillow" : "Qt")
            << nDecoder;
        if (fnMore)
            fnMore(row);
    }
}

QByteArray Bytes(std::initializer_list<int> list)
{
    QByteArray bytes;
    for (int b : list)
        bytes.append(static_cast<char>(b));
    return bytes;
}

int Distance(QRgb a, QRgb b)
{
    return std::max({ std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
        std::abs(qBlue(a) - qBlue(b)) });
}

// A still of a recording: a gradient of a few thousand colours and a block of random ones that
// moves with the frame; frame 2 is of another size.
QImage Opaque(int nFrame)
{
    const bool bOther = nFrame == 2;
    QImage img(bOther ? 45 : 64, bOther ? 31 : 48, QImage::Format_RGB32);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            img.setPixel(x, y, qRgb((x * 4 + y + nFrame * 9) % 256, y * 5, (x * y) % 256));
    QRandomGenerator rng(static_cast<quint32>(nFrame + 1));
    for (int y = 6; y < 22; ++y)
        for (int x = 4 + nFrame * 5; x < 20 + nFrame * 5; ++x)
            img.setPixel(x, y, qRgb(rng.bounded(256), rng.bounded(256), rng.bounded(256)));
    return img;
}

// A picture of 4 colours in 2x2 blocks (so halving keeps every block whole), with the blocks
// where fnTransparent(block x, block y) holds fully transparent. The hidden colour of a
// transparent pixel is magenta, which must never show.
QImage Sticker(int w, int h, const std::function<bool(int, int)>& fnTransparent)
{
    QImage img(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int bx = x / 2, by = y / 2;
            img.setPixel(x, y,
                fnTransparent(bx, by)
                    ? qRgba(255, 0, 255, 0)
                    : qRgb((bx % 2) * 200 + 20, (by % 2) * 180 + 40, ((bx + by) % 2) * 150 + 60));
        }
    return img;
}

// The sticker halved: each 2x2 block is one pixel.
QImage Halved(const QImage& img)
{
    QImage half(img.width() / 2, img.height() / 2, QImage::Format_ARGB32);
    for (int y = 0; y < half.height(); ++y)
        for (int x = 0; x < half.width(); ++x)
            half.setPixel(x, y, img.pixel(2 * x, 2 * y));
    return half;
}

QByteArray FileBytes(const QString& strPath)
{
    QFile file(strPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray FileHash(const QString& strPath)
{
    return QCryptographicHash::hash(FileBytes(strPath), QCryptographicHash::Sha256).toHex();
}

struct FrameList {
    QList<CxFrame*> lst;
    ~FrameList() { qDeleteAll(lst); }
};

} // namespace

class TestGifTransparency : public QObject {
    Q_OBJECT
private slots:
    void cleanup();
    void keepsOpaqueFilesByteForByte_data();
    void keepsOpaqueFilesByteForByte();
    void marksTransparencyOnTheFramesThatHaveIt();
    void keepsTheEntryForTransparencyFoundOnlyAtTheEnd_data();
    void keepsTheEntryForTransparencyFoundOnlyAtTheEnd();
    void decodesTransparentWhereThePictureWas_data();
    void decodesTransparentWhereThePictureWas();
    void scalesAlphaWithoutBleedingHiddenColours_data();
    void scalesAlphaWithoutBleedingHiddenColours();
    void drawsCaptionsOpaqueOverTransparency_data();
    void drawsCaptionsOpaqueOverTransparency();
    void keepsTheTransparencyOfAnOpenedGif_data();
    void keepsTheTransparencyOfAnOpenedGif();

private:
    QTemporaryDir dir;
};

void TestGifTransparency::cleanup()
{
    qDeleteAll(glstCaptions);
    glstCaptions.clear();
}

void TestGifTransparency::keepsOpaqueFilesByteForByte_data()
{
    // The hashes are of the files the encoder wrote for these inputs before it knew of
    // transparency: a recording has no alpha, and its file must not change by a byte. Each ratio
    // takes another way through the scaling (copy, halving, general resampling).
    QTest::addColumn<float>("ratio");
    QTest::addColumn<int>("input"); // 0: recorded frames, 1: pictures, 2: pictures with alpha 255
    QTest::addColumn<QByteArray>("hash");
    QTest::newRow("frames at 100 %")
        << 100.0f << 0
        << QByteArray("fddfe876908967c42f72612681bc81ee76d4945551da794ca1a96a811a1b93d4");
    QTest::newRow("frames at 50 %")
        << 50.0f << 0
        << QByteArray("4c42ca594933a16f30946e3f17d93844c11f7f27093459da9c7868c1be4701d7");
    QTest::newRow("frames at 75 %")
        << 75.0f << 0
        << QByteArray("03fcd3768df383311b5d45b7110d719d693d3c5b23069336ae3607f85b6706c9");
    QTest::newRow("pictures at 60 %")
        << 60.0f << 1
        << QByteArray("7e2f7736d4a3886ea3f75de609b6fab661e3a7068edd620fe0499499f433178d");
    // An alpha channel with nothing transparent in it is no reason for another file.
    QTest::newRow("opaque pictures with an alpha channel at 60 %")
        << 60.0f << 2
        << QByteArray("7e2f7736d4a3886ea3f75de609b6fab661e3a7068edd620fe0499499f433178d");
}

void TestGifTransparency::keepsOpaqueFilesByteForByte()
{
    QFETCH(float, ratio);
    QFETCH(int, input);
    QFETCH(QByteArray, hash);
    const QString strPath = dir.filePath(QStringLiteral("opaque.gif"));
    if (input == 0) {
        FrameList frames;
        for (int i = 0; i < 3; ++i)
            frames.lst << NewFrame(Opaque(i), 4 + i);
        QVERIFY(CxRecordingEncoder::Encode(
            frames.lst, ratio, strPath, CxRecordingEncoder::ReplaceFile, {}));
    } else {
        QVERIFY(CxRecordingEncoder::EncodePictures(3,
            [input](int i, QImage& img) {
                img = Opaque(i);
                if (input == 2)
                    img.convertTo(QImage::Format_ARGB32);
                return true;
            },
            6, ratio, strPath, CxRecordingEncoder::ReplaceFile, {}));
    }
    QCOMPARE(FileHash(strPath), hash);
    const GifFile gif = ReadGif(strPath);
    QCOMPARE(gif.lstFrames.size(), 3);
    for (const GifFrame& frame : gif.lstFrames)
        QCOMPARE(static_cast<uchar>(frame.gce[3]), uchar(0x08)); // disposal 2, no transparency
}

void TestGifTransparency::marksTransparencyOnTheFramesThatHaveIt()
{
    if (!PillowMissing().isEmpty())
        QSKIP(qPrintable(PillowMissing()));
    // More opaque colours than the palette holds, so every real entry is wanted. Frame 1 has a
    // transparent patch (hidden colour magenta), frame 2 none, frame 3 is only half transparent
    // somewhere, which is opaque in a GIF.
    const auto pictures = [](QRgb rgbHidden) {
        QList<QImage> lst;
        for (int i = 0; i < 3; ++i) {
            QImage img = Opaque(0).convertToFormat(QImage::Format_ARGB32);
            if (i == 0)
                for (int y = 10; y < 30; ++y)
                    for (int x = 30; x < 60; ++x)
                        img.setPixel(x, y, rgbHidden);
            if (i == 2)
                img.setPixel(5, 5, qRgba(10, 20, 30, 200));
            lst << img;
        }
        return lst;
    };
    const auto encode = [](const QList<QImage>& lst, const QString& strPath) {
        return CxRecordingEncoder::EncodePictures(3,
            [&](int i, QImage& img) {
                img = lst[i];
                return true;
            },
            9, 100, strPath, CxRecordingEncoder::ReplaceFile, {});
    };
    const QList<QImage> lstPictures = pictures(qRgba(255, 0, 255, 0));
    const QString strPath = dir.filePath(QStringLiteral("marks.gif"));
    QVERIFY(encode(lstPictures, strPath));
    const GifFile gif = ReadGif(strPath);
    QCOMPARE(gif.lstFrames.size(), 3);
    // Disposal 2 on every frame; the transparent flag and index 255 only on the first.
    QCOMPARE(gif.lstFrames[0].gce, Bytes({ 0x21, 0xF9, 4, 0x09, 9, 0, 0xFF, 0 }));
    QCOMPARE(gif.lstFrames[1].gce, Bytes({ 0x21, 0xF9, 4, 0x08, 9, 0, 0xFF, 0 }));
    QCOMPARE(gif.lstFrames[2].gce, Bytes({ 0x21, 0xF9, 4, 0x08, 9, 0, 0xFF, 0 }));
    QCOMPARE(gif.lstFrames[1].localTable, gif.globalTable);
    QCOMPARE(gif.lstFrames[2].localTable, gif.globalTable);
    // The transparent entry repeats the first, so no nearest-colour search can pick it.
    QCOMPARE(gif.globalTable.mid(3 * 255, 3), gif.globalTable.mid(0, 3));
    // The hidden colour of transparent pixels counts for nothing, neither in the palette nor in
    // the error diffused to their neighbours: another gives the same file.
    const QString strOther = dir.filePath(QStringLiteral("marks-other.gif"));
    QVERIFY(encode(pictures(qRgba(0, 255, 255, 0)), strOther));
    QCOMPARE(ReadGif(strOther).globalTable, gif.globalTable);
    QVERIFY(FileBytes(strOther) == FileBytes(strPath));
    // Index 255 on exactly the transparent pixels.
    QString strError;
    const QList<Decoded> lst = DecodeWithPillow(strPath, &strError);
    QVERIFY2(strError.isEmpty(), qPrintable(strError));
    QCOMPARE(lst.size(), 3);
    const QByteArray indexes = lst[0].indexes;
    QCOMPARE(indexes.size(), 64 * 48);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            const bool bTransparent = qAlpha(lstPictures[0].pixel(x, y)) == 0;
            QCOMPARE(static_cast<uchar>(indexes[y * 64 + x]) == 255, bTransparent);
        }
}

void TestGifTransparency::keepsTheEntryForTransparencyFoundOnlyAtTheEnd_data()
{
    QTest::addColumn<bool>("pictures"); // EncodePictures, else recorded frames through Encode
    QTest::newRow("recorded frames") << false;
    QTest::newRow("pictures") << true;
}

void TestGifTransparency::keepsTheEntryForTransparencyFoundOnlyAtTheEnd()
{
    QFETCH(bool, pictures);
    // More frames than cores, of more opaque colours than the palette holds, and only the last
    // has transparent pixels: whether the palette must keep an entry free is known only once
    // every frame has been seen, and no frame may have been mapped before that.
    const int n = 2 * CxThreadCount() + 3;
    const auto picture = [n](int i) {
        // All of the screen's size (Opaque(2) is smaller), as Pillow composes them on it.
        static const int arrStills[] = { 0, 1, 3, 4, 5 };
        QImage img = Opaque(arrStills[i % 5]);
        if (i == n - 1) {
            img.convertTo(QImage::Format_ARGB32);
            for (int y = 30; y < 40; ++y)
                for (int x = 10; x < 50; ++x)
                    img.setPixel(x, y, qRgba(0, 0, 0, 0));
        }
        return img;
    };
    const QString strPath = dir.filePath(QStringLiteral("late.gif"));
    if (pictures) {
        QVERIFY(CxRecordingEncoder::EncodePictures(n,
            [&](int i, QImage& img) {
                img = picture(i);
                return true;
            },
            7, 100, strPath, CxRecordingEncoder::ReplaceFile, {}));
    } else {
        FrameList frames;
        for (int i = 0; i < n; ++i)
            frames.lst << NewFrame(picture(i), 7);
        QVERIFY(CxRecordingEncoder::Encode(
            frames.lst, 100, strPath, CxRecordingEncoder::ReplaceFile, {}));
    }
    const GifFile gif = ReadGif(strPath);
    QCOMPARE(gif.lstFrames.size(), n);
    for (int i = 0; i < n - 1; ++i)
        QCOMPARE(gif.lstFrames[i].gce, Bytes({ 0x21, 0xF9, 4, 0x08, 7, 0, 0xFF, 0 }));
    QCOMPARE(gif.lstFrames[n - 1].gce, Bytes({ 0x21, 0xF9, 4, 0x09, 7, 0, 0xFF, 0 }));
    QCOMPARE(gif.globalTable.mid(3 * 255, 3), gif.globalTable.mid(0, 3));
    // Index 255 exactly where the last picture is transparent, and nowhere in the others: the
    // frames' own indexes, as the engine's reader decodes them (Pillow and Qt show a frame composed
    // over the ones before it).
    FILE* pFile = std::fopen(QFile::encodeName(strPath).constData(), "rb");
    QVERIFY(pFile);
    Gif_Stream* pStream = Gif_FullReadFile(pFile, GIF_READ_DECODE, nullptr, nullptr);
    std::fclose(pFile);
    QVERIFY(pStream);
    const auto release = qScopeGuard([&] { Gif_DeleteStream(pStream); });
    QCOMPARE(pStream->nimages, n);
    for (int i = 0; i < n; ++i) {
        const QImage img = picture(i);
        const Gif_Image* pImage = pStream->images[i];
        QCOMPARE(QSize(pImage->width, pImage->height), img.size());
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                QCOMPARE(pImage->rows[y][x] == 255, qAlpha(img.pixel(x, y)) == 0);
    }
}

void TestGifTransparency::decodesTransparentWhereThePictureWas_data()
{
    QTest::addColumn<int>("decoder");
    QTest::addColumn<float>("ratio");
    AddDecoderRows("full size", [](QTestData& row) { row << 100.0f; });
    AddDecoderRows("halved", [](QTestData& row) { row << 50.0f; });
}

void TestGifTransparency::decodesTransparentWhereThePictureWas()
{
    QFETCH(int, decoder);
    QFETCH(float, ratio);
    // Frame 1 is opaque but for its left column and bottom row of blocks; frame 2 is transparent in
    // its left half, which frame 1 showed opaque there: it must show empty, not frame 1 through it.
    const QImage first = Sticker(24, 16, [](int bx, int by) { return bx == 0 || by == 7; });
    const QImage second = Sticker(24, 16, [](int bx, int) { return bx < 6; });
    FrameList frames;
    frames.lst << NewFrame(first) << NewFrame(second);
    const QString strPath = dir.filePath(QStringLiteral("sticker.gif"));
    QVERIFY(CxRecordingEncoder::Encode(
        frames.lst, ratio, strPath, CxRecordingEncoder::ReplaceFile, {}));
    if (decoder == kPillow && !PillowMissing().isEmpty())
        QSKIP(qPrintable(PillowMissing()));
    QList<Decoded> lst;
    QString strDecodeError;
    QVERIFY2(Decode(decoder, strPath, lst, &strDecodeError), qPrintable(strDecodeError));
    QCOMPARE(lst.size(), 2);
    const QList<QImage> lstWant { ratio == 100.0f ? first : Halved(first),
        ratio == 100.0f ? second : Halved(second) };
    for (int i = 0; i < 2; ++i) {
        const QImage& want = lstWant[i];
        const QImage& got = lst[i].img;
        QCOMPARE(got.size(), want.size());
        for (int y = 0; y < want.height(); ++y)
            for (int x = 0; x < want.width(); ++x) {
                const QRgb w = want.pixel(x, y), g = got.pixel(x, y);
                const QString strAt = QStringLiteral("frame %1 at %2,%3").arg(i + 1).arg(x).arg(y);
                if (qAlpha(w) == 0) {
                    QVERIFY2(qAlpha(g) == 0, qPrintable(strAt));
                } else {
                    // Four colours: the palette holds them exactly.
                    QVERIFY2(qAlpha(g) == 255, qPrintable(strAt));
                    QVERIFY2(Distance(g, w) == 0, qPrintable(strAt));
                }
            }
    }
}

void TestGifTransparency::scalesAlphaWithoutBleedingHiddenColours_data()
{
    QTest::addColumn<int>("decoder");
    QTest::addColumn<float>("ratio");
    AddDecoderRows("halved", [](QTestData& row) { row << 50.0f; });
    AddDecoderRows("shrunk to 70 %", [](QTestData& row) { row << 70.0f; });
    AddDecoderRows("enlarged to 150 %", [](QTestData& row) { row << 150.0f; });
}

void TestGifTransparency::scalesAlphaWithoutBleedingHiddenColours()
{
    QFETCH(int, decoder);
    QFETCH(float, ratio);
    // Each 2x2 block of the picture holds one or three opaque blue pixels, in turn, the rest
    // transparent red. Halved, a block of one turns transparent (alpha 64) and one of three
    // opaque (191), pure blue.
    QImage img(32, 32, QImage::Format_ARGB32);
    img.fill(qRgba(255, 0, 0, 0));
    for (int by = 0; by < 16; ++by)
        for (int bx = 0; bx < 16; ++bx) {
            const int nOpaque = bx % 2 == 0 ? 1 : 3;
            for (int k = 0; k < nOpaque; ++k)
                img.setPixel(2 * bx + k % 2, 2 * by + k / 2, qRgb(0, 0, 255));
        }
    const QString strPath = dir.filePath(QStringLiteral("scaled.gif"));
    QVERIFY(CxRecordingEncoder::EncodePictures(1,
        [&](int, QImage& out) {
            out = img;
            return true;
        },
        5, ratio, strPath, CxRecordingEncoder::ReplaceFile, {}));
    if (decoder == kPillow && !PillowMissing().isEmpty())
        QSKIP(qPrintable(PillowMissing()));
    QList<Decoded> lst;
    QString strDecodeError;
    QVERIFY2(Decode(decoder, strPath, lst, &strDecodeError), qPrintable(strDecodeError));
    QCOMPARE(lst.size(), 1);
    const QImage& got = lst[0].img;
    QCOMPARE(got.size(), CxRecordingEncoder::ScaledSize(img.size(), ratio));
    int nOpaque = 0, nTransparent = 0;
    for (int y = 0; y < got.height(); ++y)
        for (int x = 0; x < got.width(); ++x) {
            const QRgb g = got.pixel(x, y);
            QVERIFY2(qAlpha(g) == 0 || qAlpha(g) == 255, "a GIF pixel is opaque or not");
            if (qAlpha(g) == 0) {
                ++nTransparent;
                continue;
            }
            ++nOpaque;
            QVERIFY2(g == qRgb(0, 0, 255),
                qPrintable(QStringLiteral("%1,%2 is %3").arg(x).arg(y).arg(g, 8, 16)));
        }
    QVERIFY(nOpaque > 0);
    QVERIFY(nTransparent > 0);
    if (ratio == 50.0f)
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                QCOMPARE(qAlpha(got.pixel(x, y)), x % 2 == 0 ? 0 : 255);
}

void TestGifTransparency::drawsCaptionsOpaqueOverTransparency_data()
{
    QTest::addColumn<int>("decoder");
    AddDecoderRows("caption");
}

void TestGifTransparency::drawsCaptionsOpaqueOverTransparency()
{
    QFETCH(int, decoder);
    // A wholly transparent frame with the default caption (yellow, black outline) on it.
    QImage clear(260, 90, QImage::Format_ARGB32);
    clear.fill(Qt::transparent);
    FrameList frames;
    frames.lst << NewFrame(clear) << NewFrame(clear);
    glstCaptions.append(new CxCaption(1));
    // What the caption paints on the first frame, as the encoder draws it.
    const std::unique_ptr<CxFrame> painted(
        CxRecordingEncoder::CreateFrameWithCaption(frames.lst[0], 1));
    const QImage want = painted->Image().convertToFormat(QImage::Format_ARGB32);
    const QString strPath = dir.filePath(QStringLiteral("caption.gif"));
    QVERIFY(
        CxRecordingEncoder::Encode(frames.lst, 100, strPath, CxRecordingEncoder::ReplaceFile, {}));
    if (decoder == kPillow && !PillowMissing().isEmpty())
        QSKIP(qPrintable(PillowMissing()));
    QList<Decoded> lst;
    QString strDecodeError;
    QVERIFY2(Decode(decoder, strPath, lst, &strDecodeError), qPrintable(strDecodeError));
    QCOMPARE(lst.size(), 2);
    const QImage& got = lst[0].img;
    QCOMPARE(got.size(), want.size());
    int nYellow = 0, nBlack = 0;
    for (int y = 0; y < want.height(); ++y)
        for (int x = 0; x < want.width(); ++x) {
            const QRgb w = want.pixel(x, y), g = got.pixel(x, y);
            const QString strAt = QStringLiteral("%1,%2").arg(x).arg(y);
            // Covered at least half: opaque, in the caption's colour there (within what error
            // diffusion moves it); else transparent.
            QVERIFY2(qAlpha(g) == (qAlpha(w) >= 128 ? 255 : 0), qPrintable(strAt));
            if (qAlpha(w) < 128)
                continue;
            QVERIFY2(Distance(g, w) <= 48, qPrintable(strAt));
            if (qAlpha(w) == 255 && Distance(w, qRgb(255, 255, 0)) == 0)
                ++nYellow;
            if (qAlpha(w) == 255 && Distance(w, qRgb(0, 0, 0)) == 0)
                ++nBlack;
        }
    // The fill and the outline both reached the file.
    QVERIFY(nYellow > 200);
    QVERIFY(nBlack > 200);
    // The caption covers frame 1 only: frame 2 stays empty.
    for (int y = 0; y < got.height(); ++y)
        for (int x = 0; x < got.width(); ++x)
            QVERIFY2(qAlpha(lst[1].img.pixel(x, y)) == 0,
                qPrintable(QStringLiteral("frame 2 at %1,%2").arg(x).arg(y)));
}

void TestGifTransparency::keepsTheTransparencyOfAnOpenedGif_data()
{
    QTest::addColumn<int>("decoder");
    AddDecoderRows("sticker");
}

void TestGifTransparency::keepsTheTransparencyOfAnOpenedGif()
{
    QFETCH(int, decoder);
    if (!PillowMissing().isEmpty())
        QSKIP(qPrintable(PillowMissing()));
    // A sticker written by another program, opened as the capture window opens it, then encoded.
    const QString strSticker = dir.filePath(QStringLiteral("pillow-sticker.gif"));
    QString strError;
    RunPython(kPillowSticker, { strSticker }, &strError);
    QVERIFY2(strError.isEmpty(), qPrintable(strError));
    FrameList frames;
    QCOMPARE(ReadGifFrames(strSticker, nullptr, &frames.lst), GifReadResult::Complete);
    QCOMPARE(frames.lst.size(), 2);
    const QString strPath = dir.filePath(QStringLiteral("reencoded.gif"));
    QVERIFY(
        CxRecordingEncoder::Encode(frames.lst, 100, strPath, CxRecordingEncoder::ReplaceFile, {}));
    if (decoder == kPillow && !PillowMissing().isEmpty())
        QSKIP(qPrintable(PillowMissing()));
    QList<Decoded> lst;
    QString strDecodeError;
    QVERIFY2(Decode(decoder, strPath, lst, &strDecodeError), qPrintable(strDecodeError));
    QCOMPARE(lst.size(), 2);
    const QList<QRgb> lstColour { qRgb(255, 0, 0), qRgb(0, 255, 0) };
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(lst[i].img.size(), QSize(8, 6));
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 8; ++x) {
                const bool bTransparent = x < 4 && (i == 1 || y < 2);
                const QRgb g = lst[i].img.pixel(x, y);
                const QString strAt = QStringLiteral("frame %1 at %2,%3").arg(i + 1).arg(x).arg(y);
                QVERIFY2(qAlpha(g) == (bTransparent ? 0 : 255), qPrintable(strAt));
                if (!bTransparent)
                    QVERIFY2(g == lstColour[i], qPrintable(strAt));
            }
    }
}

QTEST_MAIN(TestGifTransparency)
#include "tst_giftransparency.moc"
