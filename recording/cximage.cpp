#include "recording/cximage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "recording/cxpalettesearch.h"

namespace {

// Bytes per stored row: the pixel bytes rounded up to a multiple of 4.
int EffWidth(int nWidth, int nBpp) { return ((nWidth * nBpp + 31) / 32) * 4; }

// Source taps of one output coordinate for a separable filter: weights[k] applies to source
// index first + k, indexes already clamped to the picture.
struct Taps {
    std::vector<int> vecStart; // per output: offset into vecIndex / vecWeight
    std::vector<int> vecIndex;
    std::vector<float> vecWeight;
};

// Output i covers the source span [i * s, (i + 1) * s) with s = nSrc / nDst; every source pixel
// it overlaps counts by the length of the overlap. Used in both directions of a shrink, so the
// product of the two weights is the area of the overlap.
Taps AreaTaps(int nSrc, int nDst)
{
    Taps taps;
    const double s = static_cast<double>(nSrc) / nDst;
    for (int i = 0; i < nDst; ++i) {
        taps.vecStart.push_back(static_cast<int>(taps.vecIndex.size()));
        const double lo = i * s;
        const double hi = (i + 1) * s;
        const int jEnd = std::min(nSrc, static_cast<int>(std::ceil(hi)));
        for (int j = static_cast<int>(std::floor(lo)); j < jEnd; ++j) {
            const double overlap = std::min<double>(j + 1, hi) - std::max<double>(j, lo);
            if (overlap <= 0)
                continue;
            taps.vecIndex.push_back(j);
            taps.vecWeight.push_back(static_cast<float>(overlap / s));
        }
    }
    taps.vecStart.push_back(static_cast<int>(taps.vecIndex.size()));
    return taps;
}

// Keys' cubic convolution kernel with a = -0.5.
double Keys(double t)
{
    const double a = -0.5;
    t = std::fabs(t);
    if (t <= 1)
        return ((a + 2) * t - (a + 3)) * t * t + 1;
    if (t < 2)
        return ((a * t - 5 * a) * t + 8 * a) * t - 4 * a;
    return 0;
}

// The 4 source pixels around the centre of output i, edge pixels repeated outside the picture.
Taps CubicTaps(int nSrc, int nDst)
{
    Taps taps;
    const double s = static_cast<double>(nSrc) / nDst;
    for (int i = 0; i < nDst; ++i) {
        taps.vecStart.push_back(static_cast<int>(taps.vecIndex.size()));
        const double u = (i + 0.5) * s - 0.5;
        const int j0 = static_cast<int>(std::floor(u));
        for (int j = j0 - 1; j <= j0 + 2; ++j) {
            taps.vecIndex.push_back(std::clamp(j, 0, nSrc - 1));
            taps.vecWeight.push_back(static_cast<float>(Keys(u - j)));
        }
    }
    taps.vecStart.push_back(static_cast<int>(taps.vecIndex.size()));
    return taps;
}

// Nearest of 0..255, halves rounded up (the cast truncates, so negatives are handled apart).
inline uint8_t RoundToByte(float v)
{
    if (v <= 0.0f)
        return 0;
    return static_cast<uint8_t>(std::min(static_cast<int>(v + 0.5f), 255));
}

inline uint8_t ClampByte(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Resample2 for an image with an alpha plane into result (of the new size, with a plane): the
// colours are weighted by their alpha (premultiplied) through both passes and divided by the
// resulting alpha at the end, so a transparent pixel's colour, which means nothing, counts for
// nothing. The cubic kernel's negative lobes can push a colour past 255 over a small alpha; it is
// clamped.
void ResampleWithAlpha(const CxImage& src, CxImage& result, const Taps& tapsX, const Taps& tapsY)
{
    const int h = src.GetHeight();
    const int nNewWidth = result.GetWidth();
    const size_t nRowFloats = static_cast<size_t>(nNewWidth) * 4;
    std::vector<float> vecMid(static_cast<size_t>(h) * nRowFloats);
    std::vector<float> vecRow(nRowFloats);
    for (int y = 0; y < h; ++y) {
        const uint8_t* pSrc = src.GetBits(y);
        const uint8_t* pAlpha = src.AlphaGetBits(y);
        float* pOut = vecMid.data() + static_cast<size_t>(y) * nRowFloats;
        for (int x = 0; x < nNewWidth; ++x) {
            float b = 0, g = 0, r = 0, a = 0;
            for (int k = tapsX.vecStart[x]; k < tapsX.vecStart[x + 1]; ++k) {
                const int j = tapsX.vecIndex[k];
                const uint8_t* p = pSrc + j * 3;
                const float wt = tapsX.vecWeight[k];
                const float wa = wt * pAlpha[j];
                b += wa * p[0];
                g += wa * p[1];
                r += wa * p[2];
                a += wa;
            }
            pOut[4 * x] = b;
            pOut[4 * x + 1] = g;
            pOut[4 * x + 2] = r;
            pOut[4 * x + 3] = a;
        }
    }
    for (int y = 0; y < result.GetHeight(); ++y) {
        std::fill(vecRow.begin(), vecRow.end(), 0.0f);
        for (int k = tapsY.vecStart[y]; k < tapsY.vecStart[y + 1]; ++k) {
            const float* pMid = vecMid.data() + static_cast<size_t>(tapsY.vecIndex[k]) * nRowFloats;
            const float wt = tapsY.vecWeight[k];
            for (size_t c = 0; c < vecRow.size(); ++c)
                vecRow[c] += wt * pMid[c];
        }
        uint8_t* pOut = result.GetBits(y);
        uint8_t* pAlpha = result.AlphaGetBits(y);
        for (int x = 0; x < nNewWidth; ++x) {
            const float* pSum = vecRow.data() + 4 * x;
            const float a = pSum[3];
            pAlpha[x] = RoundToByte(a);
            for (int c = 0; c < 3; ++c)
                pOut[3 * x + c] = a > 0.0f ? RoundToByte(pSum[c] / a) : 0;
        }
    }
}

} // namespace

CxImage::CxImage(int nWidth, int nHeight, int nBpp, int nImageType)
    : nType(nImageType)
{
    if (nWidth < 1 || nHeight < 1 || (nBpp != 24 && nBpp != 8))
        return;
    try {
        SetLayout(nWidth, nHeight, nBpp);
        vecBits.assign(static_cast<size_t>(dib.nEffWidth) * static_cast<size_t>(nHeight), 0);
    } catch (const std::bad_alloc&) {
        // Left empty, as for a size it cannot have: the caller sees IsValid() false.
        *this = CxImage();
        nType = nImageType;
    }
}

void CxImage::SetLayout(int nWidth, int nHeight, int nBpp)
{
    dib.nWidth = nWidth;
    dib.nHeight = nHeight;
    dib.nBpp = nBpp;
    dib.nEffWidth = EffWidth(nWidth, nBpp);
    vecPalette.assign(nBpp == 8 ? 256 : 0, CxRgbQuad());
}

uint8_t* CxImage::GetBits(int nRow)
{
    if (!IsValid() || nRow < 0 || nRow >= dib.nHeight)
        return nullptr;
    return vecBits.data() + static_cast<size_t>(nRow) * static_cast<size_t>(dib.nEffWidth);
}

const uint8_t* CxImage::GetBits(int nRow) const
{
    return const_cast<CxImage*>(this)->GetBits(nRow);
}

bool CxImage::AlphaCreate()
{
    if (!IsValid() || dib.nBpp != 24)
        return false;
    try {
        vecAlpha.assign(static_cast<size_t>(dib.nWidth) * static_cast<size_t>(dib.nHeight), 255);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

uint8_t* CxImage::AlphaGetBits(int nRow)
{
    if (!AlphaIsValid() || nRow < 0 || nRow >= dib.nHeight)
        return nullptr;
    return vecAlpha.data() + static_cast<size_t>(nRow) * static_cast<size_t>(dib.nWidth);
}

const uint8_t* CxImage::AlphaGetBits(int nRow) const
{
    return const_cast<CxImage*>(this)->AlphaGetBits(nRow);
}

bool CxImage::HasTransparentPixels() const
{
    return std::any_of(
        vecAlpha.begin(), vecAlpha.end(), [](uint8_t a) { return a < kAlphaOpaque; });
}

bool CxImage::Resample2(int nNewWidth, int nNewHeight, int nInterpolation, int nOverflow,
    CxImage* pDst, bool bDisableAveraging)
{
    if (nNewWidth < 1 || nNewHeight < 1 || !IsValid() || dib.nBpp != 24
        || nInterpolation != IM_BICUBIC_KEYS || nOverflow != OM_REPEAT_EDGE)
        return false;
    // Every buffer is made before this image or pDst is touched, so running out of memory leaves
    // both as they were.
    try {
        return ResampleTo(nNewWidth, nNewHeight, pDst, bDisableAveraging);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool CxImage::ResampleTo(int nNewWidth, int nNewHeight, CxImage* pDst, bool bDisableAveraging)
{
    const int w = dib.nWidth;
    const int h = dib.nHeight;
    if (nNewWidth == w && nNewHeight == h) {
        if (pDst && pDst != this) {
            CxImage copy(*this);
            *pDst = std::move(copy);
        }
        return true;
    }
    // The mapping of output to source coordinates is symmetric, so it can be applied to stored
    // rows (bottom first) exactly as to picture rows.
    const bool bShrink = !bDisableAveraging && (nNewWidth < w || nNewHeight < h);
    const Taps tapsX = bShrink ? AreaTaps(w, nNewWidth) : CubicTaps(w, nNewWidth);
    const Taps tapsY = bShrink ? AreaTaps(h, nNewHeight) : CubicTaps(h, nNewHeight);

    if (AlphaIsValid()) {
        CxImage result(nNewWidth, nNewHeight, 24, nType);
        if (!result.IsValid() || !result.AlphaCreate())
            return false;
        result.nFrameDelay = nFrameDelay;
        result.nTransIndex = nTransIndex;
        result.nDisposal = nDisposal;
        ResampleWithAlpha(*this, result, tapsX, tapsY);
        (pDst ? *pDst : *this) = std::move(result);
        return true;
    }

    // Horizontal pass into floats, then the vertical pass, rounding only once. The scratch rows
    // are kept per thread: frames of a recording are resampled one after another.
    thread_local std::vector<float> vecMid;
    thread_local std::vector<float> vecRow;
    vecMid.resize(static_cast<size_t>(h) * static_cast<size_t>(nNewWidth) * 3);
    vecRow.resize(static_cast<size_t>(nNewWidth) * 3);
    for (int y = 0; y < h; ++y) {
        const uint8_t* pSrc = GetBits(y);
        float* pOut = vecMid.data() + static_cast<size_t>(y) * static_cast<size_t>(nNewWidth) * 3;
        for (int x = 0; x < nNewWidth; ++x) {
            float b = 0, g = 0, r = 0;
            for (int k = tapsX.vecStart[x]; k < tapsX.vecStart[x + 1]; ++k) {
                const uint8_t* p = pSrc + tapsX.vecIndex[k] * 3;
                const float wt = tapsX.vecWeight[k];
                b += wt * p[0];
                g += wt * p[1];
                r += wt * p[2];
            }
            pOut[3 * x] = b;
            pOut[3 * x + 1] = g;
            pOut[3 * x + 2] = r;
        }
    }
    CxImage result(nNewWidth, nNewHeight, 24, nType);
    if (!result.IsValid())
        return false;
    result.nFrameDelay = nFrameDelay;
    result.nTransIndex = nTransIndex;
    result.nDisposal = nDisposal;
    for (int y = 0; y < nNewHeight; ++y) {
        std::fill(vecRow.begin(), vecRow.end(), 0.0f);
        for (int k = tapsY.vecStart[y]; k < tapsY.vecStart[y + 1]; ++k) {
            const float* pMid = vecMid.data()
                + static_cast<size_t>(tapsY.vecIndex[k]) * static_cast<size_t>(nNewWidth) * 3;
            const float wt = tapsY.vecWeight[k];
            for (size_t c = 0; c < vecRow.size(); ++c)
                vecRow[c] += wt * pMid[c];
        }
        uint8_t* pOut = result.GetBits(y);
        for (size_t c = 0; c < vecRow.size(); ++c)
            pOut[c] = RoundToByte(vecRow[c]);
    }
    (pDst ? *pDst : *this) = std::move(result);
    return true;
}

bool CxImage::DecreaseBpp(int nBits, bool bErrorDiffusion, const CxRgbQuad* pPalette, int)
{
    if (nBits != 8 || !pPalette || !IsValid() || dib.nBpp != 24)
        return false;
    // The 8-bit pixels go into a buffer of their own and replace the 24-bit ones only at the end,
    // so running out of memory leaves the image as it was.
    try {
        return MapToPalette(bErrorDiffusion, pPalette, *this);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool CxImage::DecreaseBppInto(CxImage& dst, bool bErrorDiffusion, const CxRgbQuad* pPalette) const
{
    if (!pPalette || !IsValid() || dib.nBpp != 24 || &dst == this)
        return false;
    try {
        return MapToPalette(bErrorDiffusion, pPalette, dst);
    } catch (const std::bad_alloc&) {
        dst = CxImage();
        return false;
    }
}

bool CxImage::MapToPalette(bool bErrorDiffusion, const CxRgbQuad* pPalette, CxImage& dst) const
{
    const std::shared_ptr<const CxPaletteSearch> pSearch = CxPaletteSearch::ForPalette(pPalette);
    const CxPaletteSearch& search = *pSearch;
    // Colours repeat a great deal within a recording, diffused error or not: the answers of the
    // search are kept per thread for the frames it maps with the same palette (the search is held
    // so that its address cannot be reused by another while the answers are kept).
    struct Answers {
        std::shared_ptr<const CxPaletteSearch> pFor;
        std::vector<uint32_t> vecColour; // 0xffffffff: no answer in the slot
        std::vector<uint8_t> vecIndex;
    };
    constexpr int kSlotBits = 16;
    thread_local Answers answers;
    if (answers.pFor != pSearch) {
        answers.vecColour.assign(size_t(1) << kSlotBits, 0xffffffffu);
        answers.vecIndex.assign(size_t(1) << kSlotBits, 0);
        answers.pFor = pSearch;
    }
    uint32_t* pColours = answers.vecColour.data();
    uint8_t* pIndexes = answers.vecIndex.data();
    const auto nearest = [&](int r, int g, int b) {
        const uint32_t nColour = static_cast<uint32_t>((r << 16) | (g << 8) | b);
        const uint32_t nSlot = (nColour * 2654435761u) >> (32 - kSlotBits);
        if (pColours[nSlot] != nColour) {
            pColours[nSlot] = nColour;
            pIndexes[nSlot] = static_cast<uint8_t>(search.Nearest(r, g, b));
        }
        return static_cast<int>(pIndexes[nSlot]);
    };
    const int w = dib.nWidth;
    const int h = dib.nHeight;
    // Into this image's own memory only at the end; another's is written from the start.
    std::vector<uint8_t> vecOwn;
    std::vector<uint8_t>& vecOut = &dst == this ? vecOwn : dst.vecBits;
    vecOut.assign(static_cast<size_t>(EffWidth(w, 8)) * static_cast<size_t>(h), 0);

    // Transparent pixels take the transparent index and are left out of the diffusion: their
    // colour means nothing, so it has no error to pass on.
    const bool bTransparent = AlphaIsValid() && nTransIndex >= 0 && nTransIndex < 256;

    // The row being mapped and the row visited next, as modified by the diffused error.
    std::vector<uint8_t> vecCur(static_cast<size_t>(w) * 3);
    std::vector<uint8_t> vecNext(static_cast<size_t>(w) * 3);
    std::memcpy(vecNext.data(), GetBits(0), vecNext.size());
    for (int y = 0; y < h; ++y) {
        vecCur.swap(vecNext);
        const bool bHasNext = y + 1 < h;
        if (bHasNext)
            std::memcpy(vecNext.data(), GetBits(y + 1), vecNext.size());
        uint8_t* pOut
            = vecOut.data() + static_cast<size_t>(y) * static_cast<size_t>(EffWidth(w, 8));
        uint8_t* pc = vecCur.data();
        uint8_t* pn = vecNext.data();
        const uint8_t* pAlpha = bTransparent ? AlphaGetBits(y) : nullptr;
        for (int x = 0; x < w; ++x) {
            if (pAlpha && pAlpha[x] < kAlphaOpaque) {
                pOut[x] = static_cast<uint8_t>(nTransIndex);
                continue;
            }
            const int b = pc[3 * x];
            const int g = pc[3 * x + 1];
            const int r = pc[3 * x + 2];
            const int nIndex = nearest(r, g, b);
            pOut[x] = static_cast<uint8_t>(nIndex);
            if (!bErrorDiffusion)
                continue;
            const int arrErr[3] = { b - pPalette[nIndex].rgbBlue, g - pPalette[nIndex].rgbGreen,
                r - pPalette[nIndex].rgbRed };
            for (int c = 0; c < 3; ++c) {
                const int e = arrErr[c];
                if (e == 0)
                    continue;
                if (x + 1 < w)
                    pc[3 * (x + 1) + c] = ClampByte(pc[3 * (x + 1) + c] + e * 7 / 16);
                if (!bHasNext)
                    continue;
                if (x > 0)
                    pn[3 * (x - 1) + c] = ClampByte(pn[3 * (x - 1) + c] + e * 2 / 16);
                pn[3 * x + c] = ClampByte(pn[3 * x + c] + e * 4 / 16);
                if (x + 1 < w)
                    pn[3 * (x + 1) + c] = ClampByte(pn[3 * (x + 1) + c] + e / 16);
            }
        }
    }
    std::vector<CxRgbQuad> vecNewPalette(pPalette, pPalette + 256);
    // Nothing below allocates: the layout keeps the palette's size once it is in place.
    dst.vecPalette.swap(vecNewPalette);
    dst.dib.nWidth = w;
    dst.dib.nHeight = h;
    dst.dib.nBpp = 8;
    dst.dib.nEffWidth = EffWidth(w, 8);
    if (&dst == this)
        dst.vecBits = std::move(vecOwn);
    dst.AlphaDelete();
    dst.nType = nType;
    dst.nFrameDelay = nFrameDelay;
    dst.nTransIndex = nTransIndex;
    dst.nDisposal = nDisposal;
    return true;
}
