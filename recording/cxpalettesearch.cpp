#include "recording/cxpalettesearch.h"

#include <cstring>
#include <mutex>

#include "recording/cxparallel.h"

namespace {

constexpr int kCellBits = 5;
constexpr int kCellsPerAxis = 1 << kCellBits;
constexpr int kCellCount = kCellsPerAxis * kCellsPerAxis * kCellsPerAxis;
constexpr int kCellSize = 256 / kCellsPerAxis;
constexpr int kBoxBits = 3;
constexpr int kBoxesPerAxis = 1 << kBoxBits;
constexpr int kBoxCount = kBoxesPerAxis * kBoxesPerAxis * kBoxesPerAxis;
constexpr int kBoxSize = 256 / kBoxesPerAxis;

// Smallest and largest squared distance along one axis from value v to the span [lo, hi].
inline void AxisBounds(int v, int lo, int hi, int& nMin, int& nMax)
{
    const int dLo = v - lo;
    const int dHi = hi - v;
    const int dNear = v < lo ? lo - v : (v > hi ? v - hi : 0);
    const int dFar = dLo > dHi ? dLo : dHi;
    nMin = dNear * dNear;
    nMax = dFar * dFar;
}

} // namespace

CxPaletteSearch::CxPaletteSearch(const CxRgbQuad* pPalette)
{
    std::memcpy(arrPalette, pPalette, sizeof(arrPalette));
    for (int i = 0; i < 256; ++i) {
        arrRed[i] = pPalette[i].rgbRed;
        arrGreen[i] = pPalette[i].rgbGreen;
        arrBlue[i] = pPalette[i].rgbBlue;
    }
    // Every entry that can be nearest to a colour in a cell can be nearest to one in any larger
    // box around it, so the lists of 8x8x8 large boxes are made first over all 256 entries, and
    // each cell looks only at its large box's list: the same nearest entries, at a fraction of
    // the cost (a palette is made anew for every refinement round of the quantizer).
    std::vector<std::vector<uint8_t>> vecBoxLists(kBoxCount);
    std::vector<uint8_t> vecEvery(256);
    for (int i = 0; i < 256; ++i)
        vecEvery[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    CxParallelFor(kBoxCount, [&](int nBox) {
        const int r0 = (nBox >> (2 * kBoxBits)) * kBoxSize;
        const int g0 = ((nBox >> kBoxBits) & (kBoxesPerAxis - 1)) * kBoxSize;
        const int b0 = (nBox & (kBoxesPerAxis - 1)) * kBoxSize;
        Candidates(r0, g0, b0, kBoxSize, vecEvery, vecBoxLists[static_cast<size_t>(nBox)]);
    });
    // Cells are built in slabs of one red value, each slab into its own list, then joined in
    // order, so the result does not depend on the threads.
    std::vector<std::vector<uint8_t>> vecSlabs(kCellsPerAxis);
    std::vector<std::vector<uint32_t>> vecSlabSizes(kCellsPerAxis);
    CxParallelFor(kCellsPerAxis, [&](int nRed) {
        const int nPerSlab = kCellsPerAxis * kCellsPerAxis;
        std::vector<uint8_t>& vecSlab = vecSlabs[static_cast<size_t>(nRed)];
        vecSlabSizes[static_cast<size_t>(nRed)].reserve(nPerSlab);
        for (int k = 0; k < nPerSlab; ++k) {
            const int nCell = nRed * nPerSlab + k;
            const int r0 = (nCell >> (2 * kCellBits)) * kCellSize;
            const int g0 = ((nCell >> kCellBits) & (kCellsPerAxis - 1)) * kCellSize;
            const int b0 = (nCell & (kCellsPerAxis - 1)) * kCellSize;
            const int nBox = ((r0 / kBoxSize) << (2 * kBoxBits)) | ((g0 / kBoxSize) << kBoxBits)
                | (b0 / kBoxSize);
            const size_t nBefore = vecSlab.size();
            Candidates(r0, g0, b0, kCellSize, vecBoxLists[static_cast<size_t>(nBox)], vecSlab);
            vecSlabSizes[static_cast<size_t>(nRed)].push_back(
                static_cast<uint32_t>(vecSlab.size() - nBefore));
        }
    });
    vecCellStart.reserve(kCellCount + 1);
    vecCellStart.push_back(0);
    for (int nRed = 0; nRed < kCellsPerAxis; ++nRed) {
        vecCandidates.insert(vecCandidates.end(), vecSlabs[static_cast<size_t>(nRed)].begin(),
            vecSlabs[static_cast<size_t>(nRed)].end());
        for (uint32_t nSize : vecSlabSizes[static_cast<size_t>(nRed)])
            vecCellStart.push_back(vecCellStart.back() + nSize);
    }
}

// Appends to vecOut, in index order, the entries of vecFrom that can be nearest to some colour in
// the cube of side nSize at (r0, g0, b0): an entry whose smallest possible distance to the cube
// exceeds the smallest largest-possible distance of any entry in vecFrom can never win.
void CxPaletteSearch::Candidates(int r0, int g0, int b0, int nSize,
    const std::vector<uint8_t>& vecFrom, std::vector<uint8_t>& vecOut) const
{
    int arrMin[256];
    int nBound = 0x7fffffff;
    for (uint8_t i : vecFrom) {
        int nMinR, nMaxR, nMinG, nMaxG, nMinB, nMaxB;
        AxisBounds(arrRed[i], r0, r0 + nSize - 1, nMinR, nMaxR);
        AxisBounds(arrGreen[i], g0, g0 + nSize - 1, nMinG, nMaxG);
        AxisBounds(arrBlue[i], b0, b0 + nSize - 1, nMinB, nMaxB);
        arrMin[i] = nMinR + nMinG + nMinB;
        const int nMax = nMaxR + nMaxG + nMaxB;
        if (nMax < nBound)
            nBound = nMax;
    }
    // Ties must stay in the list (<=), or the first index among equals could be lost.
    for (uint8_t i : vecFrom)
        if (arrMin[i] <= nBound)
            vecOut.push_back(i);
}

std::shared_ptr<const CxPaletteSearch> CxPaletteSearch::ForPalette(const CxRgbQuad* pPalette)
{
    static std::mutex mutex;
    static std::shared_ptr<const CxPaletteSearch> pLast;
    std::lock_guard<std::mutex> lock(mutex);
    if (!pLast || std::memcmp(pLast->arrPalette, pPalette, sizeof(pLast->arrPalette)) != 0)
        pLast = std::make_shared<const CxPaletteSearch>(pPalette);
    return pLast;
}
