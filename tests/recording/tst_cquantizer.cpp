// The shared octree palette: exact colours while a recording has few enough, a bounded palette
// that still covers every part of the picture when it has more.
#include <QTest>

#include <algorithm>
#include <set>
#include <tuple>
#include <vector>

#include "recording/cquantizer.h"
#include "recording/cximage.h"

namespace {

using Rgb = std::tuple<int, int, int>;

// A w x h image whose pixels take the colours in turn, in storage order.
CxImage ImageOf(const std::vector<Rgb>& vecColors, int w, int h)
{
    CxImage image(w, h, 24);
    size_t k = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x, ++k) {
            const Rgb& c = vecColors[k % vecColors.size()];
            uint8_t* p = image.GetBits(y) + 3 * x;
            p[0] = static_cast<uint8_t>(std::get<2>(c));
            p[1] = static_cast<uint8_t>(std::get<1>(c));
            p[2] = static_cast<uint8_t>(std::get<0>(c));
        }
    }
    return image;
}

Rgb ToRgb(const CxRgbQuad& q) { return Rgb(q.rgbRed, q.rgbGreen, q.rgbBlue); }

// Colours spread over the whole cube, distinct for distinct k.
Rgb Spread(int k) { return Rgb((k * 37) % 256, (k * 101 + 7) % 256, (k * 53 + 200) % 256); }

} // namespace

class TestCQuantizer : public QObject {
    Q_OBJECT
private slots:
    void keepsExactColours_data();
    void keepsExactColours();
    void reducesToBoundedPaletteCoveringAllPixels();
    void countsRepeatedPixelsIntoTheMergedLeaf();
    void emptyQuantizerGivesBlack();
    void refusesIndexedBitmap();
};

void TestCQuantizer::keepsExactColours_data()
{
    QTest::addColumn<int>("colors");
    QTest::newRow("1 colour") << 1;
    QTest::newRow("200 colours over two frames") << 200;
    QTest::newRow("256 colours") << 256;
}

void TestCQuantizer::keepsExactColours()
{
    QFETCH(int, colors);
    std::vector<Rgb> vecAll;
    for (int k = 0; k < colors; ++k)
        vecAll.push_back(Spread(k));
    // Two frames sharing part of their colours; every pixel count differs.
    const std::vector<Rgb> vecFirst(vecAll.begin(), vecAll.begin() + (colors + 1) / 2 + colors / 4);
    const std::vector<Rgb> vecSecond(vecAll.begin() + colors / 2, vecAll.end());
    CQuantizer quantizer(256, 8);
    QVERIFY(quantizer.ProcessImage(ImageOf(vecFirst, 13, 11).GetDIB()));
    QVERIFY(quantizer.ProcessImage(ImageOf(vecSecond, 17, 9).GetDIB()));
    QCOMPARE(quantizer.GetColorCount(), colors);

    std::vector<CxRgbQuad> vecPalette(256);
    quantizer.SetColorTable(vecPalette.data());
    std::set<Rgb> setWritten;
    for (int i = 0; i < colors; ++i)
        setWritten.insert(ToRgb(vecPalette[static_cast<size_t>(i)]));
    QCOMPARE(setWritten, std::set<Rgb>(vecAll.begin(), vecAll.end()));
    // Unused entries repeat the first, so they never win a nearest-colour search.
    for (int i = colors; i < 256; ++i)
        QCOMPARE(ToRgb(vecPalette[static_cast<size_t>(i)]), ToRgb(vecPalette[0]));
}

void TestCQuantizer::reducesToBoundedPaletteCoveringAllPixels()
{
    // 4096 colours: a dark cluster, a light cluster and a gradient between.
    std::vector<Rgb> vecColors;
    for (int k = 0; k < 4096; ++k) {
        const int a = k % 16, b = (k / 16) % 16;
        if (k < 1024)
            vecColors.emplace_back(a, b, (k / 256) * 4);
        else if (k < 2048)
            vecColors.emplace_back(240 + a, 240 + b, 240 + (k / 256) % 4 * 4);
        else
            vecColors.emplace_back(k % 256, (k / 8) % 256, 128);
    }
    CQuantizer quantizer(256, 8);
    const CxImage image = ImageOf(vecColors, 64, 64);
    QVERIFY(quantizer.ProcessImage(image.GetDIB()));
    QVERIFY(quantizer.GetColorCount() <= 256);
    QVERIFY(quantizer.GetColorCount() > 200);
    std::vector<CxRgbQuad> vecPalette(256);
    quantizer.SetColorTable(vecPalette.data());
    // Every pixel has an entry within 24 levels on each channel: no part of the picture was
    // merged away into a far colour.
    for (const Rgb& c : vecColors) {
        int nBest = 1 << 30;
        for (const CxRgbQuad& q : vecPalette)
            nBest = std::min(nBest,
                std::max({ std::abs(std::get<0>(c) - q.rgbRed),
                    std::abs(std::get<1>(c) - q.rgbGreen), std::abs(std::get<2>(c) - q.rgbBlue) }));
        QVERIFY2(nBest <= 24,
            qPrintable(QStringLiteral("colour %1,%2,%3 is %4 away")
                           .arg(std::get<0>(c))
                           .arg(std::get<1>(c))
                           .arg(std::get<2>(c))
                           .arg(nBest)));
    }
}

void TestCQuantizer::countsRepeatedPixelsIntoTheMergedLeaf()
{
    // Two one-row frames, 96 pixels in three stretches of 32; at most 4 colours. X (0,0,0) and
    // Y (0,0,64) share the only node that can be merged; W, V and Z sit alone in other octants.
    const Rgb x(0, 0, 0), y(0, 0, 64), z(255, 255, 255), w(255, 0, 0), v(0, 255, 0);
    std::vector<Rgb> vecFirst(16, x);
    vecFirst.insert(vecFirst.end(), 48, y);
    vecFirst.insert(vecFirst.end(), 32, z);
    // The second frame starts with two new colours: V makes a fifth leaf, so X and Y are merged
    // before the rest of the row goes in. After it, pixels equal to the first frame's at the
    // same places (X, Y, the whole Y stretch) must all go to the merged leaf, not to the leaves
    // recorded for them last time.
    std::vector<Rgb> vecSecond { w, v };
    vecSecond.insert(vecSecond.end(), 14, x);
    vecSecond.insert(vecSecond.end(), 48, y);
    vecSecond.insert(vecSecond.end(), 32, z);
    CQuantizer quantizer(4, 8);
    QVERIFY(quantizer.ProcessImage(ImageOf(vecFirst, 96, 1).GetDIB()));
    QVERIFY(quantizer.ProcessImage(ImageOf(vecSecond, 96, 1).GetDIB()));
    QCOMPARE(quantizer.GetColorCount(), 4);
    std::vector<CxRgbQuad> vecPalette(4);
    quantizer.SetColorTable(vecPalette.data());
    // 30 pixels of X and 96 of Y: blue (96 * 64 + 63) / 126 = 49. Leaves in tree order.
    QCOMPARE(ToRgb(vecPalette[0]), Rgb(0, 0, 49));
    QCOMPARE(ToRgb(vecPalette[1]), v);
    QCOMPARE(ToRgb(vecPalette[2]), w);
    QCOMPARE(ToRgb(vecPalette[3]), z);
}

void TestCQuantizer::emptyQuantizerGivesBlack()
{
    CQuantizer quantizer(256, 8);
    std::vector<CxRgbQuad> vecPalette(256);
    vecPalette[7].rgbGreen = 99;
    quantizer.SetColorTable(vecPalette.data());
    QCOMPARE(quantizer.GetColorCount(), 0);
    for (const CxRgbQuad& q : vecPalette)
        QCOMPARE(ToRgb(q), Rgb(0, 0, 0));
}

void TestCQuantizer::refusesIndexedBitmap()
{
    CQuantizer quantizer(256, 8);
    const CxImage indexed(4, 4, 8);
    QVERIFY(!quantizer.ProcessImage(indexed.GetDIB()));
    QCOMPARE(quantizer.GetColorCount(), 0);
}

QTEST_APPLESS_MAIN(TestCQuantizer)
#include "tst_cquantizer.moc"
