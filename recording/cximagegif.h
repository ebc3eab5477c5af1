#pragma once
// The multi-frame GIF writer of the recording encoder: a looping GIF89a file with one global
// colour table (the first frame's palette), a graphic control extension per frame and, when asked,
// a local colour table on every later frame. The LZW data comes from the engine.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "recording/cximage.h"

// One frame as the writer takes it once its pixels are mapped and compressed: what Encode reads
// from an 8-bit image, without the image. A long recording keeps only these between mapping its
// frames and writing the file.
struct CxGifFrame {
    int nWidth = 0;
    int nHeight = 0;
    int nDelay = 0; // 1/100 s
    int nTransIndex = -1; // -1: no transparent colour
    int nDisposal = 0;
    std::vector<uint8_t> vecData; // from CompressImage; empty: the frame has no pixels
};

class CxImageGIF {
public:
    // Loop count for the NETSCAPE2.0 extension: 0 loops forever; below 0 writes no extension.
    void SetLoops(int nNewLoops) { nLoops = nNewLoops; }
    // Disposal method written for every frame unless per-frame disposal is asked for.
    void SetDisposalMethod(int nMethod) { nDisposal = nMethod; }

    // Writes nImages 8-bit images as one animation. bLocalColorMap: frames after the first carry
    // their own palette as a local table; bLocalDispMeth: each frame's own disposal method.
    // Writes nothing and returns false when nImages is 0 or an image is missing, empty or not
    // 8-bit, or when compression fails; returns false after a failed write to the file.
    bool Encode(FILE* pFile, CxImage** pImages, int nImages, bool bLocalColorMap = false,
        bool bLocalDispMeth = false);

    // As Encode, for frames that all take the 256 entries of pPalette (the global table, and the
    // local table of every later frame when bLocalColorMap). Writes nothing and returns false
    // when there are no frames or a frame has no data or a side beyond 65535.
    bool Encode(FILE* pFile, const CxRgbQuad* pPalette, const std::vector<CxGifFrame>& vecFrames,
        bool bLocalColorMap = false, bool bLocalDispMeth = false);

    // The image data written after an 8-bit image's descriptor: LZW minimum code size 8, the
    // compressed pixels in sub-blocks, the terminator. Returns false (vecData empty) when the
    // image is not 8-bit or compression fails. Thread-safe.
    static bool CompressImage(const CxImage& image, std::vector<uint8_t>& vecData);

private:
    struct FrameView;
    bool Write(FILE* pFile, const std::vector<FrameView>& vecFrames, bool bLocalColorMap,
        bool bLocalDispMeth) const;

    int nLoops = 0;
    int nDisposal = 2;
};
