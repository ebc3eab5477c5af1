#include "recording/cquantizer.h"

#include <algorithm>

namespace {

constexpr int kCacheBits = 16;
constexpr uint32_t kCacheValid = 1u << 24;

inline uint32_t CacheSlot(uint32_t nColor)
{
    return (nColor * 2654435761u) >> (32 - kCacheBits);
}

// Octant of a colour at a node of the given depth: one bit of each channel, red highest.
inline int Octant(uint32_t nColor, int nDepth)
{
    const int nShift = 7 - nDepth;
    const uint32_t r = (nColor >> 16) & 0xff;
    const uint32_t g = (nColor >> 8) & 0xff;
    const uint32_t b = nColor & 0xff;
    return static_cast<int>((((r >> nShift) & 1) << 2) | (((g >> nShift) & 1) << 1) | ((b >> nShift) & 1));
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

// The leaf that holds nColor, creating a path of single-child nodes down to a new leaf at the
// deepest level when the colour falls where no leaf is yet.
int32_t CQuantizer::FindOrInsert(uint32_t nColor, bool& bNewLeaf)
{
    bNewLeaf = false;
    CacheEntry& entry = vecCache[CacheSlot(nColor)];
    if (entry.nKey == (nColor | kCacheValid)
        && vecNodes[static_cast<size_t>(entry.nNode)].nVersion == entry.nVersion)
        return entry.nNode;
    int32_t n = 0;
    while (!vecNodes[static_cast<size_t>(n)].bLeaf) {
        const Node& node = vecNodes[static_cast<size_t>(n)];
        const int nOct = Octant(nColor, node.nDepth);
        if (node.arrChild[nOct] >= 0) {
            n = node.arrChild[nOct];
            continue;
        }
        // A new branch: one leaf more for this node and every ancestor.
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
        bNewLeaf = true;
        n = nParent;
        break;
    }
    entry = CacheEntry { nColor | kCacheValid, n, vecNodes[static_cast<size_t>(n)].nVersion };
    return n;
}

void CQuantizer::AddPixels(int32_t nLeaf, uint32_t nColor, uint64_t nCount)
{
    Node& leaf = vecNodes[static_cast<size_t>(nLeaf)];
    leaf.nPixels += nCount;
    leaf.nSumRed += nCount * ((nColor >> 16) & 0xff);
    leaf.nSumGreen += nCount * ((nColor >> 8) & 0xff);
    leaf.nSumBlue += nCount * (nColor & 0xff);
    if (!leaf.bDirty) {
        leaf.bDirty = true;
        vecDirtyLeaves.push_back(nLeaf);
    }
}

// Pixels bound for one leaf are summed locally and added in one go; the sums must be in the tree
// before anything that can change it (a new leaf and the reduction it may cause), which is what
// keeps the result equal to feeding the pixels one at a time.
void CQuantizer::FlushPending()
{
    if (pending.nLeaf >= 0 && pending.nPixels > 0) {
        Node& leaf = vecNodes[static_cast<size_t>(pending.nLeaf)];
        leaf.nPixels += pending.nPixels;
        leaf.nSumRed += pending.nSumRed;
        leaf.nSumGreen += pending.nSumGreen;
        leaf.nSumBlue += pending.nSumBlue;
        if (!leaf.bDirty) {
            leaf.bDirty = true;
            vecDirtyLeaves.push_back(pending.nLeaf);
        }
    }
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
    bool bNewLeaf;
    nLeaf = FindOrInsert(nColor, bNewLeaf);
    AddPixels(nLeaf, nColor, 1);
    if (nLeafCount > nMaxColors)
        Reduce();
    // The pixel is counted; the caller adds the rest of its colour's pixels to whatever leaf now
    // holds it, so hand back a leaf with nothing pending and let the caller skip this pixel.
    bCountedAlone = true;
    return FindLeaf(nColor);
}

bool CQuantizer::ProcessImage(const CxDib* pDib)
{
    if (!pDib || pDib->nBpp != 24 || pDib->nWidth < 1 || pDib->nHeight < 1 || !pDib->pBits)
        return false;
    const int w = pDib->nWidth;
    const int h = pDib->nHeight;
    // Recordings change little from frame to frame: a pixel equal to the one at the same place in
    // the previous frame finds its leaf there, as long as that leaf still exists.
    if (w != nMemoWidth || h != nMemoHeight) {
        nMemoWidth = w;
        nMemoHeight = h;
        vecMemo.assign(static_cast<size_t>(w) * static_cast<size_t>(h), Memo { 0, -1, 0 });
    }
    Memo* pMemo = vecMemo.data();
    // The previous pixel's colour and leaf, valid until the tree changes (only LeafFor does that,
    // and it hands back the leaf that holds the colour afterwards).
    uint32_t nLastColor = 0;
    int32_t nLastLeaf = -1;
    for (int y = 0; y < h; ++y) {
        const uint8_t* p = pDib->pBits + static_cast<size_t>(y) * static_cast<size_t>(pDib->nEffWidth);
        for (int x = 0; x < w; ++x, p += 3, ++pMemo) {
            const uint32_t nColor = (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
            int32_t nLeaf;
            if (nColor == nLastColor && nLastLeaf >= 0) {
                nLeaf = nLastLeaf;
                if (pMemo->nNode != nLeaf || pMemo->nColor != nColor) {
                    pMemo->nColor = nColor;
                    pMemo->nNode = nLeaf;
                    pMemo->nVersion = vecNodes[static_cast<size_t>(nLeaf)].nVersion;
                }
            } else if (pMemo->nNode >= 0 && pMemo->nColor == nColor
                && vecNodes[static_cast<size_t>(pMemo->nNode)].nVersion == pMemo->nVersion) {
                nLeaf = pMemo->nNode;
            } else {
                bCountedAlone = false;
                nLeaf = LeafFor(nColor);
                pMemo->nColor = nColor;
                pMemo->nNode = nLeaf;
                pMemo->nVersion = vecNodes[static_cast<size_t>(nLeaf)].nVersion;
                nLastColor = nColor;
                nLastLeaf = nLeaf;
                if (bCountedAlone)
                    continue;
            }
            nLastColor = nColor;
            nLastLeaf = nLeaf;
            if (nLeaf != pending.nLeaf) {
                FlushPending();
                pending.nLeaf = nLeaf;
            }
            pending.nPixels++;
            pending.nSumRed += nColor >> 16;
            pending.nSumGreen += (nColor >> 8) & 0xff;
            pending.nSumBlue += nColor & 0xff;
        }
    }
    FlushPending();
    return true;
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
        n = *std::find_if(std::begin(node.arrChild), std::end(node.arrChild),
            [](int32_t c) { return c >= 0; });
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
        int32_t nBest = -1;
        double fBest = 0;
        for (int32_t n : vecCandidates) {
            Node& node = vecNodes[static_cast<size_t>(n)];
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
