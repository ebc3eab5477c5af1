#include "preview/finercolors.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "recording/cquantizer.h"
#include "recording/cxparallel.h"
#include "sorbex.h"

namespace {

// A screen pixel: 0 while transparent, else kOpaque with the colour as 0xRRGGBB.
constexpr uint32_t kOpaque = 0xff000000u;
// Pixel bytes decoded at once for the count: a stream too large to keep decoded (the merger's
// "huge" ones) is counted a slice of frames at a time.
constexpr size_t kDecodeBudget = size_t(64) << 20;
// Opaque pixels a band collects before handing them to the quantizer in one call: fewer calls,
// fewer merges of its shared counts.
constexpr size_t kBatchPixels = size_t(1) << 18;

// One frame as the bands draw it: its pixels and its colours looked up once.
struct Layer {
    const Gif_Image* pImage;
    uint32_t arrColors[256]; // kOpaque | colour per index; 0 for the transparent one and for
                             // indexes past the colormap, which draw nothing
};

Layer MakeLayer(const Gif_Image* pImage, const Gif_Colormap* pColormap)
{
    Layer layer { pImage, {} };
    for (int i = 0; i < pColormap->ncol && i < 256; ++i) {
        const Gif_Color& c = pColormap->colors[i];
        layer.arrColors[i] = kOpaque | (uint32_t(c.red) << 16) | (uint32_t(c.green) << 8) | c.blue;
    }
    if (pImage->transparent >= 0 && pImage->transparent < 256)
        layer.arrColors[pImage->transparent] = 0;
    return layer;
}

// A horizontal slice of the screen with the animation played on it. A screen pixel depends only
// on what the frames put at that place, so slices play independently, each on its own thread.
class Band {
public:
    Band(int nTopIn, int nBottomIn, int nWidthIn, CQuantizer& quantizerIn)
        : nTop(nTopIn)
        , nBottom(nBottomIn)
        , nWidth(nWidthIn)
        , vecScreen(size_t(nBottomIn - nTopIn) * size_t(nWidthIn), 0)
        , quantizer(quantizerIn)
    {
    }

    // Draws the frame, counts the slice as a viewer then sees it, and disposes of the frame.
    void Show(const Layer& layer)
    {
        const Gif_Image* pImage = layer.pImage;
        const int x0 = std::min<int>(pImage->left, nWidth);
        const int x1 = std::min(pImage->left + pImage->width, nWidth);
        const int y0 = std::clamp<int>(pImage->top, nTop, nBottom);
        const int y1 = std::clamp(pImage->top + pImage->height, nTop, nBottom);
        const bool bDrawn = pImage->rows && x0 < x1 && y0 < y1;
        if (bDrawn && pImage->disposal == 3)
            Save(x0, x1, y0, y1);
        if (bDrawn)
            Draw(layer, x0, x1, y0, y1);
        Count();
        if (bDrawn && pImage->disposal == 2)
            for (int y = y0; y < y1; ++y)
                std::fill_n(Row(y) + x0, x1 - x0, 0u);
        else if (bDrawn && pImage->disposal == 3)
            Restore(x0, x1, y0, y1);
    }

    // Hands what is still collected to the quantizer.
    void Flush()
    {
        if (vecBatch.empty())
            return;
        CxDib dib;
        dib.nWidth = static_cast<int>(vecBatch.size() / 3);
        dib.nHeight = 1;
        dib.nBpp = 24;
        dib.nEffWidth = static_cast<int>((vecBatch.size() + 3) & ~size_t(3));
        vecBatch.resize(static_cast<size_t>(dib.nEffWidth));
        dib.pBits = vecBatch.data();
        quantizer.ProcessImage(&dib);
        vecBatch.clear();
    }

private:
    uint32_t* Row(int y) { return vecScreen.data() + size_t(y - nTop) * size_t(nWidth); }

    void Draw(const Layer& layer, int x0, int x1, int y0, int y1)
    {
        const Gif_Image* pImage = layer.pImage;
        for (int y = y0; y < y1; ++y) {
            const uint8_t* pSrc = pImage->rows[y - pImage->top] + (x0 - pImage->left);
            uint32_t* pDst = Row(y) + x0;
            for (int x = x0; x < x1; ++x, ++pSrc, ++pDst)
                if (const uint32_t c = layer.arrColors[*pSrc])
                    *pDst = c;
        }
    }

    void Count()
    {
        // Blue, green, red: the quantizer reads pixels in a bitmap's byte order.
        for (const uint32_t c : vecScreen) {
            if (!c)
                continue;
            vecBatch.push_back(static_cast<uint8_t>(c));
            vecBatch.push_back(static_cast<uint8_t>(c >> 8));
            vecBatch.push_back(static_cast<uint8_t>(c >> 16));
        }
        if (vecBatch.size() >= 3 * kBatchPixels)
            Flush();
    }

    void Save(int x0, int x1, int y0, int y1)
    {
        vecSaved.clear();
        for (int y = y0; y < y1; ++y)
            vecSaved.insert(vecSaved.end(), Row(y) + x0, Row(y) + x1);
    }

    void Restore(int x0, int x1, int y0, int y1)
    {
        const uint32_t* pSaved = vecSaved.data();
        for (int y = y0; y < y1; ++y, pSaved += x1 - x0)
            std::copy(pSaved, pSaved + (x1 - x0), Row(y) + x0);
    }

    int nTop, nBottom, nWidth;
    std::vector<uint32_t> vecScreen;
    std::vector<uint32_t> vecSaved; // what a frame of disposal 3 covered, row by row
    std::vector<uint8_t> vecBatch; // opaque pixels not yet counted, blue, green, red
    CQuantizer& quantizer;
};

// Releases, however the count is left, the pixel rows decoded for it.
struct DecodedImages {
    std::vector<Gif_Image*> vecImages;
    ~DecodedImages() { Release(); }
    void Release()
    {
        for (Gif_Image* pImage : vecImages)
            Gif_ReleaseUncompressedImage(pImage);
        vecImages.clear();
    }
};

// Plays images [nFirst, nEnd) of the stream on every band, decoding those without rows first.
void PlaySlice(Gif_Stream* pStream, int nFirst, int nEnd, std::vector<Band>& vecBands)
{
    DecodedImages decoded;
    std::vector<Layer> vecLayers;
    for (int i = nFirst; i < nEnd; ++i) {
        Gif_Image* pImage = pStream->images[i];
        const Gif_Colormap* pColormap = pImage->local ? pImage->local : pStream->global;
        if (!pColormap)
            continue; // the engine leaves such an image as it is
        if (!pImage->rows && pImage->compressed)
            decoded.vecImages.push_back(pImage);
        vecLayers.push_back(MakeLayer(pImage, pColormap));
    }
    // The reader keeps no shared state: images decode independently.
    CxParallelFor(static_cast<int>(decoded.vecImages.size()), [&](int i) {
        Gif_FullUncompressImage(decoded.vecImages[static_cast<size_t>(i)], nullptr, nullptr);
    });
    CxParallelFor(static_cast<int>(vecBands.size()), [&](int b) {
        for (const Layer& layer : vecLayers)
            vecBands[static_cast<size_t>(b)].Show(layer);
    });
}

// The end of the slice that starts at nFirst: as many images as fit the decoding budget, at
// least one.
int SliceEnd(const Gif_Stream* pStream, int nFirst)
{
    size_t nBytes = 0;
    int nEnd = nFirst;
    while (nEnd < pStream->nimages) {
        const Gif_Image* pImage = pStream->images[nEnd];
        if (!pImage->rows)
            nBytes += size_t(pImage->width) * pImage->height;
        if (nEnd > nFirst && nBytes > kDecodeBudget)
            break;
        ++nEnd;
    }
    return nEnd;
}

Gif_Colormap* CountAndChoose(Gif_Stream* pStream, int nColors)
{
    int nWidth = pStream->screen_width, nHeight = pStream->screen_height;
    for (int i = 0; i < pStream->nimages; ++i) {
        nWidth = std::max(nWidth, pStream->images[i]->left + pStream->images[i]->width);
        nHeight = std::max(nHeight, pStream->images[i]->top + pStream->images[i]->height);
    }
    if (nWidth <= 0 || nHeight <= 0)
        return nullptr;

    CQuantizer quantizer(nColors, 8);
    std::vector<Band> vecBands;
    // Twice as many bands as threads: frames that change only part of the screen leave some
    // bands with less to do, and a thread that is done takes the next band.
    const int nBands = std::min(nHeight, 2 * CxThreadCount());
    vecBands.reserve(static_cast<size_t>(nBands));
    for (int b = 0; b < nBands; ++b)
        vecBands.emplace_back(nHeight * b / nBands, nHeight * (b + 1) / nBands, nWidth, quantizer);
    for (int nFirst = 0; nFirst < pStream->nimages;) {
        const int nEnd = SliceEnd(pStream, nFirst);
        PlaySlice(pStream, nFirst, nEnd, vecBands);
        nFirst = nEnd;
    }
    CxParallelFor(nBands, [&](int b) { vecBands[static_cast<size_t>(b)].Flush(); });

    const int nCount = quantizer.GetColorCount();
    if (nCount == 0)
        return nullptr;
    std::vector<CxRgbQuad> vecPalette(static_cast<size_t>(nColors));
    quantizer.SetColorTable(vecPalette.data());
    Gif_Colormap* pColormap = Gif_NewFullColormap(nCount, 256);
    if (!pColormap)
        return nullptr;
    for (int i = 0; i < nCount; ++i) {
        Gif_Color& c = pColormap->colors[i];
        c = Gif_Color {};
        c.red = vecPalette[static_cast<size_t>(i)].rgbRed;
        c.green = vecPalette[static_cast<size_t>(i)].rgbGreen;
        c.blue = vecPalette[static_cast<size_t>(i)].rgbBlue;
    }
    return pColormap;
}

Gif_Colormap* MakePalette(Gif_Stream* pStream, int nColors, void*)
{
    return FinerPalette(pStream, nColors);
}

} // namespace

Gif_Colormap* FinerPalette(Gif_Stream* pStream, int nColors)
{
    if (!pStream || nColors < 1 || nColors > 256)
        return nullptr;
    // Out of memory (or threads) while counting: no palette, and the engine takes its own.
    try {
        return CountAndChoose(pStream, nColors);
    } catch (const std::exception&) {
        return nullptr;
    }
}

int CompressFinerColors(int nColors, const char* strInput, const char* strOutput)
{
    if (nColors >= kFinerColorsFrom)
        return compress(nColors, strInput, strOutput);
    return compress_with_palette(nColors, strInput, strOutput, MakePalette, nullptr);
}

int CompressFinerColorsToStream(
    int nColors, const char* strInput, FILE* pOutput, const char* strOutputName, int* pWritten)
{
    return compress_to_stream_with_palette(nColors, strInput, pOutput, strOutputName, pWritten,
        nColors >= kFinerColorsFrom ? nullptr : MakePalette, nullptr);
}
