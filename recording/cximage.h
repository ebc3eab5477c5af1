#pragma once
// The recording encoder's imaging layer: a Windows-style bitmap (stored bottom row first, each row
// padded to a multiple of 4 bytes) in 24-bit colour or 8-bit indexed form, with the operations the
// encoder needs: resampling, palette mapping with error diffusion, and the frame fields the GIF
// writer reads. A 24-bit image may carry an alpha plane, for pictures with transparent pixels.
// Plain C++ (no Qt) so it is cheap to run from worker threads and easy to test.

#include <cstdint>
#include <vector>

// One palette entry, in the byte order of a bitmap colour table.
struct CxRgbQuad {
    uint8_t rgbBlue = 0;
    uint8_t rgbGreen = 0;
    uint8_t rgbRed = 0;
    uint8_t rgbReserved = 0;
};

// The header of a bitmap: what the quantizer needs to walk its pixels.
struct CxDib {
    int nWidth = 0;
    int nHeight = 0;
    int nBpp = 0; // 24 or 8
    int nEffWidth = 0; // bytes per stored row, a multiple of 4
    const uint8_t* pBits = nullptr; // the bottom picture row first
    // The alpha plane (nWidth bytes a stored row, rows as pBits), null for an opaque picture.
    // A pixel whose alpha is below kAlphaOpaque is transparent and has no colour of its own.
    const uint8_t* pAlpha = nullptr;
};

// The least alpha at which a pixel counts as opaque: a GIF pixel is either, so half decides.
constexpr int kAlphaOpaque = 128;

enum CxImageType { CXIMAGE_FORMAT_UNKNOWN = 0, CXIMAGE_FORMAT_BMP = 1, CXIMAGE_FORMAT_GIF = 2 };

class CxImage {
public:
    // Resample2's interpolation: cubic convolution with the Keys kernel, a = -0.5. Shrinking in
    // either dimension always averages areas instead (unless averaging is disabled).
    enum InterpolationMethod { IM_BICUBIC_KEYS = 5 };
    // Resample2's treatment of source coordinates outside the picture: take the nearest edge pixel.
    enum OverflowMethod { OM_REPEAT_EDGE = 5 };

    CxImage() = default;
    // A black picture of nWidth x nHeight at nBpp (24 or 8) bits per pixel; an invalid (empty)
    // image when a size is below 1, nBpp is neither, or the memory for it is not there.
    CxImage(int nWidth, int nHeight, int nBpp, int nImageType = CXIMAGE_FORMAT_BMP);

    bool IsValid() const { return !vecBits.empty(); }
    int GetWidth() const { return dib.nWidth; }
    int GetHeight() const { return dib.nHeight; }
    int GetBpp() const { return dib.nBpp; }
    int GetEffWidth() const { return dib.nEffWidth; }
    int GetType() const { return nType; }

    // The bitmap header; its pBits stays valid until the image changes size or depth.
    const CxDib* GetDIB() const
    {
        dib.pBits = vecBits.data();
        dib.pAlpha = vecAlpha.empty() ? nullptr : vecAlpha.data();
        return &dib;
    }
    // The first byte of stored row nRow (row 0 is the bottom picture row); null when out of range.
    uint8_t* GetBits(int nRow = 0);
    const uint8_t* GetBits(int nRow = 0) const;

    // The alpha plane of a 24-bit image: one byte a pixel (0 transparent, 255 opaque), stored
    // rows as the pixels but unpadded. AlphaCreate makes one, all opaque; false for an invalid or
    // 8-bit image or when memory runs out. AlphaGetBits is null without a plane or out of range.
    bool AlphaIsValid() const { return !vecAlpha.empty(); }
    bool AlphaCreate();
    void AlphaDelete() { std::vector<uint8_t>().swap(vecAlpha); }
    uint8_t* AlphaGetBits(int nRow = 0);
    const uint8_t* AlphaGetBits(int nRow = 0) const;
    // True when the alpha plane has a pixel below kAlphaOpaque.
    bool HasTransparentPixels() const;

    // The palette of an 8-bit image (256 entries), empty for a 24-bit one.
    const std::vector<CxRgbQuad>& GetPalette() const { return vecPalette; }

    // Scales a 24-bit image to nNewWidth x nNewHeight. Into pDst when given (this image is left as
    // it is), else in place. Returns false and changes nothing for a size below 1, an invalid or
    // 8-bit image, a method other than the two above, or when memory runs out. An equal size
    // copies (or keeps) the pixels. The alpha plane is scaled with the pixels, and each colour is
    // weighted by its alpha, so the colour of a transparent pixel never bleeds into its neighbours.
    bool Resample2(int nNewWidth, int nNewHeight, int nInterpolation = IM_BICUBIC_KEYS,
        int nOverflow = OM_REPEAT_EDGE, CxImage* pDst = nullptr, bool bDisableAveraging = false);

    // Turns a 24-bit image into an 8-bit one indexed into the 256 entries of pPalette: every pixel
    // takes the entry at the smallest squared RGB distance (the first on ties), with the error
    // diffused 7/16 right and 2/16, 4/16, 1/16 into the row visited next, in storage order.
    // nBits must be 8 and pPalette given; nClrImportant is unused. Returns false otherwise, and
    // when memory runs out; the image is then unchanged. With an alpha plane and a transparent
    // index (GetTransIndex 0 to 255), a transparent pixel takes that index and diffuses no error;
    // the plane is dropped.
    bool DecreaseBpp(
        int nBits, bool bErrorDiffusion, const CxRgbQuad* pPalette, int nClrImportant = 0);
    // The same mapping into dst, an 8-bit image of this one's size, delay and transparent index
    // made in dst's memory (reused when it is large enough); this image stays as it is. For a
    // thread that maps frame after frame: neither picture's memory is taken from the system
    // again for each.
    bool DecreaseBppInto(CxImage& dst, bool bErrorDiffusion, const CxRgbQuad* pPalette) const;

    void SetFrameDelay(int nDelay) { nFrameDelay = nDelay; }
    int GetFrameDelay() const { return nFrameDelay; }
    void SetTransIndex(int nIndex) { nTransIndex = nIndex; }
    int GetTransIndex() const { return nTransIndex; }
    void SetDisposalMethod(int nMethod) { nDisposal = nMethod; }
    int GetDisposalMethod() const { return nDisposal; }

private:
    void SetLayout(int nWidth, int nHeight, int nBpp);
    // The work of Resample2 and DecreaseBpp once their arguments are checked; they may throw
    // std::bad_alloc, which the public calls turn into false.
    bool ResampleTo(int nNewWidth, int nNewHeight, CxImage* pDst, bool bDisableAveraging);
    bool MapToPalette(bool bErrorDiffusion, const CxRgbQuad* pPalette, CxImage& dst) const;

    mutable CxDib dib; // pBits and pAlpha are refreshed by GetDIB, so copies and moves need no care
    std::vector<uint8_t> vecBits;
    std::vector<uint8_t> vecAlpha;
    std::vector<CxRgbQuad> vecPalette;
    int nType = CXIMAGE_FORMAT_UNKNOWN;
    int nFrameDelay = 0; // 1/100 s
    int nTransIndex = -1; // -1: no transparent colour
    int nDisposal = 0;
};
