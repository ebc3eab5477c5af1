/*
 * Turns 8-bit indexed pictures into the bytes of an animated GIF. Both Encode overloads check
 * their input and reduce it to a list of FrameView, from which Write produces the file. Write
 * checks nothing itself, so a new way in must make the same checks first. The views only borrow
 * the compressed data, whose owners must stay alive and unresized until Write returns.
 */
#include "recording/cximagegif.h"

#include <cstdlib>

#include "engine/gif.h"
#include "recording/cxparallel.h"

namespace {

// Low byte first, as GIF stores 16-bit numbers: 300 (0x012C) becomes 2C 01. Higher bits are
// dropped, so both Encode overloads refuse sides above 0xffff.
void PutWord(std::vector<uint8_t>& vec, int n)
{
    vec.push_back(static_cast<uint8_t>(n & 0xff));
    vec.push_back(static_cast<uint8_t>((n >> 8) & 0xff));
}

// The 256 entries of a palette as red, green, blue.
void PutColorTable(std::vector<uint8_t>& vec, const CxRgbQuad* pPalette)
{
    // The 768 bytes must match the size bits of the flag bytes 0xE7 and 0x87: their low three bits
    // are 7, and 2^(7+1) = 256 entries.
    for (int i = 0; i < 256; ++i) {
        vec.push_back(pPalette[i].rgbRed);
        vec.push_back(pPalette[i].rgbGreen);
        vec.push_back(pPalette[i].rgbBlue);
    }
}

} // namespace

// What Write needs of one frame, from an image or from a CxGifFrame.
struct CxImageGIF::FrameView {
    // An nTransIndex outside 0 to 255 means no transparent colour.
    int nWidth, nHeight, nDelay, nTransIndex, nDisposal;
    const CxRgbQuad* pPalette; // 256 entries
    const std::vector<uint8_t>* pData;
};

bool CxImageGIF::CompressImage(const CxImage& image, std::vector<uint8_t>& vecData)
{
    // Cleared before any check, so that a failure leaves it empty; Encode relies on that.
    vecData.clear();
    if (!image.IsValid() || image.GetBpp() != 8)
        return false;
    // Rows go to the compressor in picture order, top first; the bitmap stores them bottom first.
    const int h = image.GetHeight();
    std::vector<const uint8_t*> vecRows(static_cast<size_t>(h));
    for (int r = 0; r < h; ++r)
        vecRows[static_cast<size_t>(r)] = image.GetBits(h - 1 - r);
    uint8_t* pData = nullptr;
    uint32_t nSize = 0;
    if (!Gif_CompressRows(
            vecRows.data(), image.GetWidth(), h, 8, GIF_WRITE_TRY_BOTH, &pData, &nSize))
        return false;
    // The compressor's buffer is released here with std::free, so its bytes are copied out first.
    vecData.assign(pData, pData + nSize);
    std::free(pData);
    return true;
}

bool CxImageGIF::Encode(
    FILE* pFile, CxImage** pImages, int nImages, bool bLocalColorMap, bool bLocalDispMeth)
{
    if (!pFile || !pImages || nImages <= 0)
        return false;
    // Every image is checked before any is compressed, so the steps below can dereference the
    // pointers freely.
    for (int i = 0; i < nImages; ++i) {
        const CxImage* p = pImages[i];
        if (!p || !p->IsValid() || p->GetBpp() != 8 || p->GetWidth() > 0xffff
            || p->GetHeight() > 0xffff)
            return false;
    }
    // Frames compress independently, so all cores share the work; the file is then written in
    // frame order and comes out the same as from one thread.
    std::vector<std::vector<uint8_t>> vecCompressed(static_cast<size_t>(nImages));
    // The result of CompressImage is dropped here; an empty slot marks the failure and is looked
    // for after the run.
    CxParallelFor(
        nImages, [&](int i) { CompressImage(*pImages[i], vecCompressed[static_cast<size_t>(i)]); });
    for (const std::vector<uint8_t>& vecData : vecCompressed)
        if (vecData.empty())
            return false;
    std::vector<FrameView> vecViews;
    vecViews.reserve(static_cast<size_t>(nImages));
    for (int i = 0; i < nImages; ++i) {
        const CxImage& image = *pImages[i];
        vecViews.push_back(FrameView { image.GetWidth(), image.GetHeight(), image.GetFrameDelay(),
            image.GetTransIndex(), image.GetDisposalMethod(), image.GetPalette().data(),
            &vecCompressed[static_cast<size_t>(i)] });
    }
    return Write(pFile, vecViews, bLocalColorMap, bLocalDispMeth);
}

bool CxImageGIF::Encode(FILE* pFile, const CxRgbQuad* pPalette,
    const std::vector<CxGifFrame>& vecFrames, bool bLocalColorMap, bool bLocalDispMeth)
{
    if (!pFile || !pPalette || vecFrames.empty())
        return false;
    std::vector<FrameView> vecViews;
    vecViews.reserve(vecFrames.size());
    for (const CxGifFrame& frame : vecFrames) {
        // Checked inside the loop, but still before Write, so a bad last frame leaves the file
        // untouched.
        if (frame.vecData.empty() || frame.nWidth < 1 || frame.nHeight < 1 || frame.nWidth > 0xffff
            || frame.nHeight > 0xffff)
            return false;
        vecViews.push_back(FrameView { frame.nWidth, frame.nHeight, frame.nDelay, frame.nTransIndex,
            frame.nDisposal, pPalette, &frame.vecData });
    }
    return Write(pFile, vecViews, bLocalColorMap, bLocalDispMeth);
}

// Needs at least one frame, as the first sets the screen size and the global table. Stops at the
// first short write, leaving what was already written in the file.
bool CxImageGIF::Write(FILE* pFile, const std::vector<FrameView>& vecFrames, bool bLocalColorMap,
    bool bLocalDispMeth) const
{
    std::vector<uint8_t> vec;
    const FrameView& first = vecFrames[0];
    // Header and logical screen: 0xE7 = global table, colour resolution 6, unsorted, 256 entries.
    for (char c : { 'G', 'I', 'F', '8', '9', 'a' })
        vec.push_back(static_cast<uint8_t>(c));
    PutWord(vec, first.nWidth);
    PutWord(vec, first.nHeight);
    vec.push_back(0xE7);
    vec.push_back(0); // background colour index
    vec.push_back(0); // pixel aspect ratio
    PutColorTable(vec, first.pPalette);
    if (nLoops >= 0) {
        const char* pName = "NETSCAPE2.0";
        // 0x0B is the length of the name, 11 bytes without its terminating null.
        vec.insert(vec.end(), { 0x21, 0xFF, 0x0B });
        vec.insert(vec.end(), pName, pName + 11);
        // 0x03 counts the bytes up to the closing 0: the 0x01 and the two-byte loop count.
        vec.insert(vec.end(), { 0x03, 0x01 });
        PutWord(vec, nLoops);
        vec.push_back(0);
    }
    bool bWritten = std::fwrite(vec.data(), 1, vec.size(), pFile) == vec.size();
    for (size_t i = 0; i < vecFrames.size() && bWritten; ++i) {
        const FrameView& frame = vecFrames[i];
        vec.clear();
        // Graphic control extension: disposal in bits 2-4, bit 0 = a transparent index follows.
        const int nMethod = (bLocalDispMeth ? frame.nDisposal : nDisposal) & 7;
        const int nTrans = frame.nTransIndex;
        const bool bTrans = nTrans >= 0 && nTrans < 256;
        vec.insert(vec.end(), { 0x21, 0xF9, 0x04 });
        // Disposal 2 with a transparent index gives (2 << 2) | 1 = 9, without one 8.
        vec.push_back(static_cast<uint8_t>((nMethod << 2) | (bTrans ? 1 : 0)));
        PutWord(vec, frame.nDelay);
        // With bit 0 clear decoders ignore this byte, but it must be present to fill the block's
        // four.
        vec.push_back(bTrans ? static_cast<uint8_t>(nTrans) : 0xFF);
        vec.push_back(0);
        // Image descriptor: 0x87 = local table of 256 entries follows; 0 = use the global one.
        vec.push_back(0x2C);
        PutWord(vec, 0);
        PutWord(vec, 0);
        PutWord(vec, frame.nWidth);
        PutWord(vec, frame.nHeight);
        // The first frame's palette is already the global table.
        const bool bLocal = bLocalColorMap && i > 0;
        vec.push_back(bLocal ? 0x87 : 0x00);
        if (bLocal)
            PutColorTable(vec, frame.pPalette);
        const std::vector<uint8_t>& vecData = *frame.pData;
        // The compressed data brings its own code size and terminator, so it follows the
        // descriptor unchanged.
        bWritten = std::fwrite(vec.data(), 1, vec.size(), pFile) == vec.size()
            && std::fwrite(vecData.data(), 1, vecData.size(), pFile) == vecData.size();
    }
    // Flushing brings out errors of buffered writes, such as a full disk, while they can still be
    // returned. The file stays open for the caller to close.
    return bWritten && std::fputc(0x3B, pFile) != EOF && std::fflush(pFile) == 0;
}
