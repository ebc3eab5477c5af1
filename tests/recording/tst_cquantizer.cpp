// The shared palette: exact colours while a recording has few enough; with more, the box with the
// largest error is cut where the halves err least, refined towards the colours nearest to each
// entry, and still covers every part of the picture.
#include <QTest>

#include <algorithm>
#include <set>
#include <tuple>
#include <vector>

#include "recording/cquantizer.h"
#include "recording/cximage.h"

namespace {

using Rgb = std::tuple<int, int, int>;
using Counts = std::vector<std::pair<Rgb, int>>; // colours and their pixel counts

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
    void reducesToBoundedPaletteCoveringAllPixels_data();
    void reducesToBoundedPaletteCoveringAllPixels();
    void countsEveryPixelOnceHoweverFed();
    void choosesPalette_data();
    void choosesPalette();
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

void TestCQuantizer::reducesToBoundedPaletteCoveringAllPixels_data()
{
    QTest::addColumn<std::vector<Rgb>>("colors");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("reach"); // how far on a channel the nearest entry may be
    // 4096 colours (counted exactly): a dark cluster, a light cluster and a gradient between.
    std::vector<Rgb> vecClusters;
    for (int k = 0; k < 4096; ++k) {
        const int a = k % 16, b = (k / 16) % 16;
        if (k < 1024)
            vecClusters.emplace_back(a, b, (k / 256) * 4);
        else if (k < 2048)
            vecClusters.emplace_back(240 + a, 240 + b, 240 + (k / 256) % 4 * 4);
        else
            vecClusters.emplace_back(k % 256, (k / 8) % 256, 128);
    }
    QTest::newRow("4096 colours") << vecClusters << 64 << 24;
    // 65536 colours, more than are counted exactly: counted in small cubes instead. They fill
    // the cube from end to end, where 256 entries stand some 40 levels apart.
    std::vector<Rgb> vecMany;
    for (int k = 0; k < 65536; ++k)
        vecMany.emplace_back(k % 256, k / 256, (k * 7 + k / 256 * 13) % 256);
    QTest::newRow("65536 colours") << vecMany << 256 << 40;
}

void TestCQuantizer::reducesToBoundedPaletteCoveringAllPixels()
{
    QFETCH(std::vector<Rgb>, colors);
    QFETCH(int, width);
    QFETCH(int, reach);
    CQuantizer quantizer(256, 8);
    const CxImage image = ImageOf(colors, width, static_cast<int>(colors.size()) / width);
    QVERIFY(quantizer.ProcessImage(image.GetDIB()));
    QCOMPARE(quantizer.GetColorCount(), 256);
    std::vector<CxRgbQuad> vecPalette(256);
    quantizer.SetColorTable(vecPalette.data());
    // Every pixel has an entry within reach on each channel: no part of the picture was merged
    // away into a far colour.
    for (const Rgb& c : colors) {
        int nBest = 1 << 30;
        for (const CxRgbQuad& q : vecPalette)
            nBest = std::min(nBest,
                std::max({ std::abs(std::get<0>(c) - q.rgbRed),
                    std::abs(std::get<1>(c) - q.rgbGreen), std::abs(std::get<2>(c) - q.rgbBlue) }));
        QVERIFY2(nBest <= reach,
            qPrintable(QStringLiteral("colour %1,%2,%3 is %4 away")
                           .arg(std::get<0>(c))
                           .arg(std::get<1>(c))
                           .arg(std::get<2>(c))
                           .arg(nBest)));
    }
}

void TestCQuantizer::countsEveryPixelOnceHoweverFed()
{
    // 40000 colours: more than are counted exactly, though each half alone is not. Fed as one
    // picture, the limit is passed inside it; fed as two halves, when the second joins the first.
    // Either way, in either order, every pixel counts once and the palette is the same.
    std::vector<Rgb> vecLow, vecHigh, vecAll;
    for (int k = 0; k < 40000; ++k) {
        const Rgb c(k % 200, (k / 200) % 256, (k * 11) % 256);
        (k < 20000 ? vecLow : vecHigh).push_back(c);
        vecAll.push_back(c);
    }
    // Colours of the low half repeat, so its counts weigh differently from the high half's.
    vecLow.insert(vecLow.end(), vecLow.begin(), vecLow.begin() + 20000);
    vecAll.insert(vecAll.end(), vecLow.begin(), vecLow.begin() + 20000);
    const CxImage low = ImageOf(vecLow, 200, 200);
    const CxImage high = ImageOf(vecHigh, 200, 100);
    const CxImage all = ImageOf(vecAll, 200, 300);
    const auto palette = [](std::initializer_list<const CxImage*> images) {
        CQuantizer quantizer(256, 8);
        for (const CxImage* pImage : images)
            quantizer.ProcessImage(pImage->GetDIB());
        std::vector<CxRgbQuad> vecPalette(256);
        quantizer.SetColorTable(vecPalette.data());
        std::vector<Rgb> vecOut;
        for (const CxRgbQuad& q : vecPalette)
            vecOut.push_back(ToRgb(q));
        return vecOut;
    };
    const std::vector<Rgb> vecOne = palette({ &all });
    QCOMPARE(palette({ &low, &high }), vecOne);
    QCOMPARE(palette({ &high, &low }), vecOne);
    // A half fed twice weighs twice: the counts are not merely deduplicated colours.
    QVERIFY(palette({ &low, &low, &high }) != vecOne);
}

void TestCQuantizer::choosesPalette_data()
{
    // Each row: colours with their pixel counts, fed as two frames (the counts add up), more
    // colours than the palette may hold, and the palette that must result.
    QTest::addColumn<Counts>("counts");
    QTest::addColumn<int>("maxColors");
    QTest::addColumn<std::set<Rgb>>("palette");
    // Two pairs: the dark one errs by 4 levels on 20 pixels if joined, the red one by 27.5 levels.
    // After the first cut parts the pairs, the red box has the larger error and is cut again.
    QTest::newRow("the box with the largest error is cut") << Counts {
        { Rgb(0, 0, 0), 10 }, { Rgb(0, 0, 8), 10 }, { Rgb(200, 0, 0), 10 }, { Rgb(255, 0, 0), 10 }
    } << 3 << std::set<Rgb> { Rgb(0, 0, 4), Rgb(200, 0, 0), Rgb(255, 0, 0) };
    // Cutting at the median of the pixels (between 10 and 20) would leave the lone 250 with the
    // 20s; the least error keeps it apart.
    QTest::newRow("the cut leaves the least error") << Counts {
        { Rgb(0, 0, 0), 100 }, { Rgb(10, 0, 0), 100 }, { Rgb(20, 0, 0), 100 }, { Rgb(250, 0, 0), 1 }
    } << 2 << std::set<Rgb> { Rgb(10, 0, 0), Rgb(250, 0, 0) };
    // The cut across green gives (140, 200, 0) and (240, 120, 0); (160, 120, 0) is nearer to the
    // second, so refinement moves both colours to the means of what is nearest to them.
    QTest::newRow("colours move to the mean of the colours nearest to them")
        << Counts { { Rgb(240, 120, 0), 4 }, { Rgb(160, 240, 0), 4 }, { Rgb(40, 120, 0), 1 },
               { Rgb(160, 120, 0), 1 } }
        << 2 << std::set<Rgb> { Rgb(136, 216, 0), Rgb(224, 120, 0) };
}

void TestCQuantizer::choosesPalette()
{
    QFETCH(Counts, counts);
    QFETCH(int, maxColors);
    QFETCH(std::set<Rgb>, palette);
    std::vector<Rgb> vecFirst, vecSecond;
    for (const auto& [c, n] : counts) {
        vecFirst.insert(vecFirst.end(), static_cast<size_t>(n / 2), c);
        vecSecond.insert(vecSecond.end(), static_cast<size_t>(n - n / 2), c);
    }
    CQuantizer quantizer(maxColors, 8);
    QVERIFY(
        quantizer.ProcessImage(ImageOf(vecFirst, static_cast<int>(vecFirst.size()), 1).GetDIB()));
    QVERIFY(
        quantizer.ProcessImage(ImageOf(vecSecond, static_cast<int>(vecSecond.size()), 1).GetDIB()));
    QCOMPARE(quantizer.GetColorCount(), maxColors);
    std::vector<CxRgbQuad> vecPalette(static_cast<size_t>(maxColors));
    quantizer.SetColorTable(vecPalette.data());
    std::set<Rgb> setWritten;
    for (const CxRgbQuad& q : vecPalette)
        setWritten.insert(ToRgb(q));
    QCOMPARE(setWritten, palette);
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
