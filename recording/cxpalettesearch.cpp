#include "recording/cxpalettesearch.h"

#include <cstring>
#include <mutex>

#include "recording/cxparallel.h"

namespace {

constexpr int kCellBits = 5;
constexpr int kCellsPerAxis = 1 << kCellBits;
constexpr int kCellCount = kCellsPerAxis * kCellsPerAxis * kCellsPerAxis;
constexpr int kCellSize = 256 / kCellsPerAxis;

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
    // Cells are built in slabs of one red value, each slab into its own list, then joined in
    // order, so the result does not depend on the threads.
    std::vector<std::vector<uint8_t>> vecSlabs(kCellsPerAxis);
    std::vector<std::vector<uint32_t>> vecSlabSizes(kCellsPerAxis);
    CxParallelFor(kCellsPerAxis, [&](int nRed) {
        const int nPerSlab = kCellsPerAxis * kCellsPerAxis;
        vecSlabSizes[static_cast<size_t>(nRed)].reserve(nPerSlab);
        for (int k = 0; k < nPerSlab; ++k) {
            const size_t nBefore = vecSlabs[static_cast<size_t>(nRed)].size();
            BuildCell(nRed * nPerSlab + k, vecSlabs[static_cast<size_t>(nRed)]);
            vecSlabSizes[static_cast<size_t>(nRed)].push_back(
                static_cast<uint32_t>(vecSlabs[static_cast<size_t>(nRed)].size() - nBefore));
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

void CxPaletteSearch::BuildCell(int nCell, std::vector<uint8_t>& vecOut) const
{
    const int r0 = (nCell >> (2 * kCellBits)) * kCellSize;
    const int g0 = ((nCell >> kCellBits) & (kCellsPerAxis - 1)) * kCellSize;
    const int b0 = (nCell & (kCellsPerAxis - 1)) * kCellSize;
    int arrMin[256];
    int nBound = 0x7fffffff;
    for (int i = 0; i < 256; ++i) {
        int nMinR, nMaxR, nMinG, nMaxG, nMinB, nMaxB;
        AxisBounds(arrRed[i], r0, r0 + kCellSize - 1, nMinR, nMaxR);
        AxisBounds(arrGreen[i], g0, g0 + kCellSize - 1, nMinG, nMaxG);
        AxisBounds(arrBlue[i], b0, b0 + kCellSize - 1, nMinB, nMaxB);
        arrMin[i] = nMinR + nMinG + nMinB;
        const int nMax = nMaxR + nMaxG + nMaxB;
        if (nMax < nBound)
            nBound = nMax;
    }
    // Ties must stay in the list (<=), or the first index among equals could be lost.
    for (int i = 0; i < 256; ++i)
        if (arrMin[i] <= nBound)
            vecOut.push_back(static_cast<uint8_t>(i));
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
