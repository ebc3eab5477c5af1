#include "recording/cquantizer.h"

#include <algorithm>
#include <array>
#include <queue>

#include "recording/cxpalettesearch.h"

namespace {

constexpr int kBucketBits = 6; // levels of the cubes counted when colours are too many to keep
constexpr int kBucketCount = 1 << (3 * kBucketBits);
constexpr int kRefineRounds = 6;

// The bits of an 8-bit value spread to every third place: bit k goes to bit 3k.
struct SpreadTable {
    uint32_t arr[256];
    constexpr SpreadTable()
        : arr()
    {
        for (int v = 0; v < 256; ++v) {
            uint32_t n = 0;
            for (int k = 0; k < 8; ++k)
                n |= static_cast<uint32_t>((v >> k) & 1) << (3 * k);
            arr[v] = n;
        }
    }
};
constexpr SpreadTable kSpread;

// The tree code of a colour: its channels' bits interleaved, red highest, so the top three bits
// are the octant at the root and every further three the octant one level down.
inline uint32_t ColorCode(uint32_t r, uint32_t g, uint32_t b)
{
    return (kSpread.arr[r] << 2) | (kSpread.arr[g] << 1) | kSpread.arr[b];
}

inline uint32_t BucketOf(uint32_t r, uint32_t g, uint32_t b)
{
    return ColorCode(r, g, b) >> (3 * (8 - kBucketBits));
}

inline bool IsCountable(const CxDib* pDib)
{
    return pDib && pDib->nBpp == 24 && pDib->nWidth >= 1 && pDib->nHeight >= 1 && pDib->pBits;
}

// Stored row y of the bitmap's alpha plane, null without one.
inline const uint8_t* AlphaRow(const CxDib* pDib, int y)
{
    return pDib->pAlpha ? pDib->pAlpha + static_cast<size_t>(y) * static_cast<size_t>(pDib->nWidth)
                        : nullptr;
}

uint8_t RoundedMean(uint64_t nSum, uint64_t nCount)
{
    return static_cast<uint8_t>((nSum + nCount / 2) / nCount);
}

CxRgbQuad MeanColor(const CQuantizer::Point& point)
{
    CxRgbQuad q;
    q.rgbRed = RoundedMean(point.nSumRed, point.nPixels);
    q.rgbGreen = RoundedMean(point.nSumGreen, point.nPixels);
    q.rgbBlue = RoundedMean(point.nSumBlue, point.nPixels);
    return q;
}

} // namespace

struct CQuantizer::Bucket {
    std::atomic<uint64_t> nPixels { 0 }, nSumRed { 0 }, nSumGreen { 0 }, nSumBlue { 0 };
};

CQuantizer::CQuantizer(int nMaxColorsIn, int nColorBitsIn)
    : nMaxColors(std::clamp(nMaxColorsIn, 1, 256))
    , nColorBits(std::clamp(nColorBitsIn, 1, 8))
{
}

CQuantizer::~CQuantizer() = default;

void CQuantizer::SetMaxColors(int nMaxColorsIn)
{
    if (!bBuilt)
        nMaxColors = std::clamp(nMaxColorsIn, 1, 256);
}

bool CQuantizer::ProcessImage(const CxDib* pDib)
{
    if (!IsCountable(pDib))
        return false;
    if (!CountExact(pDib))
        CountBuckets(pDib);
    return true;
}

// Adds exactly counted colours to the cubes.
void CQuantizer::PourIntoBuckets(const std::vector<ExactColor>& vecColors)
{
    for (const ExactColor& c : vecColors) {
        const uint32_t r = c.nColor >> 16, g = (c.nColor >> 8) & 0xff, b = c.nColor & 0xff;
        Bucket& bucket = pBuckets[BucketOf(r, g, b)];
        bucket.nPixels.fetch_add(c.nPixels, std::memory_order_relaxed);
        bucket.nSumRed.fetch_add(c.nPixels * r, std::memory_order_relaxed);
        bucket.nSumGreen.fetch_add(c.nPixels * g, std::memory_order_relaxed);
        bucket.nSumBlue.fetch_add(c.nPixels * b, std::memory_order_relaxed);
    }
}

// The recording holds more than kExactLimit colours: from now on every pixel is counted in the
// cubes, those counted exactly so far included. Called with mutexExact held.
void CQuantizer::SetOverflow()
{
    if (bExactOverflow.load(std::memory_order_acquire))
        return;
    // The cubes (8 MB) are made only for a recording that needs them.
    pBuckets.reset(new Bucket[kBucketCount]);
    PourIntoBuckets(vecExact);
    std::vector<ExactColor>().swap(vecExact);
    // Released: whoever sees the flag sees the cubes.
    bExactOverflow.store(true, std::memory_order_release);
}

// Counts the bitmap's distinct colours in a table of its own and adds them to vecExact, while
// the recording is not known to hold more than kExactLimit colours. Returns false when the
// bitmap is still to be counted in the cubes: every pixel goes into them exactly once, either
// here (directly or when the colours counted exactly are poured in) or by the caller.
bool CQuantizer::CountExact(const CxDib* pDib)
{
    if (bExactOverflow.load(std::memory_order_acquire))
        return false;
    // One table per thread, kept for the next frame; only the slots used are cleared.
    constexpr uint32_t kSlots = 2 * kExactLimit; // a power of two, never more than half full
    struct Table {
        std::vector<uint32_t> vecKeys = std::vector<uint32_t>(kSlots, 0); // colour + 1, 0: empty
        std::vector<uint64_t> vecCounts = std::vector<uint64_t>(kSlots, 0);
        std::vector<uint32_t> vecUsed;
        void Clear()
        {
            for (uint32_t k : vecUsed)
                vecKeys[k] = 0, vecCounts[k] = 0;
            vecUsed.clear();
        }
    };
    thread_local Table table;
    struct Clearer {
        Table& t;
        ~Clearer() { t.Clear(); }
    } clearer { table };
    uint32_t nSlot = 0;
    uint32_t nLastKey = 0;
    for (int y = 0; y < pDib->nHeight; ++y) {
        if (bExactOverflow.load(std::memory_order_acquire))
            return false;
        const uint8_t* p
            = pDib->pBits + static_cast<size_t>(y) * static_cast<size_t>(pDib->nEffWidth);
        const uint8_t* pAlpha = AlphaRow(pDib, y);
        for (int x = 0; x < pDib->nWidth; ++x, p += 3) {
            if (pAlpha && pAlpha[x] < kAlphaOpaque)
                continue;
            const uint32_t nKey = ((uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0]) + 1;
            if (nKey != nLastKey) {
                nSlot = (nKey * 2654435761u) >> (32 - 16);
                while (table.vecKeys[nSlot] != 0 && table.vecKeys[nSlot] != nKey)
                    nSlot = (nSlot + 1) & (kSlots - 1);
                if (table.vecKeys[nSlot] == 0) {
                    if (table.vecUsed.size() == static_cast<size_t>(kExactLimit)) {
                        std::lock_guard<std::mutex> lock(mutexExact);
                        SetOverflow();
                        return false;
                    }
                    table.vecKeys[nSlot] = nKey;
                    table.vecUsed.push_back(nSlot);
                }
                nLastKey = nKey;
            }
            table.vecCounts[nSlot]++;
        }
    }
    std::vector<ExactColor> vecMine;
    vecMine.reserve(table.vecUsed.size());
    for (uint32_t k : table.vecUsed)
        vecMine.push_back(ExactColor { table.vecKeys[k] - 1, table.vecCounts[k] });
    const auto byColor
        = [](const ExactColor& a, const ExactColor& b) { return a.nColor < b.nColor; };
    std::sort(vecMine.begin(), vecMine.end(), byColor);

    std::lock_guard<std::mutex> lock(mutexExact);
    if (bExactOverflow.load(std::memory_order_acquire)) {
        PourIntoBuckets(vecMine);
        return true;
    }
    std::vector<ExactColor> vecMerged;
    vecMerged.reserve(vecExact.size() + vecMine.size());
    auto a = vecExact.begin();
    auto b = vecMine.begin();
    while (a != vecExact.end() || b != vecMine.end()) {
        if (b == vecMine.end() || (a != vecExact.end() && a->nColor < b->nColor)) {
            vecMerged.push_back(*a++);
        } else if (a == vecExact.end() || b->nColor < a->nColor) {
            vecMerged.push_back(*b++);
        } else {
            vecMerged.push_back(ExactColor { a->nColor, a->nPixels + b->nPixels });
            ++a, ++b;
        }
    }
    if (vecMerged.size() > static_cast<size_t>(kExactLimit)) {
        SetOverflow();
        PourIntoBuckets(vecMine);
        return true;
    }
    vecExact.swap(vecMerged);
    return true;
}

// What one call counted for a few cubes, added to the shared cubes when a slot is needed for
// another cube and at the end, so that runs and repeats of a colour cost no shared writes.
struct CQuantizer::LocalCounts {
    static constexpr int kSlotBits = 12;
    static constexpr uint32_t kSlots = 1u << kSlotBits;
    struct Slot {
        uint32_t nBucket = 0xffffffff; // none
        uint64_t nPixels = 0, nSumRed = 0, nSumGreen = 0, nSumBlue = 0;
    };
    std::vector<Slot> vecSlots = std::vector<Slot>(kSlots);

    static void Flush(Slot& slot, Bucket* pBuckets)
    {
        if (slot.nPixels == 0)
            return;
        Bucket& bucket = pBuckets[slot.nBucket];
        bucket.nPixels.fetch_add(slot.nPixels, std::memory_order_relaxed);
        bucket.nSumRed.fetch_add(slot.nSumRed, std::memory_order_relaxed);
        bucket.nSumGreen.fetch_add(slot.nSumGreen, std::memory_order_relaxed);
        bucket.nSumBlue.fetch_add(slot.nSumBlue, std::memory_order_relaxed);
        slot.nPixels = slot.nSumRed = slot.nSumGreen = slot.nSumBlue = 0;
    }
};

void CQuantizer::CountBuckets(const CxDib* pDib)
{
    LocalCounts local;
    Bucket* pShared = pBuckets.get();
    for (int y = 0; y < pDib->nHeight; ++y) {
        const uint8_t* p
            = pDib->pBits + static_cast<size_t>(y) * static_cast<size_t>(pDib->nEffWidth);
        const uint8_t* pAlpha = AlphaRow(pDib, y);
        for (int x = 0; x < pDib->nWidth; ++x, p += 3) {
            if (pAlpha && pAlpha[x] < kAlphaOpaque)
                continue;
            const uint32_t b = p[0], g = p[1], r = p[2];
            const uint32_t nBucket = BucketOf(r, g, b);
            LocalCounts::Slot& slot
                = local.vecSlots[(nBucket * 2654435761u) >> (32 - LocalCounts::kSlotBits)];
            if (slot.nBucket != nBucket) {
                LocalCounts::Flush(slot, pShared);
                slot.nBucket = nBucket;
            }
            slot.nPixels++;
            slot.nSumRed += r;
            slot.nSumGreen += g;
            slot.nSumBlue += b;
        }
    }
    for (LocalCounts::Slot& slot : local.vecSlots)
        LocalCounts::Flush(slot, pShared);
}

// The counted colours in tree order: the exact ones while they are few enough, else the cubes;
// colours alike in their top nColorBits bits are one.
std::vector<CQuantizer::Point> CQuantizer::CountedPoints() const
{
    std::vector<Point> vecPoints;
    if (!bExactOverflow.load(std::memory_order_acquire)) {
        for (const ExactColor& c : vecExact) {
            const uint32_t r = c.nColor >> 16, g = (c.nColor >> 8) & 0xff, b = c.nColor & 0xff;
            vecPoints.push_back(Point {
                ColorCode(r, g, b), c.nPixels, r * c.nPixels, g * c.nPixels, b * c.nPixels });
        }
        std::sort(vecPoints.begin(), vecPoints.end(),
            [](const Point& a, const Point& b) { return a.nCode < b.nCode; });
    } else {
        for (uint32_t k = 0; k < static_cast<uint32_t>(kBucketCount); ++k) {
            const Bucket& bucket = pBuckets[k];
            const uint64_t n = bucket.nPixels.load(std::memory_order_relaxed);
            if (n > 0)
                vecPoints.push_back(Point { k << (3 * (8 - kBucketBits)), n,
                    bucket.nSumRed.load(std::memory_order_relaxed),
                    bucket.nSumGreen.load(std::memory_order_relaxed),
                    bucket.nSumBlue.load(std::memory_order_relaxed) });
        }
    }
    if (nColorBits == 8)
        return vecPoints;
    // Points sorted by code: the ones alike in their top bits are neighbours.
    const int nShift = 3 * (8 - nColorBits);
    std::vector<Point> vecJoined;
    for (const Point& point : vecPoints) {
        if (!vecJoined.empty() && (vecJoined.back().nCode >> nShift) == (point.nCode >> nShift)) {
            Point& last = vecJoined.back();
            last.nPixels += point.nPixels;
            last.nSumRed += point.nSumRed;
            last.nSumGreen += point.nSumGreen;
            last.nSumBlue += point.nSumBlue;
        } else {
            vecJoined.push_back(point);
        }
    }
    return vecJoined;
}

namespace {

// |S|^2 / n for a set of pixels (S: their sum of colours, n: their count). A set's squared error
// around its mean is its pixels' sum of squares minus this, so between two ways of dividing the
// same pixels, the one with the larger total of this term has the smaller error.
double Concentration(const CQuantizer::Point& p)
{
    const double r = static_cast<double>(p.nSumRed);
    const double g = static_cast<double>(p.nSumGreen);
    const double b = static_cast<double>(p.nSumBlue);
    return (r * r + g * g + b * b) / static_cast<double>(p.nPixels);
}

void AddTo(CQuantizer::Point& sum, const CQuantizer::Point& p)
{
    sum.nPixels += p.nPixels;
    sum.nSumRed += p.nSumRed;
    sum.nSumGreen += p.nSumGreen;
    sum.nSumBlue += p.nSumBlue;
}

CQuantizer::Point Minus(const CQuantizer::Point& a, const CQuantizer::Point& b)
{
    return CQuantizer::Point { 0, a.nPixels - b.nPixels, a.nSumRed - b.nSumRed,
        a.nSumGreen - b.nSumGreen, a.nSumBlue - b.nSumBlue };
}

// Divides the counted colours into at most nMax boxes, one palette colour each: every step cuts
// the box with the largest squared error (over its pixels, around its mean) in two, across the
// channel and at the value where the two halves' errors add up to the least.
class BoxSplitter {
public:
    explicit BoxSplitter(const std::vector<CQuantizer::Point>& vecPoints)
    {
        for (const CQuantizer::Point& point : vecPoints) {
            const CxRgbQuad q = MeanColor(point);
            vecItems.push_back(Item { point, { q.rgbRed, q.rgbGreen, q.rgbBlue } });
        }
    }

    // The boxes' sums, in the order the boxes were made.
    std::vector<CQuantizer::Point> Split(int nMax)
    {
        vecBoxes.clear();
        AddBox(0, vecItems.size());
        while (static_cast<int>(vecBoxes.size()) < nMax && !queue.empty()) {
            const size_t nBox = queue.top().second;
            queue.pop();
            Cut(nBox);
        }
        std::vector<CQuantizer::Point> vecOut;
        for (const Box& box : vecBoxes)
            vecOut.push_back(box.sum);
        return vecOut;
    }

private:
    struct Item {
        CQuantizer::Point point;
        std::array<uint8_t, 3> arrMean; // red, green, blue
    };
    struct Box {
        size_t nBegin, nEnd; // its items
        CQuantizer::Point sum;
    };
    // Largest error first; on ties the box made first.
    struct ByError {
        bool operator()(
            const std::pair<double, size_t>& a, const std::pair<double, size_t>& b) const
        {
            return a.first < b.first || (a.first == b.first && a.second > b.second);
        }
    };

    // Sets box nBox (a new one when nBox is the box count) to items [nBegin, nEnd) and queues it
    // when it can be cut.
    void SetBox(size_t nBox, size_t nBegin, size_t nEnd)
    {
        Box box { nBegin, nEnd, CQuantizer::Point { 0, 0, 0, 0, 0 } };
        double fInner = 0;
        for (size_t k = nBegin; k < nEnd; ++k) {
            AddTo(box.sum, vecItems[k].point);
            fInner += Concentration(vecItems[k].point);
        }
        if (nBox == vecBoxes.size())
            vecBoxes.push_back(box);
        else
            vecBoxes[nBox] = box;
        const double fError = fInner - Concentration(box.sum);
        if (nEnd - nBegin > 1 && fError > 0)
            queue.emplace(fError, nBox);
    }
    void AddBox(size_t nBegin, size_t nEnd) { SetBox(vecBoxes.size(), nBegin, nEnd); }

    void Cut(size_t nBox)
    {
        const Box box = vecBoxes[nBox];
        std::array<std::array<CQuantizer::Point, 256>, 3> arrBins {};
        for (size_t k = box.nBegin; k < box.nEnd; ++k)
            for (size_t c = 0; c < 3; ++c)
                AddTo(arrBins[c][vecItems[k].arrMean[c]], vecItems[k].point);
        // The halves' error is least where the sum of their concentrations is largest.
        double fBest = -1;
        size_t nChannel = 0;
        int nValue = -1;
        for (size_t c = 0; c < 3; ++c) {
            CQuantizer::Point left { 0, 0, 0, 0, 0 };
            for (int v = 0; v < 255; ++v) {
                AddTo(left, arrBins[c][static_cast<size_t>(v)]);
                if (left.nPixels == 0 || left.nPixels == box.sum.nPixels)
                    continue;
                const double fScore = Concentration(left) + Concentration(Minus(box.sum, left));
                if (fScore > fBest) {
                    fBest = fScore;
                    nChannel = c;
                    nValue = v;
                }
            }
        }
        if (nValue < 0)
            return;
        const auto itMid
            = std::stable_partition(vecItems.begin() + static_cast<std::ptrdiff_t>(box.nBegin),
                vecItems.begin() + static_cast<std::ptrdiff_t>(box.nEnd),
                [&](const Item& item) { return item.arrMean[nChannel] <= nValue; });
        const size_t nMid = static_cast<size_t>(itMid - vecItems.begin());
        // The lower half keeps the box's place, the upper half is a new box.
        SetBox(nBox, box.nBegin, nMid);
        AddBox(nMid, box.nEnd);
    }

    std::vector<Item> vecItems;
    std::vector<Box> vecBoxes;
    std::priority_queue<std::pair<double, size_t>, std::vector<std::pair<double, size_t>>, ByError>
        queue;
};

// Below this many counted colours a plain scan of the palette finds the nearest entries sooner
// than building a search would.
constexpr size_t kScanPoints = 16384;

// The entry at the smallest squared distance from c, the first on ties.
size_t NearestByScan(const std::vector<CxRgbQuad>& vecColors, const CxRgbQuad& c)
{
    size_t nBest = 0;
    int nBestDist = 0x7fffffff;
    for (size_t i = 0; i < vecColors.size(); ++i) {
        const int dr = c.rgbRed - vecColors[i].rgbRed;
        const int dg = c.rgbGreen - vecColors[i].rgbGreen;
        const int db = c.rgbBlue - vecColors[i].rgbBlue;
        const int d = dr * dr + dg * dg + db * db;
        if (d < nBestDist) {
            nBestDist = d;
            nBest = i;
        }
    }
    return nBest;
}

// Moves every palette colour to the mean of the counted colours that are nearest to it (as the
// mapping finds nearest), a few rounds or until nothing moves. A colour nothing is nearest to
// stays where it is.
void Refine(const std::vector<CQuantizer::Point>& vecPoints, std::vector<CxRgbQuad>& vecColors)
{
    const size_t nColors = vecColors.size();
    std::vector<CxRgbQuad> vecMeans(vecPoints.size());
    for (size_t k = 0; k < vecPoints.size(); ++k)
        vecMeans[k] = MeanColor(vecPoints[k]);
    for (int nRound = 0; nRound < kRefineRounds; ++nRound) {
        std::vector<CQuantizer::Point> vecSums(nColors, CQuantizer::Point { 0, 0, 0, 0, 0 });
        if (vecPoints.size() <= kScanPoints) {
            for (size_t k = 0; k < vecPoints.size(); ++k)
                AddTo(vecSums[NearestByScan(vecColors, vecMeans[k])], vecPoints[k]);
        } else {
            // The search takes a full table; the padding repeats entry 0, which wins every tie.
            std::vector<CxRgbQuad> vecPalette(256, vecColors[0]);
            std::copy(vecColors.begin(), vecColors.end(), vecPalette.begin());
            const CxPaletteSearch search(vecPalette.data());
            for (size_t k = 0; k < vecPoints.size(); ++k) {
                const CxRgbQuad& c = vecMeans[k];
                AddTo(vecSums[static_cast<size_t>(search.Nearest(c.rgbRed, c.rgbGreen, c.rgbBlue))],
                    vecPoints[k]);
            }
        }
        bool bMoved = false;
        for (size_t i = 0; i < nColors; ++i) {
            if (vecSums[i].nPixels == 0)
                continue;
            const CxRgbQuad q = MeanColor(vecSums[i]);
            if (q.rgbRed != vecColors[i].rgbRed || q.rgbGreen != vecColors[i].rgbGreen
                || q.rgbBlue != vecColors[i].rgbBlue) {
                vecColors[i] = q;
                bMoved = true;
            }
        }
        if (!bMoved)
            break;
    }
}

} // namespace

void CQuantizer::Build()
{
    if (bBuilt)
        return;
    bBuilt = true;
    const std::vector<Point> vecPoints = CountedPoints();
    if (static_cast<int>(vecPoints.size()) <= nMaxColors) {
        for (const Point& point : vecPoints)
            vecPalette.push_back(MeanColor(point));
        return;
    }
    for (const Point& box : BoxSplitter(vecPoints).Split(nMaxColors))
        vecPalette.push_back(MeanColor(box));
    Refine(vecPoints, vecPalette);
}

int CQuantizer::GetColorCount()
{
    Build();
    return static_cast<int>(vecPalette.size());
}

void CQuantizer::SetColorTable(CxRgbQuad* pPalette)
{
    Build();
    const CxRgbQuad fill = vecPalette.empty() ? CxRgbQuad() : vecPalette[0];
    std::copy(vecPalette.begin(), vecPalette.end(), pPalette);
    std::fill(pPalette + vecPalette.size(), pPalette + nMaxColors, fill);
}
