#pragma once
// The colour quantizer shared by all frames of a recording. Every pixel of every frame is counted
// first and the palette is chosen once, from complete counts: a palette reduced while frames are
// still arriving makes merges that can never be undone, and one that looks cheap on the pixels
// seen so far can cost far more by the end. Counting is order-free (exact integer sums), so frames
// may be fed from any number of threads in any order and the palette is the same.
//
// Colours are counted in an octree's terms: exactly while a recording holds at most kExactLimit
// of them, otherwise in the tree's level-6 cubes (4x4x4 colours) with the exact sums of their
// pixels. Cutting the colour space into cubes wastes entries, though: a recording's colours
// crowd along a few surfaces and gradients, so the palette is cut to fit them instead. Starting
// from one box of all counted colours, the box whose pixels lie farthest from their mean (the
// largest squared error) is cut in two, across one channel, where the halves' errors add up to
// the least, until nMaxColors boxes are made. A few refinement rounds then move every colour to
// the mean of the counted colours nearest to it, which boxes with flat sides cannot reach.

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

    // At most nMaxColors palette colours (1 to 256); colours alike in their top nColorBits bits
    // (1 to 8) of each channel count as one.
    CQuantizer(int nMaxColors, int nColorBits);
    ~CQuantizer();

    // Counts every pixel of a 24-bit bitmap, except the transparent ones of a bitmap with an
    // alpha plane. May be called from several threads at once; the result does not depend on the
    // order of the calls. Returns false (and counts nothing) for another depth or an empty
    // bitmap. Not to be called after GetColorCount or SetColorTable.
    bool ProcessImage(const CxDib* pDib);

    // Changes the most palette colours (1 to 256) after counting, before the palette is built
    // (later calls change nothing): the counts do not depend on it, so the caller can decide once
    // it has seen every frame, for instance to keep an entry free for transparency.
    void SetMaxColors(int nMaxColors);

    // Number of palette colours the counted pixels give (0 when nothing was counted). Builds the
    // palette on the first call.
    int GetColorCount();

    // Writes the palette colours to the first GetColorCount() entries of pPalette (the counted
    // colours in tree order when they fit, else the boxes in the order they were made),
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
    std::unique_ptr<Bucket[]> pBuckets; // 64 x 64 x 64 cubes, by interleaved code, once needed
    std::mutex mutexExact; // guards vecExact
    std::vector<ExactColor> vecExact; // sorted by colour; kept while at most kExactLimit
    std::atomic<bool> bExactOverflow { false };
    bool bBuilt = false;
    std::vector<CxRgbQuad> vecPalette;
};
