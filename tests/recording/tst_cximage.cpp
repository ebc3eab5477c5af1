// The imaging layer's pixel operations: resampling and palette mapping, on images small enough
// to work out by hand.
#include <QList>
#include <QRandomGenerator>
#include <QSize>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "recording/cximage.h"
#include "tests/support/sanitizer.h"

namespace {

// A 24-bit image from grey levels given as stored rows (the bottom picture row first).
CxImage GreyImage(const std::vector<std::vector<int>>& vecRows)
{
    const int h = static_cast<int>(vecRows.size());
    const int w = static_cast<int>(vecRows[0].size());
    CxImage image(w, h, 24);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                image.GetBits(y)[3 * x + c]
                    = static_cast<uint8_t>(vecRows[static_cast<size_t>(y)][static_cast<size_t>(x)]);
    return image;
}

// Channel c (0 blue, 1 green, 2 red) of every pixel, stored row by stored row.
std::vector<std::vector<int>> Channel(const CxImage& image, int c)
{
    std::vector<std::vector<int>> vecRows;
    for (int y = 0; y < image.GetHeight(); ++y) {
        vecRows.emplace_back();
        for (int x = 0; x < image.GetWidth(); ++x)
            vecRows.back().push_back(image.GetBits(y)[3 * x + c]);
    }
    return vecRows;
}

std::vector<std::vector<int>> Indexes(const CxImage& image)
{
    std::vector<std::vector<int>> vecRows;
    for (int y = 0; y < image.GetHeight(); ++y) {
        vecRows.emplace_back();
        for (int x = 0; x < image.GetWidth(); ++x)
            vecRows.back().push_back(image.GetBits(y)[x]);
    }
    return vecRows;
}

CxRgbQuad Grey(int v)
{
    CxRgbQuad q;
    q.rgbRed = q.rgbGreen = q.rgbBlue = static_cast<uint8_t>(v);
    return q;
}

} // namespace

class TestCxImage : public QObject {
    Q_OBJECT
private slots:
    void storesRowsPaddedToFourBytes_data();
    void storesRowsPaddedToFourBytes();
    void shrinkAveragesCoveredArea();
    void enlargeUsesKeysCubicWithClampedEdges();
    void equalSizeLeavesPixelsAlone();
    void refusesSizeBelowOne_data();
    void refusesSizeBelowOne();
    void diffusesErrorSevenTwoFourOne();
    void mapsToExactNearestFirstOnTies();
    void mappingComparesRedGreenBlueInPlace();
    void mappingIntoAnotherImageEqualsMappingInPlace();
    void outOfMemoryLeavesTheImageAsItWas_data();
    void outOfMemoryLeavesTheImageAsItWas();
};

void TestCxImage::storesRowsPaddedToFourBytes_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("bpp");
    QTest::addColumn<int>("rowBytes");
    QTest::newRow("24-bit, 1 wide") << 1 << 24 << 4;
    QTest::newRow("24-bit, 5 wide") << 5 << 24 << 16;
    QTest::newRow("24-bit, 4 wide") << 4 << 24 << 12;
    QTest::newRow("8-bit, 5 wide") << 5 << 8 << 8;
}

void TestCxImage::storesRowsPaddedToFourBytes()
{
    QFETCH(int, width);
    QFETCH(int, bpp);
    QFETCH(int, rowBytes);
    CxImage image(width, 3, bpp);
    QCOMPARE(image.GetEffWidth(), rowBytes);
    QCOMPARE(image.GetBits(1) - image.GetBits(0), rowBytes);
    QCOMPARE(image.GetDIB()->pBits, image.GetBits(0));
}

void TestCxImage::shrinkAveragesCoveredArea()
{
    // 3 -> 2 across: output 0 covers source 0 fully and half of source 1 (weights 2/3, 1/3);
    // 2 -> 1 down: both rows count equally.
    CxImage image = GreyImage({ { 30, 90, 240 }, { 60, 0, 120 } });
    QVERIFY(image.Resample2(2, 1));
    QCOMPARE(image.GetWidth(), 2);
    QCOMPARE(image.GetHeight(), 1);
    // (2/3 * 30 + 1/3 * 90 + 2/3 * 60 + 1/3 * 0) / 2 = 45; (1/3 * 90 + 2/3 * 240 + 1/3 * 0 + 2/3 *
    // 120) / 2 = 135
    QCOMPARE(Channel(image, 1), (std::vector<std::vector<int>> { { 45, 135 } }));

    // Shrinking in one dimension only still averages: 2x2 -> 1x3 blends rows by overlap.
    CxImage tall = GreyImage({ { 0, 100 }, { 200, 100 } });
    QVERIFY(tall.Resample2(1, 3));
    // Rows cover [0, 2/3), [2/3, 4/3), [4/3, 2) of the source rows.
    QCOMPARE(Channel(tall, 0), (std::vector<std::vector<int>> { { 50 }, { 100 }, { 150 } }));
}

void TestCxImage::enlargeUsesKeysCubicWithClampedEdges()
{
    // A 0 | 100 step doubled: the kernel's negative lobes undershoot (clamped to 0) and overshoot
    // (107) where edge pixels are repeated past the border.
    CxImage image = GreyImage({ { 0, 100 } });
    QVERIFY(image.Resample2(4, 1));
    QCOMPARE(Channel(image, 2), (std::vector<std::vector<int>> { { 0, 20, 80, 107 } }));

    // A flat picture stays flat whatever the factor.
    CxImage flat = GreyImage({ { 77, 77 }, { 77, 77 } });
    QVERIFY(flat.Resample2(5, 3));
    for (const auto& row : Channel(flat, 0))
        for (int v : row)
            QCOMPARE(v, 77);
}

void TestCxImage::equalSizeLeavesPixelsAlone()
{
    CxImage image = GreyImage({ { 1, 2, 3 }, { 4, 5, 6 } });
    image.GetBits(0)[0] = 9; // blue of the first pixel differs from its other channels
    const std::vector<uint8_t> vecBefore(
        image.GetBits(0), image.GetBits(0) + 2 * image.GetEffWidth());
    QVERIFY(image.Resample2(3, 2));
    QCOMPARE(std::vector<uint8_t>(image.GetBits(0), image.GetBits(0) + 2 * image.GetEffWidth()),
        vecBefore);
}

void TestCxImage::refusesSizeBelowOne_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::newRow("width 0") << 0 << 2;
    QTest::newRow("height 0") << 3 << 0;
    QTest::newRow("negative") << -1 << -1;
}

void TestCxImage::refusesSizeBelowOne()
{
    QFETCH(int, width);
    QFETCH(int, height);
    CxImage image = GreyImage({ { 10, 20, 30 }, { 40, 50, 60 } });
    QVERIFY(!image.Resample2(width, height));
    QCOMPARE(image.GetWidth(), 3);
    QCOMPARE(image.GetHeight(), 2);
    QCOMPARE(Channel(image, 0), (std::vector<std::vector<int>> { { 10, 20, 30 }, { 40, 50, 60 } }));
}

void TestCxImage::diffusesErrorSevenTwoFourOne()
{
    // Palette: 0 black, 1 and 2 both grey 64, 3 grey 128, 4 white, the rest black.
    std::vector<CxRgbQuad> vecPalette(256, Grey(0));
    vecPalette[1] = vecPalette[2] = Grey(64);
    vecPalette[3] = Grey(128);
    vecPalette[4] = Grey(255);
    CxImage image = GreyImage({ { 120, 76, 68 }, { 108, 40, 44 } });
    QVERIFY(image.DecreaseBpp(8, true, vecPalette.data(), 0));
    QCOMPARE(image.GetBpp(), 8);
    // Worked by hand, stored order (bottom row first):
    //  120 -> 3 (err -8): right 76-3=73, above-left none, above 108-2=106, above-right 40+0
    //   73 -> 1 (err 9):  right 68+3=71, above-left 106+1=107, above 40+2=42, above-right 44+0
    //   71 -> 1 (err 7):  above-left 42+0, above 44+1=45
    //  107 -> 3 (err -21): right 42-9=33
    //   33 -> 1 (err -31): right 45-13=32
    //   32 -> 0: as far from 0 as from 64, and the first such entry wins.
    // Weights 7/3/5/1 or rounding down instead of toward zero would end on 1 there.
    QCOMPARE(Indexes(image), (std::vector<std::vector<int>> { { 3, 1, 1 }, { 3, 1, 0 } }));
    QCOMPARE(static_cast<int>(image.GetPalette()[3].rgbGreen), 128);
}

void TestCxImage::mapsToExactNearestFirstOnTies()
{
    // A clustered palette with duplicates, against a full scan written here.
    QRandomGenerator rng(20261220);
    std::vector<CxRgbQuad> vecPalette(256);
    for (int i = 0; i < 256; ++i) {
        CxRgbQuad& q = vecPalette[static_cast<size_t>(i)];
        if (i % 5 == 4) {
            q = vecPalette[static_cast<size_t>(i - 3)];
            continue;
        }
        q.rgbRed = static_cast<uint8_t>(i < 128 ? rng.bounded(40) : rng.bounded(256));
        q.rgbGreen = static_cast<uint8_t>(rng.bounded(256));
        q.rgbBlue = static_cast<uint8_t>(i < 128 ? 200 + rng.bounded(56) : rng.bounded(256));
    }
    CxImage image(256, 256, 24);
    std::vector<CxRgbQuad> vecPixels;
    for (int y = 0; y < 256; ++y) {
        for (int x = 0; x < 256; ++x) {
            uint8_t* p = image.GetBits(y) + 3 * x;
            p[0] = static_cast<uint8_t>(rng.bounded(256));
            p[1] = static_cast<uint8_t>(rng.bounded(256));
            p[2] = static_cast<uint8_t>(rng.bounded(256));
        }
    }
    const CxImage source = image;
    // Mapped twice: the second palette holds the same colours in reverse order, so any answer
    // kept from the first mapping would give the wrong index.
    for (int nRound = 0; nRound < 2; ++nRound) {
        if (nRound == 1) {
            std::reverse(vecPalette.begin(), vecPalette.end());
            image = source;
        }
        QVERIFY(image.DecreaseBpp(8, false, vecPalette.data(), 0));
        for (int y = 0; y < 256; ++y) {
            for (int x = 0; x < 256; ++x) {
                const uint8_t* p = source.GetBits(y) + 3 * x;
                int nBest = 0;
                int nBestDist = 1 << 30;
                for (int i = 0; i < 256; ++i) {
                    const CxRgbQuad& q = vecPalette[static_cast<size_t>(i)];
                    const int d = (p[2] - q.rgbRed) * (p[2] - q.rgbRed)
                        + (p[1] - q.rgbGreen) * (p[1] - q.rgbGreen)
                        + (p[0] - q.rgbBlue) * (p[0] - q.rgbBlue);
                    if (d < nBestDist) {
                        nBestDist = d;
                        nBest = i;
                    }
                }
                if (image.GetBits(y)[x] != nBest)
                    QFAIL(qPrintable(QStringLiteral("pixel %1,%2: index %3, nearest first is %4")
                                         .arg(x)
                                         .arg(y)
                                         .arg(image.GetBits(y)[x])
                                         .arg(nBest)));
            }
        }
    }
}

void TestCxImage::mappingComparesRedGreenBlueInPlace()
{
    // Pure red and pure blue entries: a reddish pixel must take red, a bluish one blue.
    std::vector<CxRgbQuad> vecPalette(256);
    vecPalette[0].rgbRed = 255;
    vecPalette[1].rgbBlue = 255;
    CxImage image(2, 1, 24);
    uint8_t* p = image.GetBits(0);
    p[0] = 10, p[1] = 0, p[2] = 250; // blue, green, red in memory: reddish
    p[3] = 240, p[4] = 0, p[5] = 20; // bluish
    QVERIFY(image.DecreaseBpp(8, false, vecPalette.data(), 0));
    QCOMPARE(static_cast<int>(image.GetBits(0)[0]), 0);
    QCOMPARE(static_cast<int>(image.GetBits(0)[1]), 1);
}

void TestCxImage::mappingIntoAnotherImageEqualsMappingInPlace()
{
    // One image mapped into frame after frame of other sizes, one with transparent pixels, as
    // the encoder's threads map: each as DecreaseBpp would have made it, padding bytes zero,
    // and the source left as it was.
    QRandomGenerator rng(20261221);
    std::vector<CxRgbQuad> vecPalette(256);
    for (CxRgbQuad& q : vecPalette) {
        q.rgbRed = static_cast<uint8_t>(rng.bounded(256));
        q.rgbGreen = static_cast<uint8_t>(rng.bounded(256));
        q.rgbBlue = static_cast<uint8_t>(rng.bounded(256));
    }
    CxImage dst;
    const QList<QSize> lstSizes { QSize(40, 30), QSize(7, 5), QSize(41, 33), QSize(7, 5) };
    for (int k = 0; k < lstSizes.size(); ++k) {
        const QSize size = lstSizes[k];
        CxImage source(size.width(), size.height(), 24);
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width() * 3; ++x)
                source.GetBits(y)[x] = static_cast<uint8_t>(rng.bounded(256));
        if (k == 2) {
            QVERIFY(source.AlphaCreate());
            for (int y = 0; y < size.height(); ++y)
                for (int x = 0; x < size.width(); ++x)
                    source.AlphaGetBits(y)[x] = (x + y) % 3 == 0 ? 0 : 255;
            source.SetTransIndex(255);
        }
        source.SetFrameDelay(k + 3);
        const CxImage before = source;
        CxImage inPlace = source;
        QVERIFY(inPlace.DecreaseBpp(8, true, vecPalette.data(), 0));
        QVERIFY(source.DecreaseBppInto(dst, true, vecPalette.data()));
        QCOMPARE(dst.GetWidth(), size.width());
        QCOMPARE(dst.GetHeight(), size.height());
        QCOMPARE(dst.GetBpp(), 8);
        QCOMPARE(dst.GetEffWidth(), inPlace.GetEffWidth());
        QCOMPARE(dst.GetFrameDelay(), k + 3);
        QCOMPARE(dst.GetTransIndex(), inPlace.GetTransIndex());
        QVERIFY(!dst.AlphaIsValid());
        for (int y = 0; y < size.height(); ++y)
            QVERIFY2(std::memcmp(
                         dst.GetBits(y), inPlace.GetBits(y), static_cast<size_t>(dst.GetEffWidth()))
                    == 0,
                qPrintable(QStringLiteral("size %1: row %2").arg(k).arg(y)));
        QVERIFY(
            std::memcmp(dst.GetPalette().data(), vecPalette.data(), 256 * sizeof(CxRgbQuad)) == 0);
        QCOMPARE(source.GetBpp(), 24);
        QCOMPARE(source.AlphaIsValid(), before.AlphaIsValid());
        for (int y = 0; y < size.height(); ++y)
            QVERIFY(std::memcmp(source.GetBits(y), before.GetBits(y),
                        static_cast<size_t>(source.GetEffWidth()))
                == 0);
    }
    QVERIFY(!dst.DecreaseBppInto(dst, true, vecPalette.data()));
    CxImage empty;
    QVERIFY(!empty.DecreaseBppInto(dst, true, vecPalette.data()));
}

namespace {

// Caps this process's address space at what it uses now plus nHeadroom bytes, so any larger
// allocation fails as it would on a machine out of memory.
bool LimitAddressSpace(size_t nHeadroom)
{
    unsigned long nPages = 0;
    FILE* pStatm = std::fopen("/proc/self/statm", "r");
    if (!pStatm)
        return false;
    const bool bRead = std::fscanf(pStatm, "%lu", &nPages) == 1;
    std::fclose(pStatm);
    if (!bRead)
        return false;
    const rlim_t nLimit
        = static_cast<rlim_t>(nPages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + nHeadroom;
    const rlimit limit { nLimit, nLimit };
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

} // namespace

void TestCxImage::outOfMemoryLeavesTheImageAsItWas_data()
{
    QTest::addColumn<QString>("strOp");
    QTest::newRow("a new image is invalid") << "new";
    QTest::newRow("resampling fails") << "resample";
}

void TestCxImage::outOfMemoryLeavesTheImageAsItWas()
{
    if (UnderAddressSanitizer())
        QSKIP("AddressSanitizer ends the process on a failed allocation instead of throwing");
    QFETCH(QString, strOp);
    // Made before the limit: a picture with a pattern to compare.
    CxImage image(100, 80, 24);
    for (int y = 0; y < image.GetHeight(); ++y)
        for (int x = 0; x < 300; ++x)
            image.GetBits(y)[x] = static_cast<uint8_t>(x * 7 + y);
    const CxImage before = image;
    std::fflush(nullptr);
    // The limit is set in a child, so this process keeps all it may have. The child's exit
    // status says what it saw: 0 all as it should be, 2 a wrong result, 3 the limit not set; an
    // exception that escaped ends it by a signal.
    const pid_t pid = fork();
    QVERIFY(pid >= 0);
    if (pid == 0) {
        // A crash must end the child at once, not in the test library's crash report.
        for (int nSignal : { SIGABRT, SIGSEGV, SIGBUS })
            std::signal(nSignal, SIG_DFL);
        if (!LimitAddressSpace(8u << 20))
            _exit(3);
        bool bOk = false;
        if (strOp == QLatin1String("new")) {
            const CxImage huge(20000, 20000, 24); // 1.2 GB
            bOk = !huge.IsValid() && huge.GetBits(0) == nullptr;
        } else {
            bOk = !image.Resample2(20000, 20000);
        }
        bOk = bOk && image.GetBpp() == 24 && image.GetWidth() == 100 && image.GetHeight() == 80
            && std::equal(before.GetBits(0),
                before.GetBits(0) + static_cast<size_t>(before.GetEffWidth()) * 80,
                image.GetBits(0));
        _exit(bOk ? 0 : 2);
    }
    int nStatus = 0;
    QCOMPARE(waitpid(pid, &nStatus, 0), pid);
    QVERIFY2(WIFEXITED(nStatus), "the child ended by a signal: memory ran out unhandled");
    QCOMPARE(WEXITSTATUS(nStatus), 0);
}

QTEST_APPLESS_MAIN(TestCxImage)
#include "tst_cximage.moc"
