#pragma once
// The octree colour quantizer shared by all frames of a recording. Every pixel of every frame is
// counted first, so the tree is reduced once, on complete statistics: merges made while frames
// are still arriving can never be undone, and a merge that looks cheap on the pixels seen so far
// can cost far more by the end. Counting is order-free (exact integer sums), so frames may be fed
// from any number of threads in any order and the palette is the same.
//
// The counted colours become the tree's leaves: the exact colours while a recording holds at most
// kExactLimit of them, otherwise cubes of 4x4x4 colours (6 levels) with the exact sums of their
// pixels. The tree is then reduced to nMaxColors leaves by merging, each time, the node whose
// children each hold one leaf and whose merge adds the least squared error over all pixels.
// Finally a few refinement rounds move every palette colour to the mean of the counted colours
// nearest to it, which the cube-shaped leaves of an octree cannot reach on their own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "recording/cximage.h"

class CQuantizer {
public:
    // Counted colours are kept exactly up to this many distinct ones.
    static constexpr int kExactLimit = 32768;

    // At most nMaxColors palette colours (1 to 256); nColorBits (1 to 8) levels of the tree.
    CQuantizer(int nMaxColors, int nColorBits);
    ~CQuantizer();

    // Counts every pixel of a 24-bit bitmap. May be called from several threads at once; the
    // result does not depend on the order of the calls. Returns false (and counts nothing) for
    // another depth or an empty bitmap. Not to be called after GetColorCount or SetColorTable.
    bool ProcessImage(const CxDib* pDib);

    // Number of palette colours the counted pixels give (0 when nothing was counted). Builds the
    // palette on the first call.
    int GetColorCount();

    // Writes the palette colours to the first GetColorCount() entries of pPalette in tree order,
    // and repeats the first of them in the remaining entries up to nMaxColors (black when
    // nothing was fed), so an unused entry never wins a nearest-colour search.
    void SetColorTable(CxRgbQuad* pPalette);

    // A counted colour (or cube of colours): its place in the tree and its pixels' sums.
    struct Point {
        uint32_t nCode; // the 8-bit channels' bits interleaved, red highest, top bits first
        uint64_t nPixels, nSumRed, nSumGreen, nSumBlue;
    };

private:
    struct Bucket;
    struct LocalCounts;

    struct ExactColor {
        uint32_t nColor; // 0xRRGGBB
        uint64_t nPixels;
    };

    bool CountExact(const CxDib* pDib);
    void PourIntoBuckets(const std::vector<ExactColor>& vecColors);
    void SetOverflow();
    void CountBuckets(const CxDib* pDib);
    std::vector<Point> CountedPoints() const;
    void Build();

    int nMaxColors;
    int nColorBits;
    std::unique_ptr<Bucket[]> pBuckets; // 64 x 64 x 64 cubes, by interleaved code
    std::mutex mutexExact; // guards vecExact
    std::vector<ExactColor> vecExact; // sorted by colour; kept while at most kExactLimit
    std::atomic<bool> bExactOverflow { false };
    bool bBuilt = false;
    std::vector<CxRgbQuad> vecPalette;
};
