// bench_gifcodec: the engine's GIF codec against giflib on the same files.
//
//   bench_gifcodec PATH...    (a directory stands for every *.gif below it)
//
// Decode: the whole file from memory, our reader keeping compressed data and then decoding every
// image (the compression pipeline's path) against giflib's DGifSlurp; pixels per second.
// Encode: every decoded frame, in file row order, by our encoder (Gif_FullCompressImage with the
// rewind heuristic, and with GIF_WRITE_TRY_BOTH) against giflib's EGifPutLine with the file's own
// colour tables; image-data bytes (code size byte, sub-blocks, terminator) and time. The
// contenders run in turns and each timing is the best of its runs. giflib is only a yardstick
// here; the engine never links it.

#include "gif.h"
#include "gifpaths.h"

#include <gif_lib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct MemoryInput {
    const std::vector<uint8_t>* bytes;
    size_t offset;
};

int read_memory(GifFileType* gif, GifByteType* buffer, int length)
{
    MemoryInput* in = static_cast<MemoryInput*>(gif->UserData);
    const size_t n = std::min(size_t(length), in->bytes->size() - in->offset);
    memcpy(buffer, in->bytes->data() + in->offset, n);
    in->offset += n;
    return int(n);
}

int count_output(GifFileType* gif, const GifByteType*, int length)
{
    *static_cast<uint64_t*>(gif->UserData) += uint64_t(length);
    return length;
}

struct FileResult {
    std::string name;
    int frames = 0;
    uint64_t pixels = 0;
    double ours_decode = 0, giflib_decode = 0;
    uint64_t giflib_bytes = 0, ours_bytes = 0, both_bytes = 0;
    double giflib_encode = 0, ours_encode = 0, both_encode = 0;
};

double decode_ours(const std::vector<uint8_t>& bytes)
{
    const Clock::time_point start = Clock::now();
    const Gif_DataRecord record = { bytes.data(), uint32_t(bytes.size()) };
    Gif_Stream* gfs = Gif_FullReadRecord(&record, GIF_READ_KEEP_COMPRESSED, nullptr, nullptr);
    for (int i = 0; gfs && i < gfs->nimages; ++i)
        Gif_FullUncompressImage(gfs->images[i], nullptr, nullptr);
    Gif_DeleteStream(gfs);
    return seconds_since(start);
}

double decode_giflib(const std::vector<uint8_t>& bytes)
{
    const Clock::time_point start = Clock::now();
    MemoryInput in = { &bytes, 0 };
    int error = 0;
    GifFileType* gif = DGifOpen(&in, read_memory, &error);
    if (gif) {
        DGifSlurp(gif);
        DGifCloseFile(gif, &error);
    }
    return seconds_since(start);
}

// Rows of an image in file order (the order both encoders consume them).
std::vector<const uint8_t*> file_rows(const Gif_Image* gfi)
{
    std::vector<const uint8_t*> rows(gfi->height);
    for (int y = 0; y < gfi->height; ++y)
        rows[y] = gfi->rows[gfi->interlace ? Gif_InterlaceLine(y, gfi->height) : y];
    return rows;
}

ColorMapObject* giflib_colormap(const Gif_Colormap* gfcm)
{
    if (!gfcm || gfcm->ncol <= 0)
        return nullptr;
    int size = 2;
    while (size < gfcm->ncol && size < 256)
        size *= 2;
    std::vector<GifColorType> colors(size, GifColorType { 0, 0, 0 });
    for (int i = 0; i < std::min(gfcm->ncol, size); ++i)
        colors[i]
            = GifColorType { gfcm->colors[i].red, gfcm->colors[i].green, gfcm->colors[i].blue };
    return GifMakeMapObject(size, colors.data());
}

// Encodes every image with giflib; returns the image-data bytes and adds the time to *seconds.
uint64_t encode_giflib(const Gif_Stream* gfs, double* seconds)
{
    uint64_t written = 0, data_bytes = 0;
    int error = 0;
    GifFileType* gif = EGifOpen(&written, count_output, &error);
    ColorMapObject* global = giflib_colormap(gfs->global);
    ColorMapObject* fallback = global ? nullptr : GifMakeMapObject(256, nullptr);
    EGifPutScreenDesc(gif, gfs->screen_width, gfs->screen_height, 8, 0, global ? global : fallback);
    for (int i = 0; i < gfs->nimages; ++i) {
        const Gif_Image* gfi = gfs->images[i];
        ColorMapObject* local = giflib_colormap(gfi->local);
        const std::vector<const uint8_t*> rows = file_rows(gfi);
        const Clock::time_point start = Clock::now();
        EGifPutImageDesc(gif, gfi->left, gfi->top, gfi->width, gfi->height, gfi->interlace, local);
        const uint64_t after_descriptor = written;
        for (int y = 0; y < gfi->height; ++y)
            EGifPutLine(gif, const_cast<GifPixelType*>(rows[y]), gfi->width);
        *seconds += seconds_since(start);
        data_bytes
            += written - after_descriptor + 1; // the code size byte goes out with the descriptor
        GifFreeMapObject(local);
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(global);
    GifFreeMapObject(fallback);
    return data_bytes;
}

// Encodes every image with our encoder under `flags`; returns the image-data bytes.
uint64_t encode_ours(Gif_Stream* gfs, uint32_t flags, double* seconds)
{
    Gif_CompressInfo info;
    Gif_InitCompressInfo(&info);
    info.flags = flags;
    uint64_t bytes = 0;
    for (int i = 0; i < gfs->nimages; ++i) {
        Gif_Image* gfi = gfs->images[i];
        Gif_ReleaseCompressedImage(gfi);
        const Clock::time_point start = Clock::now();
        Gif_FullCompressImage(gfs, gfi, &info);
        *seconds += seconds_since(start);
        bytes += gfi->compressed_size;
    }
    return bytes;
}

bool bench_file(const std::string& path, FileResult* r)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes(
        (std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Gif_DataRecord record = { bytes.data(), uint32_t(bytes.size()) };
    Gif_Stream* gfs = Gif_FullReadRecord(&record, GIF_READ_DECODE, nullptr, nullptr);
    if (!gfs || gfs->nimages == 0) {
        fprintf(stderr, "bench_gifcodec: %s: not a GIF with images\n", path.c_str());
        Gif_DeleteStream(gfs);
        return false;
    }
    r->name = std::filesystem::path(path).filename().string();
    r->frames = gfs->nimages;
    for (int i = 0; i < gfs->nimages; ++i)
        r->pixels += uint64_t(gfs->images[i]->width) * gfs->images[i]->height;

    // The contenders take turns, so a change in machine load hits all of them alike; each keeps
    // its best run.
    r->ours_decode = r->giflib_decode = r->giflib_encode = r->ours_encode = r->both_encode = 1e30;
    double total = 0;
    for (int run = 0; run < 5 || (total < 1.0 && run < 50); ++run) {
        const Clock::time_point start = Clock::now();
        r->ours_decode = std::min(r->ours_decode, decode_ours(bytes));
        r->giflib_decode = std::min(r->giflib_decode, decode_giflib(bytes));
        double t = 0;
        r->giflib_bytes = encode_giflib(gfs, &t);
        r->giflib_encode = std::min(r->giflib_encode, t);
        t = 0;
        r->ours_bytes = encode_ours(gfs, 0, &t);
        r->ours_encode = std::min(r->ours_encode, t);
        t = 0;
        r->both_bytes = encode_ours(gfs, GIF_WRITE_TRY_BOTH, &t);
        r->both_encode = std::min(r->both_encode, t);
        total += seconds_since(start);
    }
    Gif_DeleteStream(gfs);
    return true;
}

double percent_smaller(uint64_t ours, uint64_t theirs)
{
    return theirs ? 100.0 * (double(theirs) - double(ours)) / double(theirs) : 0;
}

void print_row(const FileResult& r)
{
    const double mp = double(r.pixels) / 1e6;
    printf("%-28s %4d %8.1f | %8.1f %8.1f %5.2f | %10llu %10llu %6.2f%% %10llu %6.2f%% | %7.1f "
           "%7.1f %5.2f %7.1f %5.2f\n",
        r.name.c_str(), r.frames, mp, mp / r.ours_decode, mp / r.giflib_decode,
        r.giflib_decode / r.ours_decode, static_cast<unsigned long long>(r.giflib_bytes),
        static_cast<unsigned long long>(r.ours_bytes),
        percent_smaller(r.ours_bytes, r.giflib_bytes),
        static_cast<unsigned long long>(r.both_bytes),
        percent_smaller(r.both_bytes, r.giflib_bytes), 1e3 * r.giflib_encode, 1e3 * r.ours_encode,
        r.ours_encode / r.giflib_encode, 1e3 * r.both_encode, r.both_encode / r.giflib_encode);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(
            stderr, "usage: bench_gifcodec PATH... (files, or directories searched for *.gif)\n");
        return 2;
    }
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
        collect(argv[i], &files);

    printf("%-28s %4s %8s | %8s %8s %5s | %10s %10s %7s %10s %7s | %7s %7s %5s %7s %5s\n", "file",
        "imgs", "Mpixels", "dec ours", "giflib", "x", "giflib B", "ours B", "smaller", "both B",
        "smaller", "enc gif", "ours", "x", "both", "x");
    printf("%-28s %4s %8s | %8s %8s %5s | %10s %10s %7s %10s %7s | %7s %7s %5s %7s %5s\n", "", "",
        "", "Mpx/s", "Mpx/s", "faster", "", "heuristic", "", "try both", "", "ms", "ms", "time",
        "ms", "time");
    FileResult total;
    total.name = "total";
    for (const std::string& path : files) {
        FileResult r;
        if (!bench_file(path, &r))
            continue;
        print_row(r);
        total.frames += r.frames;
        total.pixels += r.pixels;
        total.ours_decode += r.ours_decode;
        total.giflib_decode += r.giflib_decode;
        total.giflib_bytes += r.giflib_bytes;
        total.ours_bytes += r.ours_bytes;
        total.both_bytes += r.both_bytes;
        total.giflib_encode += r.giflib_encode;
        total.ours_encode += r.ours_encode;
        total.both_encode += r.both_encode;
    }
    if (total.frames > 0)
        print_row(total);
    return 0;
}
