#pragma once
// The multi-frame GIF writer of the recording encoder: a looping GIF89a file with one global
// colour table (the first frame's palette), a graphic control extension per frame and, when asked,
// a local colour table on every later frame. The LZW data comes from the engine.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "recording/cximage.h"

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
    // pCompressed, when given, holds each image's data from CompressImage (callers that map
    // frames on several threads compress each one there too); otherwise Encode compresses them.
    bool Encode(FILE* pFile, CxImage** pImages, int nImages, bool bLocalColorMap = false,
        bool bLocalDispMeth = false,
        const std::vector<std::vector<uint8_t>>* pCompressed = nullptr);

    // The image data written after an 8-bit image's descriptor: LZW minimum code size 8, the
    // compressed pixels in sub-blocks, the terminator. Returns false (vecData empty) when the
    // image is not 8-bit or compression fails. Thread-safe.
    static bool CompressImage(const CxImage& image, std::vector<uint8_t>& vecData);

private:
    int nLoops = 0;
    int nDisposal = 2;
};
