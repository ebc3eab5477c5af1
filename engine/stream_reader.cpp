// The GIF reader: one pass over a file or a memory buffer that builds a Gif_Stream, keeping
// each image's LZW bytes, decoding them into pixel rows, or both. It is tolerant: every problem
// goes to the caller's handler and is counted, and reading goes on wherever the format allows,
// because damaged animations are common and most of their frames are still worth having.
// Past the end of the input every read yields zero bytes, which the format reads as
// terminators, so no parse step needs its own end-of-data test.
//
// The LZW decoder keeps, per code, its prefix code, its last pixel and its string length. The
// length says where the string ends in the output, so a string is written backwards straight
// into the image by following prefixes: no stack, no per-pixel tests.

#include "gif.h"

#include <cstring>

namespace {

/* ---- byte sources ------------------------------------------------------------------------ */

struct Gif_ByteSource {
    FILE* file; // null for a memory source
    const uint8_t* data; // memory source: the next byte
    uint32_t left; // memory source: bytes not yet consumed
    uint32_t length; // memory source: the record's byte count
};

Gif_ByteSource file_source(FILE* file) { return { file, nullptr, 0, 0 }; }

Gif_ByteSource memory_source(const uint8_t* data, uint32_t length)
{
    return { nullptr, data, length, length };
}

inline uint8_t source_byte(Gif_ByteSource* src)
{
    if (src->file) {
        int c = getc(src->file);
        return c == EOF ? 0 : static_cast<uint8_t>(c);
    }
    if (src->left == 0)
        return 0;
    src->left--;
    return *src->data++;
}

// Reads n bytes into buffer; what the source lacks is filled with zero bytes.
void source_block(Gif_ByteSource* src, uint8_t* buffer, uint32_t n)
{
    uint32_t got;
    if (src->file) {
        got = static_cast<uint32_t>(fread(buffer, 1, n, src->file));
    } else {
        got = n < src->left ? n : src->left;
        // A record without bytes has a null pointer, which memcpy must not see even for 0.
        if (got)
            memcpy(buffer, src->data, got);
        src->data += got;
        src->left -= got;
    }
    if (got < n)
        memset(buffer + got, 0, n - got);
}

// A sub-block's n bytes: in place for memory sources when they are all there, else through
// scratch (a file, or a truncated buffer whose missing tail reads as zeros).
inline const uint8_t* source_sub_block(Gif_ByteSource* src, uint8_t* scratch, uint32_t n)
{
    if (!src->file && n <= src->left) {
        const uint8_t* block = src->data;
        src->data += n;
        src->left -= n;
        return block;
    }
    source_block(src, scratch, n);
    return scratch;
}

void source_skip(Gif_ByteSource* src, uint32_t n)
{
    if (src->file) {
        uint8_t scratch[256];
        while (n > 0) {
            uint32_t part = n < sizeof(scratch) ? n : static_cast<uint32_t>(sizeof(scratch));
            source_block(src, scratch, part);
            n -= part;
        }
    } else {
        n = n < src->left ? n : src->left;
        src->data += n;
        src->left -= n;
    }
}

long source_offset(const Gif_ByteSource* src)
{
    return src->file ? ftell(src->file) : static_cast<long>(src->length - src->left);
}

bool source_at_end(Gif_ByteSource* src)
{
    if (!src->file)
        return src->left == 0;
    int c = getc(src->file);
    if (c == EOF)
        return true;
    ungetc(c, src->file);
    return false;
}

uint16_t source_uint16(Gif_ByteSource* src)
{
    uint8_t low = source_byte(src);
    return static_cast<uint16_t>(low | source_byte(src) << 8);
}

// Skips data sub-blocks up to and including the zero-length terminator.
void skip_sub_blocks(Gif_ByteSource* src)
{
    while (uint8_t n = source_byte(src))
        source_skip(src, n);
}

/* ---- decoder ----------------------------------------------------------------------------- */

enum { GIF_MAX_CODE = 4096 };

struct DecodeTables {
    uint16_t prefix[GIF_MAX_CODE]; // code of the string without its last pixel
    uint8_t suffix[GIF_MAX_CODE]; // last pixel of the string
    uint16_t length[GIF_MAX_CODE]; // string length in pixels
};

// Where decoder problems go: the handler, and a counter (a stream's errors, or a private one).
struct ErrorSink {
    Gif_ReadErrorHandler handler;
    void* user;
    int32_t* count;
    int image_index;
};

void report_error(ErrorSink* sink, const char* message)
{
    (*sink->count)++;
    if (sink->handler)
        sink->handler(1, message, sink->image_index, sink->user);
}

// Decodes one image's LZW data from src (code-size byte, sub-blocks, terminator) into a new
// pixel buffer on the image. Returns 0 only when the buffer cannot be allocated.
int decode_image(Gif_Image* image, Gif_ByteSource* src, DecodeTables* t, ErrorSink* sink)
{
    if (!Gif_CreateUncompressedImage(image))
        return 0;
    uint8_t* out = image->pixel_data;
    const uint32_t total = static_cast<uint32_t>(image->width) * image->height;
    uint32_t decoded = 0;

    int min_code_size = source_byte(src);
    if (min_code_size > 11) {
        report_error(sink, "min_code_size too big");
        min_code_size = 11;
    } else if (min_code_size < 2) {
        report_error(sink, "min_code_size too small");
        min_code_size = 2;
    }
    const int clear = 1 << min_code_size;
    const int end = clear + 1;
    for (int c = 0; c < clear; c++) {
        t->suffix[c] = static_cast<uint8_t>(c);
        t->length[c] = 1;
    }
    // Clear and end stand for no string; a first code after a clear defines the end slot.
    t->length[clear] = t->length[end] = 0;

    int width = min_code_size + 1;
    uint32_t mask = (1u << width) - 1;
    int next = end;
    int previous = clear;

    uint8_t scratch[256];
    const uint8_t* in = scratch;
    const uint8_t* in_end = scratch;
    uint64_t bits = 0;
    int nbits = 0;
    bool ended_by_code = false;

    for (;;) {
        // Codes are packed least significant bit first across sub-block boundaries.
        while (nbits < width) {
            if (in == in_end) {
                uint8_t n = source_byte(src);
                if (n == 0)
                    goto data_done;
                in = source_sub_block(src, scratch, n);
                in_end = in + n;
            }
            bits |= static_cast<uint64_t>(*in++) << nbits;
            nbits += 8;
        }
        int code = static_cast<int>(bits & mask);
        bits >>= width;
        nbits -= width;

        if (code == clear) {
            width = min_code_size + 1;
            mask = (1u << width) - 1;
            next = end;
            previous = clear;
            continue;
        }
        if (code == end) {
            ended_by_code = true;
            break;
        }

        int slot = next;
        if (slot != clear && code > slot) {
            report_error(sink, "unexpected code");
            code = 0;
        }
        t->prefix[slot] = static_cast<uint16_t>(previous);
        t->length[slot] = static_cast<uint16_t>(t->length[previous] + 1);

        uint32_t len = t->length[code];
        uint8_t first;
        if (len == 0 || decoded + len > total) {
            report_error(sink, len ? "too much image data" : "bad code");
            // Pixels no code reaches get a fixed value so a damaged image reads the same twice.
            memset(out + decoded, 0, total - decoded);
            decoded = total;
            first = 0;
        } else {
            uint8_t* p = out + decoded + len - 1;
            int c = code;
            for (uint32_t i = len; i > 1; i--) {
                *p-- = t->suffix[c];
                c = t->prefix[c];
            }
            *p = t->suffix[c];
            first = *p;
            decoded += len;
            // The string being defined is the one just written: its last pixel, unknown while
            // writing, is its own first pixel.
            if (code == slot)
                out[decoded - 1] = first;
        }
        t->suffix[slot] = first;
        previous = code;

        if (slot != clear) {
            next = slot + 1;
            if (next == 1 << width) {
                if (width < 12) {
                    width++;
                    mask = (1u << width) - 1;
                } else {
                    // Table full: later codes only overwrite the clear slot, never looked up.
                    next = clear;
                }
            }
        }
    }

data_done:
    if (ended_by_code) {
        // Whatever is left of the current sub-block, then the rest up to the terminator.
        skip_sub_blocks(src);
    }
    if (decoded < total) {
        memset(out + decoded, 0, total - decoded);
        report_error(sink, "not enough image data for image size");
    } else if (decoded > total) {
        report_error(sink, "too much image data for image size");
    }
    return 1;
}

/* ---- stream parsing ---------------------------------------------------------------------- */

struct ReadContext {
    Gif_ByteSource* src;
    int flags;
    Gif_Stream* stream;
    Gif_Image* pending; // gathers what precedes the next image descriptor
    char* pending_name;
    DecodeTables* tables;
    Gif_ReadErrorHandler handler;
    void* user;
    bool unknown_block_reported;
};

void read_error(ReadContext* ctx, const char* message)
{
    ctx->stream->errors++;
    if (ctx->handler)
        ctx->handler(1, message, ctx->stream->nimages, ctx->user);
}

// Reads a colour table of `count` entries; null on allocation failure.
Gif_Colormap* read_colormap(Gif_ByteSource* src, int count)
{
    Gif_Colormap* colormap = Gif_NewFullColormap(count, count);
    if (!colormap)
        return nullptr;
    uint8_t rgb[256 * 3];
    source_block(src, rgb, static_cast<uint32_t>(count) * 3);
    for (int i = 0; i < count; i++) {
        Gif_Color* color = &colormap->colors[i];
        color->haspixel = 0;
        color->red = rgb[i * 3];
        color->green = rgb[i * 3 + 1];
        color->blue = rgb[i * 3 + 2];
        color->pixel = 0;
    }
    colormap->refcount = 1;
    return colormap;
}

// Joins the data of sub-blocks, starting with one whose length byte was already read, into a
// malloc'd buffer followed by one zero byte. A first length of 0 gives an empty buffer. On
// allocation failure the remaining sub-blocks are skipped and null returned.
uint8_t* read_sub_block_data(Gif_ByteSource* src, uint8_t first_length, uint32_t* length)
{
    uint32_t capacity = 1024;
    uint32_t used = 0;
    uint8_t* data = static_cast<uint8_t*>(malloc(capacity));
    uint8_t n = first_length;
    while (data && n) {
        if (used + n + 1 > capacity) {
            capacity *= 2;
            uint8_t* grown = static_cast<uint8_t*>(realloc(data, capacity));
            if (!grown) {
                free(data);
                data = nullptr;
                source_skip(src, n);
                break;
            }
            data = grown;
        }
        source_block(src, data + used, n);
        used += n;
        n = source_byte(src);
    }
    if (!data) {
        skip_sub_blocks(src);
        return nullptr;
    }
    data[used] = 0;
    *length = used;
    return data;
}

void read_graphic_control(ReadContext* ctx)
{
    Gif_ByteSource* src = ctx->src;
    uint8_t n = source_byte(src);
    if (n == 0)
        return;
    if (n == 4) {
        uint8_t packed = source_byte(src);
        ctx->pending->disposal = (packed >> 2) & 7;
        ctx->pending->delay = source_uint16(src);
        uint8_t transparent = source_byte(src);
        ctx->pending->transparent = (packed & 1) ? transparent : -1;
    } else {
        read_error(ctx, "odd graphic extension format");
        source_skip(src, n);
    }
    while ((n = source_byte(src)) != 0) {
        read_error(ctx, "odd graphic extension format");
        source_skip(src, n);
    }
}

// Returns false when the comment cannot be stored (parsing stops).
bool read_comment(ReadContext* ctx)
{
    uint8_t n = source_byte(ctx->src);
    if (n == 0)
        return true;
    uint32_t length = 0;
    uint8_t* text = read_sub_block_data(ctx->src, n, &length);
    if (!text)
        return false;
    if (!ctx->pending->comment && !(ctx->pending->comment = Gif_NewComment())) {
        free(text);
        return false;
    }
    // Lengths beyond int range cannot come from a file this reader can hold; clamp anyway.
    int text_length = length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(length);
    if (!Gif_AddCommentTake(ctx->pending->comment, reinterpret_cast<char*>(text), text_length)) {
        free(text);
        return false;
    }
    return true;
}

void read_name(ReadContext* ctx)
{
    uint32_t length = 0;
    uint8_t* name = read_sub_block_data(ctx->src, source_byte(ctx->src), &length);
    free(ctx->pending_name);
    ctx->pending_name = reinterpret_cast<char*>(name);
}

// Keeps an uninterpreted extension; the length byte of its first data sub-block was read.
void read_raw_extension(ReadContext* ctx, int kind, const char* app_name, uint8_t first_length)
{
    if (first_length == 0)
        return;
    uint32_t length = 0;
    uint8_t* data = read_sub_block_data(ctx->src, first_length, &length);
    if (!data)
        return;
    Gif_Extension* extension = Gif_NewExtension(kind, app_name);
    if (!extension) {
        free(data);
        return;
    }
    extension->data = data;
    extension->length = length;
    extension->free_data = free;
    Gif_AddExtension(ctx->stream, extension, ctx->stream->nimages);
}

void read_loop_extension(ReadContext* ctx)
{
    Gif_ByteSource* src = ctx->src;
    uint8_t n = source_byte(src);
    if (n == 0)
        return;
    if (n == 3) {
        source_byte(src); // sub-block id, always 1
        ctx->stream->loopcount = source_uint16(src);
        n = source_byte(src);
        if (n == 0)
            return;
    }
    read_error(ctx, "bad loop extension");
    source_skip(src, n);
    skip_sub_blocks(src);
}

void read_application_extension(ReadContext* ctx)
{
    Gif_ByteSource* src = ctx->src;
    uint8_t id_length = source_byte(src);
    char id[256];
    source_block(src, reinterpret_cast<uint8_t*>(id), id_length);
    id[id_length] = 0;
    // A zero-length identifier block is the terminator: the extension ends there.
    if (id_length == 0)
        return;
    if (id_length == 11 && memcmp(id, "NETSCAPE2.0", 11) == 0)
        read_loop_extension(ctx);
    else
        read_raw_extension(ctx, 255, id, source_byte(src));
}

bool read_extension(ReadContext* ctx)
{
    uint8_t label = source_byte(ctx->src);
    switch (label) {
    case 0xF9:
        read_graphic_control(ctx);
        return true;
    case 0xFE:
        return read_comment(ctx);
    case 0xCE:
        read_name(ctx);
        return true;
    case 0xFF:
        read_application_extension(ctx);
        return true;
    default:
        read_raw_extension(ctx, label, nullptr, source_byte(ctx->src));
        return true;
    }
}

// Copies the image data from a file: code-size byte, sub-blocks and terminator.
bool copy_compressed_from_file(Gif_ByteSource* src, Gif_Image* image)
{
    uint32_t capacity = 1024;
    uint8_t* buffer = static_cast<uint8_t*>(malloc(capacity));
    if (!buffer) {
        source_byte(src);
        skip_sub_blocks(src);
        return false;
    }
    buffer[0] = source_byte(src);
    uint32_t length = 1;
    for (;;) {
        uint8_t n = source_byte(src);
        if (length + n + 2 > capacity) {
            capacity *= 2;
            uint8_t* grown = static_cast<uint8_t*>(realloc(buffer, capacity));
            if (!grown) {
                free(buffer);
                source_skip(src, n);
                skip_sub_blocks(src);
                return false;
            }
            buffer = grown;
        }
        buffer[length++] = n;
        if (n == 0)
            break;
        source_block(src, buffer + length, n);
        length += n;
    }
    image->compressed = buffer;
    image->compressed_size = length;
    image->free_compressed = free;
    return true;
}

// Takes the image data from a memory source: borrowed in place or copied.
bool take_compressed_from_memory(Gif_ByteSource* src, Gif_Image* image, bool borrow)
{
    uint32_t span = 1;
    while (span < src->left) {
        uint8_t n = src->data[span];
        span += 1 + n;
        if (n == 0)
            break;
    }
    if (span > src->left)
        span = src->left;
    if (borrow) {
        image->compressed = const_cast<uint8_t*>(src->data);
        image->free_compressed = nullptr;
    } else {
        image->compressed = static_cast<uint8_t*>(malloc(span ? span : 1));
        if (!image->compressed) {
            source_skip(src, span);
            return false;
        }
        memcpy(image->compressed, src->data, span);
        image->free_compressed = free;
    }
    image->compressed_size = span;
    source_skip(src, span);
    return true;
}

// Reads one image descriptor and its data into the pending image and adds it to the stream.
// Returns false when parsing must stop (allocation failure).
bool read_image(ReadContext* ctx)
{
    Gif_ByteSource* src = ctx->src;
    Gif_Image* image = ctx->pending;
    ctx->pending = nullptr;
    image->name = ctx->pending_name;
    ctx->pending_name = nullptr;
    image->left = source_uint16(src);
    image->top = source_uint16(src);
    image->width = source_uint16(src);
    image->height = source_uint16(src);
    uint8_t packed = source_byte(src);
    if (packed & 0x80) {
        image->local = read_colormap(src, 1 << ((packed & 7) + 1));
        if (!image->local) {
            Gif_DeleteImage(image);
            return false;
        }
    }
    image->interlace = (packed & 0x40) != 0;

    ErrorSink sink = { ctx->handler, ctx->user, &ctx->stream->errors, ctx->stream->nimages };
    bool keep = ctx->flags & (GIF_READ_KEEP_COMPRESSED | GIF_READ_BORROW);
    bool decode = ctx->flags & GIF_READ_DECODE;
    bool ok = true;
    if (keep) {
        bool stored = src->file
            ? copy_compressed_from_file(src, image)
            : take_compressed_from_memory(src, image, ctx->flags & GIF_READ_BORROW);
        if (stored && decode) {
            Gif_ByteSource data = memory_source(image->compressed, image->compressed_size);
            ok = decode_image(image, &data, ctx->tables, &sink);
        } else if (!stored) {
            ok = false;
        }
    } else if (decode) {
        ok = decode_image(image, src, ctx->tables, &sink);
    } else {
        source_byte(src);
        skip_sub_blocks(src);
    }

    if (!ok || !Gif_AddImage(ctx->stream, image)) {
        Gif_DeleteImage(image);
        return false;
    }
    ctx->pending = Gif_NewImage();
    return ctx->pending != nullptr;
}

void read_blocks(ReadContext* ctx)
{
    Gif_ByteSource* src = ctx->src;
    while (!source_at_end(src)) {
        long offset = source_offset(src);
        uint8_t block = source_byte(src);
        if (block == 0x21) {
            if (!read_extension(ctx))
                return;
        } else if (block == 0x2C) {
            if (!read_image(ctx))
                return;
        } else if (block == 0x3B) {
            return;
        } else if (!ctx->unknown_block_reported) {
            // Garbage tends to come in runs; one message says all there is to say.
            ctx->unknown_block_reported = true;
            char message[80];
            snprintf(message, sizeof(message), "unknown block type %d at file offset %ld", block,
                offset);
            read_error(ctx, message);
        }
    }
}

Gif_Stream* read_stream(Gif_ByteSource* src, int flags, Gif_ReadErrorHandler handler, void* user)
{
    uint8_t signature[6];
    source_block(src, signature, 3);
    if (memcmp(signature, "GIF", 3) != 0)
        return nullptr;
    source_block(src, signature + 3, 3); // version: 87a and 89a are read alike

    ReadContext ctx = {};
    ctx.src = src;
    ctx.flags = flags;
    ctx.handler = handler;
    ctx.user = user;
    ctx.stream = Gif_NewStream();
    if (!ctx.stream)
        return nullptr;
    ctx.pending = Gif_NewImage();
    ctx.tables = static_cast<DecodeTables*>(malloc(sizeof(DecodeTables)));

    Gif_Stream* stream = ctx.stream;
    if (ctx.pending && ctx.tables) {
        stream->screen_width = source_uint16(src);
        stream->screen_height = source_uint16(src);
        uint8_t packed = source_byte(src);
        stream->background = source_byte(src);
        source_byte(src); // pixel aspect ratio, unused
        bool ok = true;
        if (packed & 0x80)
            ok = (stream->global = read_colormap(src, 1 << ((packed & 7) + 1))) != nullptr;
        if (ok)
            read_blocks(&ctx);
    }

    if (ctx.pending) {
        stream->end_comment = ctx.pending->comment;
        ctx.pending->comment = nullptr;
        Gif_DeleteImage(ctx.pending);
    }
    free(ctx.pending_name);
    free(ctx.tables);

    if (!(flags & GIF_READ_IGNORE_TRAILING) && stream->errors == 0 && !source_at_end(src)
        && handler)
        handler(0, "trailing garbage after GIF ignored", stream->nimages, user);
    return stream;
}

} // namespace

Gif_Stream* Gif_FullReadFile(FILE* file, int flags, Gif_ReadErrorHandler handler, void* user)
{
    if (!file)
        return nullptr;
    Gif_ByteSource src = file_source(file);
    return read_stream(&src, flags, handler, user);
}

Gif_Stream* Gif_FullReadRecord(
    const Gif_DataRecord* record, int flags, Gif_ReadErrorHandler handler, void* user)
{
    if (!record)
        return nullptr;
    if (flags & GIF_READ_BORROW)
        flags |= GIF_READ_KEEP_COMPRESSED;
    Gif_ByteSource src = memory_source(record->data, record->data ? record->length : 0);
    return read_stream(&src, flags, handler, user);
}

Gif_Stream* Gif_ReadFile(FILE* file)
{
    return Gif_FullReadFile(file, GIF_READ_DECODE, nullptr, nullptr);
}

Gif_Stream* Gif_ReadRecord(const Gif_DataRecord* record)
{
    return Gif_FullReadRecord(record, GIF_READ_DECODE, nullptr, nullptr);
}

int Gif_FullUncompressImage(Gif_Image* image, Gif_ReadErrorHandler handler, void* user)
{
    if (image->rows)
        return 2;
    if (image->pixel_data || !image->compressed)
        return 0;
    DecodeTables* tables = static_cast<DecodeTables*>(malloc(sizeof(DecodeTables)));
    if (!tables)
        return 0;
    int32_t errors = 0;
    // A lone image knows no stream index.
    ErrorSink sink = { handler, user, &errors, -1 };
    Gif_ByteSource src = memory_source(image->compressed, image->compressed_size);
    int ok = decode_image(image, &src, tables, &sink);
    free(tables);
    return ok && errors == 0 ? 1 : 0;
}
