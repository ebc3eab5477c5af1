// The multi-frame GIF writer on its own: what it refuses without writing a byte, and the fields
// that follow its options (local tables, per-frame disposal, transparency).
#include <QTest>

#include <cstdio>
#include <vector>

#include "recording/cximage.h"
#include "recording/cximagegif.h"

namespace {

// An 8-bit w x h image whose palette entry i is grey i, all pixels index nIndex.
CxImage Indexed(int w, int h, int nIndex)
{
    CxImage image(w, h, 24);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < 3 * w; ++x)
            image.GetBits(y)[x] = static_cast<uint8_t>(nIndex);
    std::vector<CxRgbQuad> vecPalette(256);
    for (int i = 0; i < 256; ++i)
        vecPalette[static_cast<size_t>(i)].rgbRed = vecPalette[static_cast<size_t>(i)].rgbGreen
            = vecPalette[static_cast<size_t>(i)].rgbBlue = static_cast<uint8_t>(i);
    image.DecreaseBpp(8, false, vecPalette.data(), 0);
    return image;
}

// Encodes into a temporary file and returns what was written; bResult gets Encode's answer.
QByteArray EncodeToBytes(CxImageGIF& writer, std::vector<CxImage*> vecImages, int nImages,
    bool bLocalColorMap, bool bLocalDispMeth, bool& bResult)
{
    FILE* pFile = std::tmpfile();
    if (!pFile)
        return QByteArray("no temporary file");
    bResult = writer.Encode(pFile, vecImages.data(), nImages, bLocalColorMap, bLocalDispMeth);
    QByteArray bytes(static_cast<int>(std::ftell(pFile)), '\0');
    std::rewind(pFile);
    if (!bytes.isEmpty()
        && std::fread(bytes.data(), 1, static_cast<size_t>(bytes.size()), pFile) == 0)
        bytes = "unreadable";
    std::fclose(pFile);
    return bytes;
}

} // namespace

class TestCxImageGif : public QObject {
    Q_OBJECT
private slots:
    void refusesWithoutWriting_data();
    void refusesWithoutWriting();
    void followsItsOptions();
};

void TestCxImageGif::refusesWithoutWriting_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("no images") << 0;
    QTest::newRow("a missing image") << 1;
    QTest::newRow("an empty image") << 2;
    QTest::newRow("a 24-bit image") << 3;
}

void TestCxImageGif::refusesWithoutWriting()
{
    QFETCH(int, kind);
    CxImage good = Indexed(2, 2, 5);
    CxImage empty;
    CxImage colour(2, 2, 24);
    std::vector<CxImage*> vecImages { &good, nullptr };
    int nImages = 2;
    if (kind == 0)
        nImages = 0;
    else if (kind == 2)
        vecImages[1] = &empty;
    else if (kind == 3)
        vecImages[1] = &colour;
    CxImageGIF writer;
    bool bResult = true;
    const QByteArray bytes = EncodeToBytes(writer, vecImages, nImages, true, false, bResult);
    QVERIFY(!bResult);
    QCOMPARE(bytes, QByteArray());
}

void TestCxImageGif::followsItsOptions()
{
    CxImage first = Indexed(2, 1, 3);
    CxImage second = Indexed(1, 2, 4);
    first.SetDisposalMethod(1);
    second.SetDisposalMethod(3);
    second.SetTransIndex(4);
    CxImageGIF writer;
    writer.SetLoops(-1); // no loop extension
    writer.SetDisposalMethod(2);
    bool bResult = false;
    const QByteArray bytes = EncodeToBytes(writer, { &first, &second }, 2, false, true, bResult);
    QVERIFY(bResult);
    QVERIFY(!bytes.contains("NETSCAPE2.0"));
    // After header, screen and global table: the first frame's control extension with its own
    // disposal 1, no transparency.
    const int nFirst = 13 + 768;
    QCOMPARE(bytes.mid(nFirst, 8),
        QByteArray::fromHex("21f90404"
                            "0000"
                            "ff00"));
    const qsizetype nSecond = bytes.indexOf(QByteArray::fromHex("21f904"), nFirst + 8);
    QVERIFY(nSecond > 0);
    // Disposal 3 and the transparency flag, with index 4.
    QCOMPARE(bytes.mid(nSecond, 8),
        QByteArray::fromHex("21f9040d"
                            "0000"
                            "0400"));
    // Without local tables every descriptor's packed byte is 0: both use the global table.
    QCOMPARE(bytes.mid(nFirst + 8, 10),
        QByteArray::fromHex("2c"
                            "00000000"
                            "02000100"
                            "00"));
    QCOMPARE(bytes.mid(nSecond + 8, 10),
        QByteArray::fromHex("2c"
                            "00000000"
                            "01000200"
                            "00"));
    QCOMPARE(bytes.right(1), QByteArray::fromHex("3b"));
}

QTEST_APPLESS_MAIN(TestCxImageGif)
#include "tst_cximagegif.moc"
