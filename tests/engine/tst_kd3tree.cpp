// The k-d tree of palette colours: every search answers a nearest enabled colour, found by a
// full scan; among equally near colours, the first met walking the tree with the target's side
// of every split first, and of equal colours the lowest enabled index. Seeded random palettes
// with duplicates, grey palettes searched by luminance, and disabled colours.

#include "sorbex.h"

#include <QTest>

#include <algorithm>
#include <random>
#include <vector>

namespace {

struct Palette {
    std::vector<Gif_Color> colors;
};

// Seeded palettes of the given size: random colours, a few of them repeated, all grey when grey
// is set, and clustered into a handful of values when coarse is set (so many colours tie).
Palette makePalette(int size, unsigned seed, bool grey, bool coarse)
{
    std::mt19937 rng(seed);
    Palette p;
    for (int i = 0; i < size; ++i) {
        Gif_Color c {};
        if (i > 0 && rng() % 5 == 0) {
            c = p.colors[rng() % p.colors.size()];
        } else {
            auto component = [&]() { return uint8_t(coarse ? (rng() % 4) * 85 : rng() % 256); };
            c.red = component();
            c.green = grey ? c.red : component();
            c.blue = grey ? c.red : component();
        }
        p.colors.push_back(c);
    }
    return p;
}

kcolor transformed(kcolor k, void (*transform)(kcolor*))
{
    if (transform)
        transform(&k);
    return k;
}

// Leaf colours in the order a walk towards target meets them, the target's side of every split
// first (pivot and offset as the tree stores them).
void walkOrder(
    const kd3_tree* kd3, int node, int depth, const kcolor& target, std::vector<kcolor>* order)
{
    const kd3_node& nd = kd3->tree[node];
    if (nd.offset < 0) {
        if (nd.pivot >= 0)
            order->push_back(kd3->items[nd.pivot].k);
        return;
    }
    const bool left = target.a[depth % 3] < nd.pivot;
    walkOrder(kd3, left ? node + 1 : node + nd.offset, depth + 1, target, order);
    walkOrder(kd3, left ? node + nd.offset : node + 1, depth + 1, target, order);
}

// What a search must answer: -1 when no item is enabled; else, of the enabled items at the
// smallest distance, those of the colour met first, and of them the lowest index.
int fullScan(const kd3_tree* kd3, const kcolor& target, const std::vector<bool>& disabled)
{
    uint32_t bestDist = 0xFFFFFFFFu;
    for (int i = 0; i < kd3->nitems; ++i)
        if (!disabled[size_t(i)])
            bestDist = std::min(bestDist, kc_distance(kd3->items[i].k, target));
    std::vector<kcolor> order;
    walkOrder(kd3, 0, 0, target, &order);
    for (const kcolor& leaf : order)
        for (int i = 0; i < kd3->nitems; ++i)
            if (!disabled[size_t(i)] && kc_distance(kd3->items[i].k, target) == bestDist
                && kc_distance(kd3->items[i].k, leaf) == 0)
                return i;
    return -1;
}
}

class TestKd3Tree : public QObject {
    Q_OBJECT

private slots:
    void searchMatchesFullScan_data();
    void searchMatchesFullScan();
    void greyPaletteMatchesByLuminance();
    void tieGoesToTheSideMetFirst_data();
    void tieGoesToTheSideMetFirst();
    void disabledListReenables();
    void emptyTreeFindsNothing();
    void xradiusIsQuarterOfNearestDistance();
};

void TestKd3Tree::searchMatchesFullScan_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("grey");
    QTest::addColumn<bool>("coarse");
    QTest::addColumn<unsigned>("seed");
    QTest::addColumn<bool>("tiny");
    QTest::newRow("1 colour") << 1 << false << false << 1u << false;
    QTest::newRow("2 colours") << 2 << false << false << 2u << false;
    QTest::newRow("3 colours") << 3 << false << false << 3u << false;
    QTest::newRow("7 colours") << 7 << false << false << 4u << false;
    QTest::newRow("16 colours") << 16 << false << false << 5u << false;
    QTest::newRow("64 colours") << 64 << false << false << 6u << false;
    QTest::newRow("255 colours") << 255 << false << false << 7u << false;
    QTest::newRow("256 colours") << 256 << false << false << 8u << false;
    QTest::newRow("256 clustered colours") << 256 << false << true << 9u << false;
    QTest::newRow("20 clustered colours") << 20 << false << true << 10u << false;
    QTest::newRow("5 greys") << 5 << true << false << 11u << false;
    QTest::newRow("256 greys") << 256 << true << false << 12u << false;
    QTest::newRow("40 clustered greys") << 40 << true << true << 13u << false;
    // Linear values 0..15 put colours one step either side of split planes: many exact ties.
    QTest::newRow("30 tiny linear colours") << 30 << false << false << 14u << true;
    QTest::newRow("200 tiny linear colours") << 200 << false << false << 15u << true;
}

// Targets are random colours and the palette's own colours; a third of the items is disabled
// in a second pass, then all are enabled again. Searches start without and with a guess, through
// the tree and through the guess's neighbours.
void TestKd3Tree::searchMatchesFullScan()
{
    QFETCH(int, size);
    QFETCH(bool, grey);
    QFETCH(bool, coarse);
    QFETCH(unsigned, seed);
    QFETCH(bool, tiny);
    const Palette p = makePalette(size, seed, grey, coarse);
    void (*transform)(kcolor*) = grey ? kc_luminance_transform : nullptr;
    std::mt19937 rng(seed * 7919u);
    const uint32_t range = tiny ? 16 : 32768;
    auto randomKcolor = [&]() {
        return kcolor { { int32_t(rng() % range), int32_t(rng() % range),
            int32_t(rng() % range) } };
    };
    kd3_tree kd3;
    kd3_init(&kd3, transform);
    for (const Gif_Color& c : p.colors) {
        if (tiny) {
            const kcolor k = randomKcolor();
            kd3_add_transformed(&kd3, &k);
        } else
            kd3_add8g(&kd3, c.red, c.green, c.blue);
    }
    kd3_build(&kd3);
    kd3_build_xradius(&kd3);
    QCOMPARE(kd3.nitems, size);

    std::vector<kcolor> targets;
    for (int i = 0; i < 600; ++i)
        targets.push_back(randomKcolor());
    for (const Gif_Color& c : p.colors)
        if (!tiny)
            targets.push_back(kcolor_from_color(c));

    std::vector<bool> disabled(size_t(size), false);
    for (int pass = 0; pass < 3; ++pass) {
        if (pass == 1)
            for (int i = 0; i < size; i += 3) {
                kd3_disable(&kd3, i);
                disabled[size_t(i)] = true;
            }
        if (pass == 2) {
            kd3_enable_all(&kd3);
            disabled.assign(size_t(size), false);
        }
        for (const kcolor& t : targets) {
            const kcolor tt = transformed(t, transform);
            const int expected = fullScan(&kd3, tt, disabled);
            QCOMPARE(kd3_closest_transformed(&kd3, &tt), expected);
            // A guess, enabled or not, only speeds the search up.
            QCOMPARE(
                kd3_closest_transformed_from(&kd3, &tt, int(rng() % unsigned(size))), expected);
            QCOMPARE(kd3_closest_near(&kd3, &tt, int(rng() % unsigned(size))), expected);
            if (expected >= 0)
                QCOMPARE(kd3_closest_near(&kd3, &tt, expected), expected);
            if (!tiny)
                QCOMPARE(kd3_closest(&kd3, t), expected);
        }
    }
    kd3_cleanup(&kd3);
}

// Saturated red has the luminance of grey 149; over a grey palette both find the same grey,
// 160, the one nearest in luminance.
void TestKd3Tree::greyPaletteMatchesByLuminance()
{
    kd3_tree kd3;
    kd3_init(&kd3, kc_luminance_transform);
    const int greys[] = { 0, 32, 64, 96, 128, 160, 192, 224, 255 };
    for (int g : greys)
        kd3_add8g(&kd3, g, g, g);
    kd3_build(&kd3);
    QCOMPARE(kd3_closest8(&kd3, 149, 149, 149), 5);
    QCOMPARE(kd3_closest8(&kd3, 255, 0, 0), 5);
    QCOMPARE(kd3_closest(&kd3, kcolor_from_rgb8(255, 0, 0)), 5);
    kd3_cleanup(&kd3);
}

// A colour exactly between two palette colours goes to the one the walk meets first: the
// upper side of the split between them, whichever index it has. Greys 1 and 3 lie at linear 10
// and 30, grey 2 at 20; the red and blue pair ties in all three components at once.
void TestKd3Tree::tieGoesToTheSideMetFirst_data()
{
    QTest::addColumn<QList<int>>("palette"); // r, g, b per colour
    QTest::addColumn<bool>("grey");
    QTest::addColumn<int>("target"); // grey level, or -1 for the mid colour below
    QTest::addColumn<int>("expected");
    QTest::newRow("darker grey first") << QList<int> { 1, 1, 1, 3, 3, 3 } << true << 2 << 1;
    QTest::newRow("brighter grey first") << QList<int> { 3, 3, 3, 1, 1, 1 } << true << 2 << 0;
    QTest::newRow("three greys, tie in the middle")
        << QList<int> { 3, 3, 3, 200, 200, 200, 1, 1, 1 } << true << 2 << 0;
    QTest::newRow("colours, lower first") << QList<int> { 1, 1, 1, 3, 3, 3 } << false << 2 << 1;
    QTest::newRow("colours, upper first") << QList<int> { 3, 3, 3, 1, 1, 1 } << false << 2 << 0;
}

void TestKd3Tree::tieGoesToTheSideMetFirst()
{
    QFETCH(QList<int>, palette);
    QFETCH(bool, grey);
    QFETCH(int, target);
    QFETCH(int, expected);
    kd3_tree kd3;
    kd3_init(&kd3, grey ? kc_luminance_transform : nullptr);
    for (int i = 0; i + 2 < palette.size(); i += 3)
        kd3_add8g(&kd3, palette[i], palette[i + 1], palette[i + 2]);
    kd3_build(&kd3);
    kd3_build_xradius(&kd3);
    kcolor k = kcolor_from_rgb8(target, target, target);
    QCOMPARE(kd3_closest8(&kd3, target, target, target), expected);
    if (grey)
        kc_luminance_transform(&k);
    for (int guess = 0; guess < kd3.nitems; ++guess) {
        QCOMPARE(kd3_closest_transformed_from(&kd3, &k, guess), expected);
        QCOMPARE(kd3_closest_near(&kd3, &k, guess), expected);
    }
    kd3_cleanup(&kd3);
}

// Disabling is undone one item at a time, in any order, and a disabled duplicate leaves its
// twin findable.
void TestKd3Tree::disabledListReenables()
{
    kd3_tree kd3;
    kd3_init(&kd3, nullptr);
    kd3_add8g(&kd3, 10, 10, 10); // 0
    kd3_add8g(&kd3, 200, 0, 0); // 1
    kd3_add8g(&kd3, 10, 10, 10); // 2, same as 0
    kd3_add8g(&kd3, 0, 0, 220); // 3
    kd3_build(&kd3);
    QCOMPARE(kd3_closest8(&kd3, 12, 12, 12), 0);
    kd3_disable(&kd3, 0);
    QCOMPARE(kd3_closest8(&kd3, 12, 12, 12), 2);
    kd3_disable(&kd3, 2);
    kd3_disable(&kd3, 2); // twice is still once
    kd3_disable(&kd3, 3);
    QCOMPARE(kd3_closest8(&kd3, 12, 12, 12), 1);
    kd3_enable(&kd3, 2);
    QCOMPARE(kd3_closest8(&kd3, 12, 12, 12), 2);
    QCOMPARE(kd3_closest8(&kd3, 0, 0, 255), 2);
    kd3_enable(&kd3, 2); // not on the list any more: nothing changes
    kd3_enable(&kd3, 3);
    QCOMPARE(kd3_closest8(&kd3, 0, 0, 255), 3);
    kd3_disable(&kd3, 1);
    kd3_disable(&kd3, 3);
    QCOMPARE(kd3_closest8(&kd3, 255, 0, 0), 2);
    kd3_enable_all(&kd3);
    QCOMPARE(kd3.disabled, -1);
    QCOMPARE(kd3_closest8(&kd3, 12, 12, 12), 0);
    QCOMPARE(kd3_closest8(&kd3, 255, 0, 0), 1);
    QCOMPARE(kd3_closest8(&kd3, 0, 0, 255), 3);
    for (int i = 0; i < 4; ++i)
        kd3_disable(&kd3, i);
    QCOMPARE(kd3_closest8(&kd3, 12, 12, 12), -1);
    kd3_cleanup(&kd3);
}

void TestKd3Tree::emptyTreeFindsNothing()
{
    kd3_tree kd3;
    kd3_init(&kd3, nullptr);
    kd3_build(&kd3);
    QCOMPARE(kd3_closest8(&kd3, 1, 2, 3), -1);
    kd3_cleanup(&kd3);
}

// Each item's radius is a quarter of the squared distance to its nearest other item, disabled
// items included; a lone item has no neighbour.
void TestKd3Tree::xradiusIsQuarterOfNearestDistance()
{
    kd3_tree kd3;
    kd3_init(&kd3, nullptr);
    const kcolor items[] = { { { 0, 0, 0 } }, { { 100, 0, 0 } }, { { 0, 0, 300 } } };
    for (const kcolor& k : items)
        kd3_add_transformed(&kd3, &k);
    kd3_build(&kd3);
    kd3_disable(&kd3, 1);
    kd3_build_xradius(&kd3);
    QCOMPARE(kd3.xradius[0], 2500u);
    QCOMPARE(kd3.xradius[1], 2500u);
    QCOMPARE(kd3.xradius[2], 22500u);
    kd3_cleanup(&kd3);

    kd3_init(&kd3, nullptr);
    kd3_add8g(&kd3, 1, 2, 3);
    kd3_build(&kd3);
    kd3_build_xradius(&kd3);
    QCOMPARE(kd3.xradius[0], 0xFFFFFFFFu);
    kd3_cleanup(&kd3);
}

QTEST_APPLESS_MAIN(TestKd3Tree)
#include "tst_kd3tree.moc"
