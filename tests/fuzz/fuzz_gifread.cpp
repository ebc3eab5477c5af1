// Fuzz target: any byte string is read as a GIF from memory, every image is decoded, the stream
// is unoptimized and written to memory, and what was written is read back. The reader's five
// ways to get pixels (decode while reading memory or a file, with or without keeping the bytes,
// decode borrowed bytes later) must agree pixel for pixel; a disagreement aborts like a crash.
//
// Inputs whose images would need more than 65536 pixels are only parsed: decoding them would
// test the allocator, not the decoder.

#include "gif.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Enough for every code width and a full code table, small enough for thousands of runs a second.
const uint64_t MAX_PIXELS = uint64_t(1) << 16;

struct Messages {
    int errors;
    int warnings;
};

void countMessage(int is_error, const char* message, int, void* user)
{
    Messages* messages = static_cast<Messages*>(user);
    // Touch every byte so a message built from unterminated data shows up under ASan.
    volatile size_t length = strlen(message);
    (void)length;
    if (is_error)
        messages->errors++;
    else
        messages->warnings++;
}

void check(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "fuzz_gifread: %s\n", what);
        abort();
    }
}

uint64_t pixelCount(const Gif_Stream* stream)
{
    uint64_t pixels = 0;
    for (int i = 0; i < stream->nimages; i++)
        pixels += uint64_t(stream->images[i]->width) * stream->images[i]->height;
    return pixels;
}

void comparePixels(const Gif_Stream* a, const Gif_Stream* b, const char* what)
{
    check(a->nimages == b->nimages, what);
    for (int i = 0; i < a->nimages; i++) {
        const Gif_Image* x = a->images[i];
        const Gif_Image* y = b->images[i];
        check(x->width == y->width && x->height == y->height && x->rows && y->rows, what);
        for (int row = 0; row < x->height; row++)
            check(memcmp(x->rows[row], y->rows[row], x->width) == 0, what);
    }
}

// Reads through the file source (stdio over the input bytes).
Gif_Stream* readAsFile(const uint8_t* data, size_t size, int flags)
{
    if (size == 0)
        return nullptr;
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!file)
        return nullptr;
    Gif_Stream* stream = Gif_FullReadFile(file, flags, nullptr, nullptr);
    fclose(file);
    return stream;
}

void unoptimizeCopy(const Gif_Stream* stream, int flags)
{
    // Unoptimizing costs a screen per image.
    uint64_t screen = uint64_t(stream->screen_width) * stream->screen_height;
    if (screen * uint64_t(stream->nimages) > MAX_PIXELS * 4)
        return;
    Gif_Stream* copy = Gif_CopyStreamImages(stream);
    if (!copy)
        return;
    Gif_CalculateScreenSize(copy, 0);
    if (uint64_t(copy->screen_width) * copy->screen_height * uint64_t(copy->nimages)
        <= MAX_PIXELS * 4)
        Gif_FullUnoptimize(copy, flags);
    Gif_DeleteStream(copy);
}

void writeAndReread(Gif_Stream* stream)
{
#if FUZZ_WITH_WRITER
    char* buffer = nullptr;
    size_t length = 0;
    FILE* memory = open_memstream(&buffer, &length);
    if (!memory)
        return;
    int written = Gif_FullWriteFile(stream, nullptr, memory);
    fclose(memory);
    if (written) {
        Gif_DataRecord record = { reinterpret_cast<uint8_t*>(buffer), uint32_t(length) };
        Messages messages = {};
        Gif_Stream* again = Gif_FullReadRecord(&record, GIF_READ_DECODE, countMessage, &messages);
        check(again != nullptr, "written stream does not read back");
        check(again->nimages == stream->nimages, "written stream has another image count");
        Gif_DeleteStream(again);
    }
    free(buffer);
#else
    (void)stream;
#endif
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 22))
        return 0;
    Gif_DataRecord record = { data, uint32_t(size) };
    Messages messages = {};
    Gif_Stream* kept = Gif_FullReadRecord(&record, GIF_READ_BORROW, countMessage, &messages);
    if (!kept)
        return 0;
    check(messages.errors == kept->errors, "handler and stream count errors differently");
    // Skipping image data must walk the blocks exactly as keeping it does.
    Gif_Stream* skipped = Gif_FullReadRecord(&record, 0, nullptr, nullptr);
    check(skipped && skipped->nimages == kept->nimages, "skipping image data reads other images");
    Gif_DeleteStream(skipped);

    if (pixelCount(kept) <= MAX_PIXELS) {
        for (int i = 0; i < kept->nimages; i++)
            Gif_FullUncompressImage(kept->images[i], countMessage, &messages);

        Gif_Stream* decoded = Gif_FullReadRecord(&record, GIF_READ_DECODE, nullptr, nullptr);
        comparePixels(kept, decoded, "decoding while reading memory differs");
        Gif_Stream* copied = Gif_FullReadRecord(
            &record, GIF_READ_DECODE | GIF_READ_KEEP_COMPRESSED, nullptr, nullptr);
        comparePixels(kept, copied, "decoding copied bytes differs");
        Gif_DeleteStream(copied);
        for (int flags : { GIF_READ_DECODE, GIF_READ_DECODE | GIF_READ_KEEP_COMPRESSED }) {
            Gif_Stream* from_file = readAsFile(data, size, flags);
            if (from_file)
                comparePixels(kept, from_file, "decoding while reading a file differs");
            Gif_DeleteStream(from_file);
        }

        unoptimizeCopy(decoded, size > 0 ? data[size - 1] & GIF_UNOPT_MINIMAL_DISPOSAL : 0);
        writeAndReread(decoded);
        Gif_DeleteStream(decoded);
    }
    Gif_DeleteStream(kept);
    return 0;
}
