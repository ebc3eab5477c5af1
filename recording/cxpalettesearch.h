#pragma once
// Exact nearest-colour search over a 256-entry palette without scanning every entry per pixel.
// Colour space is cut into 32x32x32 cells; each cell keeps, in palette order, only the entries
// that can be nearest to some colour inside it (an entry whose smallest possible distance to the
// cell exceeds the smallest largest-possible distance of any entry can never win). Scanning that
// list in index order with a strict comparison gives exactly what a full scan gives: the smallest
// squared distance, the first index on ties.

#include <cstdint>
#include <memory>
#include <vector>

#include "recording/cximage.h"

class CxPaletteSearch {
public:
    // Builds the cell lists for the 256 entries of pPalette (spread over all cores).
    explicit CxPaletteSearch(const CxRgbQuad* pPalette);

    // The search for pPalette, shared by every caller that passes the same 256 entries: the frames
    // of one recording build it once. Thread-safe.
    static std::shared_ptr<const CxPaletteSearch> ForPalette(const CxRgbQuad* pPalette);

    // Index of the entry at the smallest squared RGB distance from (r, g, b), the first on ties.
    int Nearest(int r, int g, int b) const
    {
        const int nCell = ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
        const uint8_t* p = vecCandidates.data() + vecCellStart[static_cast<size_t>(nCell)];
        const uint8_t* pEnd = vecCandidates.data() + vecCellStart[static_cast<size_t>(nCell) + 1];
        int nBest = *p;
        int nBestDist = 0x7fffffff;
        for (; p != pEnd; ++p) {
            const int i = *p;
            const int dr = r - arrRed[i];
            const int dg = g - arrGreen[i];
            const int db = b - arrBlue[i];
            const int d = dr * dr + dg * dg + db * db;
            if (d < nBestDist) {
                nBestDist = d;
                nBest = i;
                if (d == 0)
                    break;
            }
        }
        return nBest;
    }

    const CxRgbQuad* Palette() const { return arrPalette; }

private:
    void Candidates(int r0, int g0, int b0, int nSize, const std::vector<uint8_t>& vecFrom,
        std::vector<uint8_t>& vecOut) const;

    CxRgbQuad arrPalette[256];
    int arrRed[256];
    int arrGreen[256];
    int arrBlue[256];
    std::vector<uint32_t> vecCellStart; // 32768 + 1 offsets into vecCandidates
    std::vector<uint8_t> vecCandidates;
};
