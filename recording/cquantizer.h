#pragma once
// The octree colour quantizer shared by all frames of a recording. Every pixel goes into one
// tree, 1 bit of each channel per level; whenever the tree holds more leaves than the colours
// allowed, a node whose children each hold one leaf is merged into one leaf: one of the deepest
// such nodes, and of those the one whose merge adds the least squared error (over the merged
// pixels, to the merged mean). Pixels are fed in a fixed order, so every run gives the same tree.

#include <cstdint>
#include <vector>

#include "recording/cximage.h"

class CQuantizer {
public:
    // At most nMaxColors leaves (1 to 256), nColorBits levels (1 to 8; bits per channel used).
    CQuantizer(int nMaxColors, int nColorBits);

    // Feeds every pixel of a 24-bit bitmap, rows interleaved in a fixed order. Stretches equal to
    // the previous bitmap's are counted in one go; the tree comes out exactly as if each pixel
    // were fed alone. Returns false (and feeds nothing) for another depth or an empty bitmap.
    bool ProcessImage(const CxDib* pDib);

    // Number of leaves, that is of palette colours the tree gives.
    int GetColorCount() const { return nLeafCount; }

    // Writes the leaves' mean colours, rounded, to the first GetColorCount() entries of pPalette
    // in tree order, and repeats the first of them in the remaining entries up to nMaxColors
    // (black when nothing was fed), so an unused entry never wins a nearest-colour search.
    void SetColorTable(CxRgbQuad* pPalette) const;

private:
    struct Node {
        int32_t arrChild[8];
        int32_t nParent;
        int32_t nLeaves; // leaves in the subtree
        int32_t nCandidatePos; // position in vecCandidates, -1 when not a merge candidate
        uint32_t nVersion; // bumped when the slot is freed, so stale cache entries are seen
        uint8_t nChildren;
        uint8_t nDepth;
        bool bLeaf;
        bool bDirty; // leaf: pixels added since the last reduction; candidate: cost outdated
        uint64_t nPixels, nSumRed, nSumGreen, nSumBlue; // leaves only
        double fCost; // candidates only: the error the merge would add
    };
    struct CacheEntry {
        uint32_t nKey; // colour | 1 << 24, 0 when empty
        int32_t nNode;
        uint32_t nVersion;
    };

    int32_t NewNode(int32_t nParent, uint8_t nDepth);
    void FreeSubtree(int32_t n);
    int32_t FindLeaf(uint32_t nColor);
    int32_t InsertLeaf(uint32_t nColor);
    void AddSums(int32_t nLeaf, uint64_t nPixels, uint64_t nRed, uint64_t nGreen, uint64_t nBlue);
    void AddPixels(int32_t nLeaf, uint32_t nColor, uint64_t nCount);
    int32_t LeafFor(uint32_t nColor);
    void FlushPending();
    void SetRowOrder(int h);
    struct Chunk;
    struct Memo;
    bool AddChunk(const Chunk& chunk);
    void FeedSpan(const uint8_t* p, Memo* pMemo, int nLen, Chunk& chunk);
    void UpdateCandidate(int32_t n);
    double MergeCost(int32_t n) const;
    int32_t LeafBelow(int32_t n) const;
    void Reduce();
    void Merge(int32_t n);
    void CollectColors(int32_t n, CxRgbQuad*& pOut) const;

    // Pixels counted for one leaf but not yet added to it.
    struct Pending {
        int32_t nLeaf = -1;
        uint64_t nPixels = 0, nSumRed = 0, nSumGreen = 0, nSumBlue = 0;
    };
    // What the pixel at one place of the previous frame was and which leaf took it.
    struct Memo {
        uint32_t nColor;
        int32_t nNode;
        uint32_t nVersion;
    };

    // A stretch of kChunkPixels pixels of one row in the previous frame: the leaves that took its
    // pixels and what each got, so an unchanged stretch is counted without visiting its pixels.
    static constexpr int kChunkPixels = 32;
    static constexpr int kChunkEntries = 8;
    struct ChunkEntry {
        int32_t nLeaf;
        uint32_t nVersion;
        uint32_t nPixels, nSumRed, nSumGreen, nSumBlue;
    };
    struct Chunk {
        int nEntries = 0; // 0: nothing recorded (first frame, or too many leaves)
        ChunkEntry arrEntries[kChunkEntries];
    };

    int nMaxColors;
    int nColorBits;
    int nLeafCount = 0;
    std::vector<Node> vecNodes;
    std::vector<int32_t> vecFree;
    std::vector<int32_t> vecCandidates;
    std::vector<int32_t> vecDirtyLeaves;
    std::vector<CacheEntry> vecCache;
    Pending pending;
    bool bCountedAlone = false; // set by LeafFor when it counted the pixel itself
    int nMemoWidth = 0;
    int nMemoHeight = 0;
    std::vector<Memo> vecMemo; // per pixel of the previous frame
    std::vector<uint8_t> vecPrevBits; // the previous frame's pixels, rows without padding
    std::vector<Chunk> vecChunks;
    int nChunksPerRow = 0;
    uint32_t nLastColor = 0; // the pixel fed last and its leaf (-1: none yet)
    int32_t nLastLeaf = -1;
    std::vector<int> vecRowOrder; // the order in which ProcessImage visits the stored rows
};
