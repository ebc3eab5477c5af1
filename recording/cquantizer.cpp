#include "recording/cquantizer.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int kCacheBits = 16;
constexpr uint32_t kCacheValid = 1u << 24;

inline uint32_t CacheSlot(uint32_t nColor) { return (nColor * 2654435761u) >> (32 - kCacheBits); }

// Octant of a colour at a node of the given depth: one bit of each channel, red highest.
inline int Octant(uint32_t nColor, int nDepth)
{
    const int nShift = 7 - nDepth;
    const uint32_t r = (nColor >> 16) & 0xff;
    const uint32_t g = (nColor >> 8) & 0xff;
    const uint32_t b = nColor & 0xff;
    return static_cast<int>(
        (((r >> nShift) & 1) << 2) | (((g >> nShift) & 1) << 1) | ((b >> nShift) & 1));
}

} // namespace

CQuantizer::CQuantizer(int nMaxColorsIn, int nColorBitsIn)
    : nMaxColors(std::clamp(nMaxColorsIn, 1, 256))
    , nColorBits(std::clamp(nColorBitsIn, 1, 8))
    , vecCache(size_t(1) << kCacheBits, CacheEntry { 0, -1, 0 })
{
    NewNode(-1, 0); // the root, an internal node even while empty
}

int32_t CQuantizer::NewNode(int32_t nParent, uint8_t nDepth)
{
    int32_t n;
    if (!vecFree.empty()) {
        n = vecFree.back();
        vecFree.pop_back();
    } else {
        n = static_cast<int32_t>(vecNodes.size());
        vecNodes.emplace_back();
        vecNodes.back().nVersion = 0;
    }
    Node& node = vecNodes[static_cast<size_t>(n)];
    std::fill(std::begin(node.arrChild), std::end(node.arrChild), -1);
    node.nParent = nParent;
    node.nLeaves = 0;
    node.nCandidatePos = -1;
    node.nChildren = 0;
    node.nDepth = nDepth;
    node.bLeaf = false;
    node.bDirty = false;
    node.nPixels = node.nSumRed = node.nSumGreen = node.nSumBlue = 0;
    node.fCost = 0;
    return n;
}

void CQuantizer::FreeSubtree(int32_t n)
{
    Node& node = vecNodes[static_cast<size_t>(n)];
    for (int32_t c : node.arrChild)
        if (c >= 0)
            FreeSubtree(c);
    node.nVersion++;
    node.bLeaf = false;
    node.bDirty = false;
    vecFree.push_back(n);
}

// The leaf that holds nColor, or -1 when the colour falls where no leaf is yet. Changes nothing
// in the tree.
int32_t CQuantizer::FindLeaf(uint32_t nColor)
{
    CacheEntry& entry = vecCache[CacheSlot(nColor)];
    if (entry.nKey == (nColor | kCacheValid)
        && vecNodes[static_cast<size_t>(entry.nNode)].nVersion == entry.nVersion)
        return entry.nNode;
    int32_t n = 0;
    while (!vecNodes[static_cast<size_t>(n)].bLeaf) {
        const Node& node = vecNodes[static_cast<size_t>(n)];
        n = node.arrChild[Octant(nColor, node.nDepth)];
        if (n < 0)
            return -1;
    }
    entry = CacheEntry { nColor | kCacheValid, n, vecNodes[static_cast<size_t>(n)].nVersion };
    return n;
}

// Adds a leaf for a colour that falls where no leaf is yet (FindLeaf gave -1): a path of
// single-child nodes from the node where the colour's path stops down to a leaf at the deepest
// level. Returns the new leaf.
int32_t CQuantizer::InsertLeaf(uint32_t nColor)
{
    int32_t n = 0;
    for (;;) {
        const Node& node = vecNodes[static_cast<size_t>(n)];
        const int32_t nChild = node.arrChild[Octant(nColor, node.nDepth)];
        if (nChild < 0)
            break;
        n = nChild;
    }
    // One leaf more for this node and every ancestor.
    const int32_t nBranch = n;
    int32_t nParent = n;
    for (int d = vecNodes[static_cast<size_t>(n)].nDepth + 1; d <= nColorBits; ++d) {
        const int32_t nChild = NewNode(nParent, static_cast<uint8_t>(d));
        Node& parent = vecNodes[static_cast<size_t>(nParent)];
        parent.arrChild[Octant(nColor, parent.nDepth)] = nChild;
        parent.nChildren++;
        vecNodes[static_cast<size_t>(nChild)].nLeaves = 1;
        nParent = nChild;
    }
    vecNodes[static_cast<size_t>(nParent)].bLeaf = true;
    for (int32_t a = nBranch; a >= 0; a = vecNodes[static_cast<size_t>(a)].nParent) {
        vecNodes[static_cast<size_t>(a)].nLeaves++;
        UpdateCandidate(a);
    }
    nLeafCount++;
    return nParent;
}

// Adds pixels to a leaf's sums and marks it for the next reduction's cost refresh.
void CQuantizer::AddSums(
    int32_t nLeaf, uint64_t nPixels, uint64_t nRed, uint64_t nGreen, uint64_t nBlue)
{
    Node& leaf = vecNodes[static_cast<size_t>(nLeaf)];
    leaf.nPixels += nPixels;
    leaf.nSumRed += nRed;
    leaf.nSumGreen += nGreen;
    leaf.nSumBlue += nBlue;
    if (!leaf.bDirty) {
        leaf.bDirty = true;
        vecDirtyLeaves.push_back(nLeaf);
    }
}

void CQuantizer::AddPixels(int32_t nLeaf, uint32_t nColor, uint64_t nCount)
{
    AddSums(nLeaf, nCount, nCount * ((nColor >> 16) & 0xff), nCount * ((nColor >> 8) & 0xff),
        nCount * (nColor & 0xff));
}

// Pixels bound for one leaf are summed locally and added in one go; the sums must be in the tree
// before anything that can change it (a new leaf and the reduction it may cause), which is what
// keeps the result equal to feeding the pixels one at a time.
void CQuantizer::FlushPending()
{
    if (pending.nLeaf >= 0 && pending.nPixels > 0)
        AddSums(
            pending.nLeaf, pending.nPixels, pending.nSumRed, pending.nSumGreen, pending.nSumBlue);
    pending = Pending();
}

// The leaf that holds nColor; a colour that falls where no leaf is yet goes in alone, with the
// reduction it may cause.
int32_t CQuantizer::LeafFor(uint32_t nColor)
{
    int32_t nLeaf = FindLeaf(nColor);
    if (nLeaf >= 0)
        return nLeaf;
    FlushPending();
    nLeaf = InsertLeaf(nColor);
    AddPixels(nLeaf, nColor, 1);
    if (nLeafCount > nMaxColors)
        Reduce();
    // The pixel is counted here, before the reduction it caused; the caller skips it and gets
    // the leaf that holds its colour now, for the pixels that follow.
    bCountedAlone = true;
    return FindLeaf(nColor);
}

// Rows go in interleaved: every 64th row first, then the rows halfway between, and so on (the
// offsets 0..63 in bit-reversed order). A picture's colours usually change from top to bottom; in
// this order the pixels seen early stand for the whole picture, so the merges made early, which
// can never be undone, are the right ones.
void CQuantizer::SetRowOrder(int h)
{
    constexpr int kStrideBits = 6;
    vecRowOrder.clear();
    for (int k = 0; k < (1 << kStrideBits); ++k) {
        int nOffset = 0;
        for (int b = 0; b < kStrideBits; ++b)
            if (k & (1 << b))
                nOffset |= 1 << (kStrideBits - 1 - b);
        for (int y = nOffset; y < h; y += 1 << kStrideBits)
            vecRowOrder.push_back(y);
    }
}

bool CQuantizer::ProcessImage(const CxDib* pDib)
{
    if (!pDib || pDib->nBpp != 24 || pDib->nWidth < 1 || pDib->nHeight < 1 || !pDib->pBits)
        return false;
    const int w = pDib->nWidth;
    const int h = pDib->nHeight;
    if (w != nMemoWidth || h != nMemoHeight) {
        nMemoWidth = w;
        nMemoHeight = h;
        vecMemo.assign(static_cast<size_t>(w) * static_cast<size_t>(h), Memo { 0, -1, 0 });
        vecPrevBits.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 3, 0);
        nChunksPerRow = (w + kChunkPixels - 1) / kChunkPixels;
        vecChunks.assign(static_cast<size_t>(nChunksPerRow) * static_cast<size_t>(h), Chunk());
        SetRowOrder(h);
    }
    nLastLeaf = -1;
    for (int y : vecRowOrder) {
        const uint8_t* pRow
            = pDib->pBits + static_cast<size_t>(y) * static_cast<size_t>(pDib->nEffWidth);
        uint8_t* pPrev = vecPrevBits.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 3;
        Chunk* pChunk
            = vecChunks.data() + static_cast<size_t>(y) * static_cast<size_t>(nChunksPerRow);
        Memo* pMemo = vecMemo.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
        for (int x = 0; x < w; x += kChunkPixels, ++pChunk) {
            const int nLen = std::min(kChunkPixels, w - x);
            const size_t nBytes = static_cast<size_t>(nLen) * 3;
            if (!std::memcmp(pRow + 3 * x, pPrev + 3 * x, nBytes) && AddChunk(*pChunk))
                continue;
            FeedSpan(pRow + 3 * x, pMemo + x, nLen, *pChunk);
            std::memcpy(pPrev + 3 * x, pRow + 3 * x, nBytes);
        }
    }
    FlushPending();
    return true;
}

// A stretch of pixels equal to the same stretch of the previous frame goes to the same leaves
// again, as long as those leaves all still exist (a leaf that exists is still where its colours
// lead), and no new leaf can come of it: its sums are added as they were counted last time.
bool CQuantizer::AddChunk(const Chunk& chunk)
{
    if (chunk.nEntries == 0)
        return false;
    for (int k = 0; k < chunk.nEntries; ++k) {
        const ChunkEntry& e = chunk.arrEntries[k];
        const Node& leaf = vecNodes[static_cast<size_t>(e.nLeaf)];
        if (leaf.nVersion != e.nVersion || !leaf.bLeaf)
            return false;
    }
    for (int k = 0; k < chunk.nEntries; ++k) {
        const ChunkEntry& e = chunk.arrEntries[k];
        AddSums(e.nLeaf, e.nPixels, e.nSumRed, e.nSumGreen, e.nSumBlue);
    }
    return true;
}

// Feeds nLen pixels one by one and records, for the next frame, which leaves took them.
void CQuantizer::FeedSpan(const uint8_t* p, Memo* pMemo, int nLen, Chunk& chunk)
{
    int nEntries = 0;
    int nLastEntry = -1; // the entry of the previous pixel of this span
    bool bOverflow = false;
    for (int x = 0; x < nLen; ++x, p += 3, ++pMemo) {
        const uint32_t nColor = (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
        if (nColor == nLastColor && nLastEntry >= 0 && pending.nLeaf == nLastLeaf) {
            // Same colour as the previous pixel: same leaf (the tree changes only in LeafFor),
            // same entry, same pending sums.
            if (pMemo->nNode != nLastLeaf || pMemo->nColor != nColor) {
                pMemo->nColor = nColor;
                pMemo->nNode = nLastLeaf;
                pMemo->nVersion = vecNodes[static_cast<size_t>(nLastLeaf)].nVersion;
            }
            ChunkEntry& e = chunk.arrEntries[nLastEntry];
            e.nPixels++;
            e.nSumRed += nColor >> 16;
            e.nSumGreen += (nColor >> 8) & 0xff;
            e.nSumBlue += nColor & 0xff;
            pending.nPixels++;
            pending.nSumRed += nColor >> 16;
            pending.nSumGreen += (nColor >> 8) & 0xff;
            pending.nSumBlue += nColor & 0xff;
            continue;
        }
        int32_t nLeaf;
        bool bCounted = false;
        if (nColor == nLastColor && nLastLeaf >= 0) {
            // The previous pixel's leaf: valid until the tree changes, and only LeafFor changes it.
            nLeaf = nLastLeaf;
        } else if (pMemo->nNode >= 0 && pMemo->nColor == nColor
            && vecNodes[static_cast<size_t>(pMemo->nNode)].nVersion == pMemo->nVersion) {
            // The leaf of the pixel at this place in the previous frame.
            nLeaf = pMemo->nNode;
        } else {
            bCountedAlone = false;
            nLeaf = LeafFor(nColor);
            bCounted = bCountedAlone;
        }
        if (pMemo->nNode != nLeaf || pMemo->nColor != nColor) {
            pMemo->nColor = nColor;
            pMemo->nNode = nLeaf;
            pMemo->nVersion = vecNodes[static_cast<size_t>(nLeaf)].nVersion;
        }
        nLastColor = nColor;
        nLastLeaf = nLeaf;
        nLastEntry = -1;
        if (!bOverflow) {
            const uint32_t nVersion = vecNodes[static_cast<size_t>(nLeaf)].nVersion;
            int k = nEntries - 1;
            while (k >= 0
                && (chunk.arrEntries[k].nLeaf != nLeaf || chunk.arrEntries[k].nVersion != nVersion))
                --k;
            if (k < 0 && nEntries == kChunkEntries) {
                bOverflow = true;
            } else {
                if (k < 0) {
                    k = nEntries++;
                    chunk.arrEntries[k] = ChunkEntry { nLeaf, nVersion, 0, 0, 0, 0 };
                }
                ChunkEntry& e = chunk.arrEntries[k];
                e.nPixels++;
                e.nSumRed += nColor >> 16;
                e.nSumGreen += (nColor >> 8) & 0xff;
                e.nSumBlue += nColor & 0xff;
                nLastEntry = bCounted ? -1 : k;
            }
        }
        if (bCounted)
            continue;
        if (nLeaf != pending.nLeaf) {
            FlushPending();
            pending.nLeaf = nLeaf;
        }
        pending.nPixels++;
        pending.nSumRed += nColor >> 16;
        pending.nSumGreen += (nColor >> 8) & 0xff;
        pending.nSumBlue += nColor & 0xff;
    }
    chunk.nEntries = bOverflow ? 0 : nEntries;
}

// A node is a merge candidate when it has two or more children and each holds a single leaf.
void CQuantizer::UpdateCandidate(int32_t n)
{
    Node& node = vecNodes[static_cast<size_t>(n)];
    const bool bCandidate = !node.bLeaf && node.nChildren >= 2 && node.nLeaves == node.nChildren;
    if (bCandidate && node.nCandidatePos < 0) {
        node.nCandidatePos = static_cast<int32_t>(vecCandidates.size());
        node.bDirty = true;
        vecCandidates.push_back(n);
    } else if (!bCandidate && node.nCandidatePos >= 0) {
        const int32_t nLast = vecCandidates.back();
        vecCandidates[static_cast<size_t>(node.nCandidatePos)] = nLast;
        vecNodes[static_cast<size_t>(nLast)].nCandidatePos = node.nCandidatePos;
        vecCandidates.pop_back();
        node.nCandidatePos = -1;
    }
}

int32_t CQuantizer::LeafBelow(int32_t n) const
{
    while (!vecNodes[static_cast<size_t>(n)].bLeaf) {
        const Node& node = vecNodes[static_cast<size_t>(n)];
        n = *std::find_if(
            std::begin(node.arrChild), std::end(node.arrChild), [](int32_t c) { return c >= 0; });
    }
    return n;
}

// Squared error added by merging the leaves under n into one: sum of |S|^2 / count over the
// leaves minus the same for the merged leaf (S being a leaf's sum of colours).
double CQuantizer::MergeCost(int32_t n) const
{
    double fBefore = 0, fCount = 0, fRed = 0, fGreen = 0, fBlue = 0;
    for (int32_t c : vecNodes[static_cast<size_t>(n)].arrChild) {
        if (c < 0)
            continue;
        const Node& leaf = vecNodes[static_cast<size_t>(LeafBelow(c))];
        const double r = static_cast<double>(leaf.nSumRed);
        const double g = static_cast<double>(leaf.nSumGreen);
        const double b = static_cast<double>(leaf.nSumBlue);
        const double k = static_cast<double>(leaf.nPixels);
        fBefore += (r * r + g * g + b * b) / k;
        fCount += k;
        fRed += r;
        fGreen += g;
        fBlue += b;
    }
    return fBefore - (fRed * fRed + fGreen * fGreen + fBlue * fBlue) / fCount;
}

void CQuantizer::Reduce()
{
    // Costs change only where pixels arrived since the last reduction: refresh those candidates.
    for (int32_t nLeaf : vecDirtyLeaves) {
        Node& leaf = vecNodes[static_cast<size_t>(nLeaf)];
        if (!leaf.bLeaf || !leaf.bDirty)
            continue;
        leaf.bDirty = false;
        int32_t a = leaf.nParent;
        while (a >= 0 && vecNodes[static_cast<size_t>(a)].nChildren == 1)
            a = vecNodes[static_cast<size_t>(a)].nParent;
        if (a >= 0 && vecNodes[static_cast<size_t>(a)].nCandidatePos >= 0)
            vecNodes[static_cast<size_t>(a)].bDirty = true;
    }
    vecDirtyLeaves.clear();
    while (nLeafCount > nMaxColors && !vecCandidates.empty()) {
        // Only the deepest candidates are merged: a merge makes a leaf that takes every later
        // pixel of its cube, so merging high in the tree early, however cheap it looks on the
        // pixels seen so far, costs far more by the end. Among those, the cheapest merge.
        int nDeepest = 0;
        for (int32_t n : vecCandidates)
            nDeepest = std::max<int>(nDeepest, vecNodes[static_cast<size_t>(n)].nDepth);
        int32_t nBest = -1;
        double fBest = 0;
        for (int32_t n : vecCandidates) {
            Node& node = vecNodes[static_cast<size_t>(n)];
            if (node.nDepth != nDeepest)
                continue;
            if (node.bDirty) {
                node.fCost = MergeCost(n);
                node.bDirty = false;
            }
            if (nBest < 0 || node.fCost < fBest) {
                nBest = n;
                fBest = node.fCost;
            }
        }
        Merge(nBest);
    }
}

void CQuantizer::Merge(int32_t n)
{
    uint64_t nPixels = 0, nRed = 0, nGreen = 0, nBlue = 0;
    for (int32_t& c : vecNodes[static_cast<size_t>(n)].arrChild) {
        if (c < 0)
            continue;
        const Node& leaf = vecNodes[static_cast<size_t>(LeafBelow(c))];
        nPixels += leaf.nPixels;
        nRed += leaf.nSumRed;
        nGreen += leaf.nSumGreen;
        nBlue += leaf.nSumBlue;
        FreeSubtree(c);
        c = -1;
    }
    Node& merged = vecNodes[static_cast<size_t>(n)];
    const int32_t nGone = merged.nLeaves - 1;
    merged.nChildren = 0;
    merged.bLeaf = true;
    UpdateCandidate(n);
    merged.nLeaves = 1;
    merged.nPixels = nPixels;
    merged.nSumRed = nRed;
    merged.nSumGreen = nGreen;
    merged.nSumBlue = nBlue;
    merged.bDirty = true;
    vecDirtyLeaves.push_back(n);
    nLeafCount -= nGone;
    for (int32_t a = merged.nParent; a >= 0; a = vecNodes[static_cast<size_t>(a)].nParent) {
        vecNodes[static_cast<size_t>(a)].nLeaves -= nGone;
        UpdateCandidate(a);
    }
    // The new leaf's own cost share changed: its branching ancestor, if a candidate, is outdated.
    int32_t a = merged.nParent;
    while (a >= 0 && vecNodes[static_cast<size_t>(a)].nChildren == 1)
        a = vecNodes[static_cast<size_t>(a)].nParent;
    if (a >= 0 && vecNodes[static_cast<size_t>(a)].nCandidatePos >= 0)
        vecNodes[static_cast<size_t>(a)].bDirty = true;
}

void CQuantizer::CollectColors(int32_t n, CxRgbQuad*& pOut) const
{
    const Node& node = vecNodes[static_cast<size_t>(n)];
    if (node.bLeaf) {
        const uint64_t k = node.nPixels;
        pOut->rgbRed = static_cast<uint8_t>((node.nSumRed + k / 2) / k);
        pOut->rgbGreen = static_cast<uint8_t>((node.nSumGreen + k / 2) / k);
        pOut->rgbBlue = static_cast<uint8_t>((node.nSumBlue + k / 2) / k);
        pOut->rgbReserved = 0;
        ++pOut;
        return;
    }
    for (int32_t c : node.arrChild)
        if (c >= 0)
            CollectColors(c, pOut);
}

void CQuantizer::SetColorTable(CxRgbQuad* pPalette) const
{
    CxRgbQuad* pOut = pPalette;
    CollectColors(0, pOut);
    const CxRgbQuad fill = nLeafCount > 0 ? pPalette[0] : CxRgbQuad();
    for (CxRgbQuad* p = pPalette + nLeafCount; p < pPalette + nMaxColors; ++p)
        *p = fill;
}
