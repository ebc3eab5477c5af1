// The GIF writer: serialises a Gif_Stream as a GIF file and compresses single images into their
// stored form, with the engine's one LZW encoder (also behind Gif_CompressRows).
//
// The encoder keeps its dictionary as linked nodes: a node with few children keeps them in a
// short list, a busier one gets a table indexed by the next pixel, carved from a fixed link area.
// When the 4096-code table fills up it does not clear blindly: a running average of string
// lengths tells whether the table still pays its way, and when it does not, the encoder rewinds
// its output to the point where strings started to get short and clears there, re-encoding those
// pixels with a fresh table. Because a rewind can discard codes already emitted, the whole image
// is encoded into a bit buffer before any sub-block is written. When both policies are to be
// tried, the clear-when-full encoding starts from the first one's bits at the first point where
// the two can differ, since everything before it would come out the same.

#include "gif.h"

#include <cstring>

namespace {

// ---- output: a FILE* or a growable memory buffer ------------------------------------------

struct Gif_Writer {
    FILE* file; // target of a file write; null for the memory form
    uint8_t* data; // memory form: the bytes written so far
    uint32_t size; // memory form: bytes used
    uint32_t capacity; // memory form: bytes allocated
    Gif_CompressInfo info; // a copy of the caller's options
    int global_size; // colour table sizes of the current stream and image
    int local_size;
    int cleared; // set when the table-full policy emitted a clear in the current image
    int (*put_byte)(Gif_Writer* grw, uint8_t byte);
    int (*put_block)(Gif_Writer* grw, const uint8_t* block, uint32_t length);
};

int file_put_byte(Gif_Writer* grw, uint8_t byte)
{
    fputc(byte, grw->file);
    return 1;
}

int file_put_block(Gif_Writer* grw, const uint8_t* block, uint32_t length)
{
    fwrite(block, 1, length, grw->file);
    return 1;
}

// Grows the memory buffer by doubling from 1024 bytes until `needed` bytes stay below capacity.
int memory_reserve(Gif_Writer* grw, uint64_t needed)
{
    if (needed < grw->capacity)
        return 1;
    uint64_t capacity = grw->capacity ? grw->capacity : 1024;
    while (needed >= capacity)
        capacity *= 2;
    if (capacity > UINT32_MAX)
        return 0;
    uint8_t* data = static_cast<uint8_t*>(realloc(grw->data, capacity));
    if (!data)
        return 0;
    grw->data = data;
    grw->capacity = static_cast<uint32_t>(capacity);
    return 1;
}

int memory_put_byte(Gif_Writer* grw, uint8_t byte)
{
    if (!memory_reserve(grw, uint64_t(grw->size) + 1))
        return 0;
    grw->data[grw->size++] = byte;
    return 1;
}

int memory_put_block(Gif_Writer* grw, const uint8_t* block, uint32_t length)
{
    if (!memory_reserve(grw, uint64_t(grw->size) + length))
        return 0;
    memcpy(grw->data + grw->size, block, length);
    grw->size += length;
    return 1;
}

void init_writer(Gif_Writer* grw, FILE* file, const Gif_CompressInfo* info)
{
    memset(grw, 0, sizeof(*grw));
    grw->file = file;
    if (info)
        grw->info = *info;
    else
        Gif_InitCompressInfo(&grw->info);
    grw->put_byte = file ? file_put_byte : memory_put_byte;
    grw->put_block = file ? file_put_block : memory_put_block;
}

// Hands the memory buffer to the caller, trimmed to its size, and empties the writer.
uint8_t* take_memory(Gif_Writer* grw)
{
    uint8_t* data = grw->data;
    if (data && grw->size > 0) {
        uint8_t* trimmed = static_cast<uint8_t*>(realloc(data, grw->size));
        if (trimmed)
            data = trimmed;
    }
    grw->data = nullptr;
    grw->size = grw->capacity = 0;
    return data;
}

void put_u16(Gif_Writer* grw, unsigned value)
{
    grw->put_byte(grw, value & 0xFF);
    grw->put_byte(grw, (value >> 8) & 0xFF);
}

// Puts `length` bytes as data sub-blocks of at most 255 bytes, without the terminator.
int put_sub_blocks(Gif_Writer* grw, const uint8_t* data, uint64_t length)
{
    while (length > 0) {
        uint32_t n = length > 255 ? 255 : static_cast<uint32_t>(length);
        if (!grw->put_byte(grw, static_cast<uint8_t>(n)) || !grw->put_block(grw, data, n))
            return 0;
        data += n;
        length -= n;
    }
    return 1;
}

// ---- the code table ------------------------------------------------------------------------

constexpr int NODES_SIZE = 4096;
constexpr int LINKS_SIZE = 4096;
constexpr int LIST_FORM_MAX = 5; // a list form of 5 holds 4 children: the next one asks for a table

// A string of the dictionary: its code, its last pixel and its children. The roots (single
// pixels) are nodes 0 to clear_code - 1; later nodes are handed out in code order.
struct Gif_CodeNode {
    uint16_t code;
    uint8_t form; // 0: children in a table indexed by suffix; 1-5: a list of form-1 children
    uint8_t suffix; // last pixel of the string
    Gif_CodeNode* sibling; // next node in the parent's list, newest first
    union {
        Gif_CodeNode* list; // first child
        Gif_CodeNode** table; // clear_code entries of `links`
    } child;
};

struct Gif_CodeTable {
    Gif_CodeNode* nodes;
    int nodes_used;
    Gif_CodeNode** links;
    int links_used;
    int clear_code;
};

Gif_CodeTable* new_code_table()
{
    Gif_CodeTable* gct = static_cast<Gif_CodeTable*>(malloc(sizeof(Gif_CodeTable)));
    if (!gct)
        return nullptr;
    gct->nodes = static_cast<Gif_CodeNode*>(malloc(sizeof(Gif_CodeNode) * NODES_SIZE));
    gct->links = static_cast<Gif_CodeNode**>(malloc(sizeof(Gif_CodeNode*) * LINKS_SIZE));
    if (!gct->nodes || !gct->links) {
        free(gct->nodes);
        free(gct->links);
        free(gct);
        return nullptr;
    }
    gct->nodes_used = gct->links_used = gct->clear_code = 0;
    return gct;
}

void delete_code_table(Gif_CodeTable* gct)
{
    if (gct) {
        free(gct->nodes);
        free(gct->links);
        free(gct);
    }
}

void reset_code_table(Gif_CodeTable* gct, int clear_code)
{
    for (int c = 0; c < clear_code; ++c) {
        Gif_CodeNode* node = &gct->nodes[c];
        node->code = static_cast<uint16_t>(c);
        node->form = 1;
        node->suffix = static_cast<uint8_t>(c);
        node->sibling = nullptr;
        node->child.list = nullptr;
    }
    gct->nodes_used = clear_code;
    gct->links_used = 0;
    gct->clear_code = clear_code;
}

// Adds the string parent+suffix under `code`. A fifth child turns the parent's list into a table
// while the link area has room; once it is used up, lists simply grow.
void add_code_node(Gif_CodeTable* gct, Gif_CodeNode* parent, unsigned code, unsigned suffix)
{
    if (gct->nodes_used >= NODES_SIZE || parent < gct->nodes || parent >= gct->nodes + NODES_SIZE)
        abort();
    Gif_CodeNode* node = &gct->nodes[gct->nodes_used++];
    node->code = static_cast<uint16_t>(code);
    node->form = 1;
    node->suffix = static_cast<uint8_t>(suffix);
    node->sibling = nullptr;
    node->child.list = nullptr;
    if (parent->form == 0) {
        parent->child.table[suffix] = node;
    } else if (parent->form < LIST_FORM_MAX) {
        node->sibling = parent->child.list;
        parent->child.list = node;
        ++parent->form;
    } else if (gct->links_used + gct->clear_code <= LINKS_SIZE) {
        Gif_CodeNode** table = gct->links + gct->links_used;
        gct->links_used += gct->clear_code;
        memset(table, 0, sizeof(Gif_CodeNode*) * gct->clear_code);
        for (Gif_CodeNode* k = parent->child.list; k; k = k->sibling)
            table[k->suffix] = k;
        table[suffix] = node;
        parent->form = 0;
        parent->child.table = table;
    } else {
        node->sibling = parent->child.list;
        parent->child.list = node;
    }
}

// ---- the bit buffer ------------------------------------------------------------------------

// Codes go in least significant bit first. Only the byte holding the bit position is OR-ed; the
// bytes after it are assigned, so bits left over from codes a rewind discarded never leak into
// later codes. The allocation keeps a few bytes beyond the capacity for those assignments.
struct Gif_BitBuffer {
    uint8_t* data;
    uint64_t pos; // in bits
    uint64_t capacity; // in bits, a multiple of 8
};

constexpr uint64_t BIT_BUFFER_SLACK = 4;

int init_bit_buffer(Gif_BitBuffer* bb)
{
    bb->capacity = 1856;
    bb->pos = 0;
    bb->data = static_cast<uint8_t*>(malloc(bb->capacity / 8 + BIT_BUFFER_SLACK));
    if (!bb->data)
        return 0;
    bb->data[0] = 0;
    return 1;
}

int grow_bit_buffer(Gif_BitBuffer* bb, unsigned width)
{
    uint64_t capacity = bb->capacity;
    while (bb->pos + width >= capacity)
        capacity = 2 * capacity + 192;
    uint8_t* data = static_cast<uint8_t*>(realloc(bb->data, capacity / 8 + BIT_BUFFER_SLACK));
    if (!data)
        return 0;
    bb->data = data;
    bb->capacity = capacity;
    return 1;
}

inline int put_code(Gif_BitBuffer* bb, unsigned code, unsigned width)
{
    if (bb->pos + width >= bb->capacity && !grow_bit_buffer(bb, width))
        return 0;
    uint8_t* b = bb->data + (bb->pos >> 3);
    uint32_t v = uint32_t(code) << (bb->pos & 7);
    b[0] |= static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
    b[2] = static_cast<uint8_t>(v >> 16);
    bb->pos += width;
    return 1;
}

// ---- the LZW encoder -----------------------------------------------------------------------

// Walks the pixels in file order; `rows` are display rows when `interlace` is set.
struct Gif_PixelCursor {
    const uint8_t* const* rows;
    uint32_t width;
    uint32_t height;
    int interlace;
    uint32_t y; // file row being read
    const uint8_t* row; // its start
    const uint8_t* p; // next pixel
    const uint8_t* end; // end of the row
};

const uint8_t* file_row(const Gif_PixelCursor* pc, uint32_t y)
{
    if (pc->interlace)
        return pc->rows[Gif_InterlaceLine(static_cast<int>(y), static_cast<int>(pc->height))];
    return pc->rows[y];
}

void seek_pixel(Gif_PixelCursor* pc, uint64_t pos)
{
    if (pc->width == 0 || pos >= uint64_t(pc->width) * pc->height) {
        pc->y = pc->height;
        pc->row = pc->p = pc->end = nullptr;
        return;
    }
    pc->y = static_cast<uint32_t>(pos / pc->width);
    pc->row = file_row(pc, pc->y);
    pc->p = pc->row + pos % pc->width;
    pc->end = pc->row + pc->width;
}

inline uint64_t pixel_position(const Gif_PixelCursor* pc)
{
    if (!pc->row)
        return uint64_t(pc->width) * pc->height;
    return uint64_t(pc->y) * pc->width + uint64_t(pc->p - pc->row);
}

// Flushes the finished bit buffer as sub-blocks and the zero terminator.
int flush_bit_buffer(Gif_Writer* grw, const Gif_BitBuffer* bb)
{
    return put_sub_blocks(grw, bb->data, (bb->pos + 7) / 8) && grw->put_byte(grw, 0);
}

// What a second, clear-when-full encoding of the same pixels can reuse from a first one. Both
// encode alike until the first table generation in which the first one did not clear at the
// point where the table filled up: a clear-when-full encoding clears exactly there. Its bits up
// to that point are the first encoding's, so it only has to resume from there.
struct Gif_Retry {
    Gif_BitBuffer bits; // the first encoding's bits (owned)
    int differs; // 0: a clear-when-full encoding would give the very same bytes
    uint64_t pixel; // where it differs: the first pixel of the string that filled the table
    uint64_t bit; // the bit position of that string's code
    unsigned width; // the code width there (12 once a table has filled)
};

// The state of one encoding, named after the steps it goes through.
struct Gif_LzwState {
    Gif_PixelCursor pc;
    Gif_BitBuffer bb;
    int m; // minimum code size; clear = 2^m, end = clear + 1
    unsigned clear;
    bool clear_when_full;
    uint64_t total; // pixels in the image
    unsigned w; // code width
    unsigned next; // next free code
    uint32_t average; // running string length, in units of 2^-19 pixel per code
    uint64_t rewind_pos; // rewind point: pixel position (0: none) and bit position
    uint64_t rewind_bit;
    bool filled; // this table generation has filled up, at (filled_pos, filled_bit)
    uint64_t filled_pos;
    uint64_t filled_bit;
    unsigned filled_width;
    Gif_Retry retry; // where a clear-when-full encoding would first differ (no bits)
    int cleared;
};

// Notes the current generation's fill point as where a clear-when-full encoding differs.
void note_difference(Gif_LzwState* st)
{
    if (st->filled && !st->retry.differs) {
        st->retry.differs = 1;
        st->retry.pixel = st->filled_pos;
        st->retry.bit = st->filled_bit;
        st->retry.width = st->filled_width;
    }
}

// The table is full at the end of a string of `run` pixels (pos pixels consumed). Decides
// whether to clear, keeps the rewind point, and on a clear rewinds output and pixels to it.
// Returns true when the clear code is to be emitted next.
bool table_full(Gif_LzwState* st, uint32_t run)
{
    const uint64_t pos = pixel_position(&st->pc);
    if (!st->filled) {
        st->filled = true;
        st->filled_pos = pos - 1 - run;
        st->filled_bit = st->bb.pos;
        st->filled_width = st->w;
    }
    // A fresh table pays off when strings have become short (under 36/m pixels per code), or
    // when at the current rate the pixels left would need more codes (about 3013) than a table
    // lasts. Beyond 24683720 pixels left, remaining x 174 no longer fits 32 bits, and so many
    // pixels always earn a new table.
    bool do_clear = st->clear_when_full;
    if (!do_clear) {
        const uint64_t remaining = st->total - pos;
        do_clear = remaining > 0
            && (st->average < 0x1200000u / unsigned(st->m) || remaining > 24683720
                || st->average < remaining * 174);
    }
    if ((do_clear || run < 7) && st->rewind_pos == 0) {
        st->rewind_pos = pos - 1 - run; // the first pixel of the string
        st->rewind_bit = st->bb.pos;
    } else if (!do_clear && run >= 51) {
        st->rewind_pos = st->rewind_bit = 0;
    }
    if (!do_clear)
        return false;
    st->cleared = 1;
    if (st->rewind_pos != st->filled_pos)
        note_difference(st);
    const uint64_t b = st->rewind_bit;
    st->bb.pos = b;
    st->bb.data[b >> 3] &= static_cast<uint8_t>((1u << (b & 7)) - 1);
    seek_pixel(&st->pc, st->rewind_pos);
    return true;
}

// Starts the bit buffer and the pixel cursor: afresh, or from a first encoding's bits.
int start_encoding(Gif_LzwState* st, const Gif_Retry* resume)
{
    if (!init_bit_buffer(&st->bb))
        return 0;
    if (!resume) {
        seek_pixel(&st->pc, 0);
        st->w = st->m + 1;
        return 1;
    }
    st->bb.pos = resume->bit;
    if (!grow_bit_buffer(&st->bb, 0)) {
        free(st->bb.data);
        return 0;
    }
    memcpy(st->bb.data, resume->bits.data, (resume->bit >> 3) + 1);
    st->bb.data[resume->bit >> 3] &= static_cast<uint8_t>((1u << (resume->bit & 7)) - 1);
    seek_pixel(&st->pc, resume->pixel);
    st->w = resume->width;
    return 1;
}

// Encodes width x height pixels with minimum code size `m` (2-11) through the writer: the code
// size byte, the data sub-blocks and the terminator. With `keep`, the bits and the point where
// a clear-when-full encoding would differ are handed over to it; with `resume`, this is that
// clear-when-full encoding, built from the first one's bits. Returns 0 when the bit buffer or
// the output cannot grow (the output is then incomplete).
int lzw_encode(Gif_Writer* grw, Gif_CodeTable* gct, const uint8_t* const* rows, uint32_t width,
    uint32_t height, int interlace, int m, Gif_Retry* keep = nullptr,
    const Gif_Retry* resume = nullptr)
{
    Gif_LzwState st;
    memset(&st, 0, sizeof(st));
    st.pc = { rows, width, height, interlace, 0, nullptr, nullptr, nullptr };
    st.m = m;
    st.clear = 1u << m;
    st.clear_when_full = resume || (grw->info.flags & GIF_WRITE_CLEAR_WHEN_FULL);
    st.total = uint64_t(width) * height;
    const unsigned clear = st.clear, eoi = clear + 1;
    Gif_CodeNode* const nodes = gct->nodes;
    Gif_PixelCursor& pc = st.pc;

    grw->cleared = 0;
    if (!grw->put_byte(grw, static_cast<uint8_t>(m)) || !start_encoding(&st, resume))
        return 0;

    Gif_CodeNode* open = nullptr; // the open string, and its length in pixels
    uint32_t run = 0;
    unsigned pending = clear;
    int ok = 1;
    for (;;) {
        if (!put_code(&st.bb, pending, st.w)) {
            ok = 0;
            break;
        }
        if (pending == clear) {
            reset_code_table(gct, static_cast<int>(clear));
            st.rewind_pos = st.rewind_bit = 0;
            st.filled = false;
            st.average = 0x80000;
            st.next = clear + 2;
            st.w = m + 1;
        } else if (pending == eoi) {
            break;
        } else if (st.next > (1u << st.w) && st.w < 12) {
            ++st.w;
        }

        // Grow the open string pixel by pixel until it cannot grow or the pixels run out. The
        // cursor's position lives in locals here and goes back into `pc` around calls.
        const uint8_t* p = pc.p;
        const uint8_t* end = pc.end;
        for (;;) {
            if (p == end) {
                if (pc.y + 1 >= height) {
                    pending = open ? open->code : eoi;
                    open = nullptr;
                    seek_pixel(&pc, st.total);
                    note_difference(&st); // a clear-when-full encoding would have cleared
                    break;
                }
                ++pc.y;
                pc.row = p = file_row(&pc, pc.y);
                end = p + width;
                continue;
            }
            const unsigned c = *p++;
            if (c >= clear)
                abort();
            Gif_CodeNode* child;
            if (!open) { // the first pixel after a clear
                child = &nodes[c];
            } else if (open->form == 0) {
                child = open->child.table[c];
            } else {
                child = open->child.list;
                while (child && child->suffix != c)
                    child = child->sibling;
            }
            if (child) {
                open = child;
                ++run;
                continue;
            }

            // The open string cannot grow by c: add it to the table while there is room.
            unsigned next_after = 4097;
            if (st.next <= 4095) {
                add_code_node(gct, open, st.next, c);
                next_after = st.next + 1;
            }
            pc.p = p;
            pc.end = end;
            if (next_after >= 4095 && table_full(&st, run)) {
                open = nullptr;
                run = 0;
                pending = clear;
                break;
            }
            const uint32_t n = run * 0x80000u + 8;
            st.average = n >= st.average ? st.average + ((n - st.average) >> 4)
                                         : st.average - ((st.average - n) >> 4);
            pending = open->code;
            open = &nodes[c];
            run = 1;
            st.next = next_after;
            break;
        }
    }

    if (ok)
        ok = flush_bit_buffer(grw, &st.bb);
    grw->cleared = st.cleared;
    if (ok && keep) {
        *keep = st.retry;
        keep->bits = st.bb;
    } else {
        free(st.bb.data);
    }
    return ok;
}

// ---- colour tables and code sizes ----------------------------------------------------------

int table_size(const Gif_Colormap* gfcm, int count_floor, const Gif_Writer* grw)
{
    if (!gfcm || gfcm->ncol <= 0)
        return 0;
    int count = gfcm->ncol;
    if ((grw->info.flags & GIF_WRITE_TABLE_CODE_SIZE) && count < count_floor)
        count = count_floor;
    if (count > 256)
        count = 256;
    int size = 2;
    while (size < count)
        size *= 2;
    return size;
}

int global_table_size(const Gif_Stream* gfs, const Gif_Writer* grw)
{
    if (!gfs)
        return 0;
    int floor = 0;
    for (int i = 0; i < gfs->nimages; ++i)
        if (gfs->images[i]->transparent + 1 > floor)
            floor = gfs->images[i]->transparent + 1;
    return table_size(gfs->global, floor, grw);
}

int code_size_for(int count)
{
    int m = 2;
    while (m < 12 && (1 << m) < count)
        ++m;
    return m;
}

// 1 + the largest pixel in the image's rows; the scan may stop after a row holding a value of
// 128 or more, since the code size is 8 from then on.
int pixel_count_bound(const Gif_Image* gfi, bool full_scan)
{
    int largest = 0;
    for (int y = 0; y < gfi->height; ++y) {
        const uint8_t* row = gfi->rows[y];
        for (int x = 0; x < gfi->width; ++x)
            if (row[x] > largest)
                largest = row[x];
        if (largest >= 128 && !full_scan)
            break;
    }
    return largest + 1;
}

// The minimum code size of Gif_FullWriteFile and Gif_FullCompressImage: from the colour table
// under GIF_WRITE_TABLE_CODE_SIZE, else from the pixels (or the stored data).
int image_code_size(const Gif_Image* gfi, const Gif_Writer* grw)
{
    if (grw->info.flags & GIF_WRITE_TABLE_CODE_SIZE) {
        int size = grw->local_size ? grw->local_size : grw->global_size;
        return size ? code_size_for(size) : 2;
    }
    if (gfi->rows)
        return code_size_for(pixel_count_bound(gfi, false));
    if (gfi->compressed && gfi->compressed_size > 0) {
        int bits = gfi->compressed[0];
        return code_size_for(bits >= 12 ? 4096 : 1 << bits);
    }
    return 8;
}

// The code size the encoder actually uses for rows: a table-derived size can be too small for
// pixels beyond the table, which would otherwise be unencodable; it is then raised to fit them.
int encoding_code_size(const Gif_Image* gfi, const Gif_Writer* grw, int m)
{
    if ((grw->info.flags & GIF_WRITE_TABLE_CODE_SIZE) && m < 8) {
        int needed = code_size_for(pixel_count_bound(gfi, true));
        if (needed > m)
            return needed;
    }
    return m;
}

int encode_image(Gif_Writer* grw, Gif_CodeTable* gct, const Gif_Image* gfi, int m,
    Gif_Retry* keep = nullptr, const Gif_Retry* resume = nullptr)
{
    return lzw_encode(grw, gct, gfi->rows, gfi->width, gfi->height, gfi->interlace,
        encoding_code_size(gfi, grw, m), keep, resume);
}

// TRY_BOTH asks for a second, clear-when-full encoding when the first one's policy cleared.
bool tries_both(const Gif_CompressInfo* info)
{
    return (info->flags & (GIF_WRITE_TRY_BOTH | GIF_WRITE_CLEAR_WHEN_FULL)) == GIF_WRITE_TRY_BOTH;
}

// ---- image compression into memory ---------------------------------------------------------

// Installs a fresh encoding under the KEEP_SMALLER rule; frees it when it is not installed.
// Returns 1 when it was installed.
int install_compressed(Gif_Image* gfi, uint8_t* data, uint32_t size, int encoded, bool keep_smaller)
{
    if (keep_smaller && (!encoded || (gfi->compressed && gfi->compressed_size <= size))) {
        free(data);
        return 0;
    }
    Gif_ReleaseCompressedImage(gfi);
    if (!encoded) {
        free(data);
        return 0;
    }
    gfi->compressed = data;
    gfi->compressed_size = size;
    gfi->free_compressed = free;
    return 1;
}

// Encodes the image into memory and installs the result; *encoded tells whether encoding
// succeeded. Returns 1 when the new encoding was installed.
int compress_into_image(Gif_Writer* grw, Gif_CodeTable* gct, Gif_Image* gfi, int m, int* encoded,
    Gif_Retry* keep, const Gif_Retry* resume)
{
    grw->size = 0;
    *encoded = encode_image(grw, gct, gfi, m, keep, resume);
    uint32_t size = grw->size;
    uint8_t* data = take_memory(grw);
    return install_compressed(gfi, data, size, *encoded, grw->info.flags & GIF_WRITE_KEEP_SMALLER);
}

// Encodes rows in file order; under TRY_BOTH, when the first encoding's policy cleared and a
// clear-when-full one would differ, that one is made too and the strictly smaller kept.
int encode_rows_with_retry(Gif_Writer* grw, Gif_CodeTable* gct, const uint8_t* const* rows,
    uint32_t width, uint32_t height, int m, uint8_t** out_data, uint32_t* out_size)
{
    Gif_Retry retry;
    retry.bits.data = nullptr;
    const bool try_both = tries_both(&grw->info);
    if (!lzw_encode(grw, gct, rows, width, height, 0, m, try_both ? &retry : nullptr)) {
        free(take_memory(grw));
        return 0;
    }
    uint32_t size = grw->size;
    uint8_t* data = take_memory(grw);
    if (try_both && grw->cleared && retry.differs) {
        if (lzw_encode(grw, gct, rows, width, height, 0, m, nullptr, &retry) && grw->size < size) {
            free(data);
            size = grw->size;
            data = take_memory(grw);
        } else {
            free(take_memory(grw));
        }
    }
    free(retry.bits.data);
    *out_data = data;
    *out_size = size;
    return 1;
}

// ---- file layout ---------------------------------------------------------------------------

void put_colormap(Gif_Writer* grw, const Gif_Colormap* gfcm, int size)
{
    int n = gfcm->ncol < size ? gfcm->ncol : size;
    for (int i = 0; i < n; ++i) {
        grw->put_byte(grw, gfcm->colors[i].red);
        grw->put_byte(grw, gfcm->colors[i].green);
        grw->put_byte(grw, gfcm->colors[i].blue);
    }
    for (int i = n; i < size; ++i) {
        grw->put_byte(grw, 0);
        grw->put_byte(grw, 0);
        grw->put_byte(grw, 0);
    }
}

int log2_size(int size)
{
    int bits = 0;
    while ((1 << bits) < size)
        ++bits;
    return bits;
}

void put_extension(Gif_Writer* grw, const Gif_Extension* gfex)
{
    if (gfex->kind < 0)
        return;
    grw->put_byte(grw, 0x21);
    grw->put_byte(grw, static_cast<uint8_t>(gfex->kind));
    if (gfex->kind == 255 && gfex->app_name && gfex->app_name[0]) {
        size_t len = strlen(gfex->app_name);
        put_sub_blocks(
            grw, reinterpret_cast<const uint8_t*>(gfex->app_name), len > 255 ? 255 : len);
    }
    if (gfex->data)
        put_sub_blocks(grw, gfex->data, gfex->length);
    grw->put_byte(grw, 0);
}

void put_comment(Gif_Writer* grw, const Gif_Comment* gfcom)
{
    for (int i = 0; i < gfcom->count; ++i) {
        grw->put_byte(grw, 0x21);
        grw->put_byte(grw, 0xFE);
        put_sub_blocks(grw, reinterpret_cast<const uint8_t*>(gfcom->texts[i]),
            gfcom->lengths[i] > 0 ? uint64_t(gfcom->lengths[i]) : 0);
        grw->put_byte(grw, 0);
    }
}

void put_name(Gif_Writer* grw, const char* name)
{
    grw->put_byte(grw, 0x21);
    grw->put_byte(grw, 0xCE);
    put_sub_blocks(grw, reinterpret_cast<const uint8_t*>(name), strlen(name));
    grw->put_byte(grw, 0);
}

void put_graphic_control(Gif_Writer* grw, const Gif_Image* gfi)
{
    grw->put_byte(grw, 0x21);
    grw->put_byte(grw, 0xF9);
    grw->put_byte(grw, 4);
    grw->put_byte(grw, ((gfi->disposal << 2) & 0x1C) | (gfi->transparent >= 0 ? 1 : 0));
    put_u16(grw, gfi->delay);
    grw->put_byte(grw, static_cast<uint8_t>(gfi->transparent & 0xFF));
    grw->put_byte(grw, 0);
}

void put_loop_extension(Gif_Writer* grw, int64_t loopcount)
{
    static const uint8_t head[]
        = { 0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 0x03, 0x01 };
    grw->put_block(grw, head, sizeof(head));
    put_u16(grw, static_cast<unsigned>(loopcount & 0xFFFF));
    grw->put_byte(grw, 0);
}

bool needs_gif89a(const Gif_Stream* gfs)
{
    if (gfs->end_comment || gfs->loopcount >= 0)
        return true;
    for (int i = 0; i < gfs->nimages; ++i) {
        const Gif_Image* gfi = gfs->images[i];
        if (gfi->name || gfi->transparent != -1 || gfi->disposal || gfi->delay || gfi->comment)
            return true;
    }
    return false;
}

// Writes the image data: the stored bytes when they can stand, else a fresh encoding. Images
// without rows are decoded for this and released after; one with no data at all is written as
// pixels of value 0, so the file stays readable.
void put_image_data(Gif_Writer* grw, Gif_CodeTable* gct, Gif_Image* gfi)
{
    const int m = image_code_size(gfi, grw);
    if (gfi->compressed && gfi->compressed_size > 0
        && (!(grw->info.flags & GIF_WRITE_TABLE_CODE_SIZE) || gfi->compressed[0] == m)) {
        grw->put_block(grw, gfi->compressed, gfi->compressed_size);
        return;
    }
    if (gfi->rows) {
        encode_image(grw, gct, gfi, m);
        return;
    }
    if (gfi->compressed) {
        // A damaged image still decodes to rows; only an allocation failure leaves none.
        Gif_FullUncompressImage(gfi, nullptr, nullptr);
    }
    if (gfi->rows) {
        encode_image(grw, gct, gfi, m);
        Gif_ReleaseUncompressedImage(gfi);
        return;
    }
    uint8_t* zeros = static_cast<uint8_t*>(calloc(gfi->width ? gfi->width : 1, 1));
    const uint8_t** rows
        = static_cast<const uint8_t**>(malloc(sizeof(uint8_t*) * (gfi->height + 1)));
    if (zeros && rows) {
        for (int y = 0; y < gfi->height; ++y)
            rows[y] = zeros;
        lzw_encode(grw, gct, rows, gfi->width, gfi->height, 0, m);
    }
    free(zeros);
    free(rows);
}

void put_image(Gif_Writer* grw, Gif_CodeTable* gct, Gif_Image* gfi)
{
    if (gfi->comment)
        put_comment(grw, gfi->comment);
    if (gfi->name)
        put_name(grw, gfi->name);
    if (gfi->transparent != -1 || gfi->disposal || gfi->delay)
        put_graphic_control(grw, gfi);

    grw->local_size = table_size(gfi->local, gfi->transparent + 1, grw);
    grw->put_byte(grw, 0x2C);
    put_u16(grw, gfi->left);
    put_u16(grw, gfi->top);
    put_u16(grw, gfi->width);
    put_u16(grw, gfi->height);
    uint8_t packed = grw->local_size ? 0x80 | (log2_size(grw->local_size) - 1) : 0;
    if (gfi->interlace)
        packed |= 0x40;
    grw->put_byte(grw, packed);
    if (grw->local_size)
        put_colormap(grw, gfi->local, grw->local_size);
    put_image_data(grw, gct, gfi);
}

} // namespace

void Gif_InitCompressInfo(Gif_CompressInfo* info) { info->flags = 0; }

int Gif_FullCompressImage(const Gif_Stream* gfs, Gif_Image* gfi, const Gif_CompressInfo* info)
{
    if (!gfi || !gfi->rows)
        return 0;
    Gif_Writer grw;
    init_writer(&grw, nullptr, info);
    Gif_CodeTable* gct = new_code_table();
    if (!gct) {
        if (!(grw.info.flags & GIF_WRITE_KEEP_SMALLER))
            Gif_ReleaseCompressedImage(gfi);
        return 0;
    }
    // Only under TABLE_CODE_SIZE do the colour tables size the codes; otherwise the encoding
    // reads nothing but the image, so an image may be encoded on one thread while another thread
    // goes on changing the rest of its stream.
    if (grw.info.flags & GIF_WRITE_TABLE_CODE_SIZE) {
        grw.global_size = global_table_size(gfs, &grw);
        grw.local_size = table_size(gfi->local, gfi->transparent + 1, &grw);
    }
    const int m = image_code_size(gfi, &grw);

    Gif_Retry retry;
    retry.bits.data = nullptr;
    const bool try_both = tries_both(&grw.info);
    int encoded;
    int installed
        = compress_into_image(&grw, gct, gfi, m, &encoded, try_both ? &retry : nullptr, nullptr);
    if (try_both && encoded && grw.cleared && retry.differs) {
        grw.info.flags |= GIF_WRITE_CLEAR_WHEN_FULL | GIF_WRITE_KEEP_SMALLER;
        installed |= compress_into_image(&grw, gct, gfi, m, &encoded, nullptr, &retry);
    }
    free(retry.bits.data);
    free(grw.data);
    delete_code_table(gct);
    return installed;
}

int Gif_CompressImage(const Gif_Stream* gfs, Gif_Image* gfi)
{
    return Gif_FullCompressImage(gfs, gfi, nullptr);
}

int Gif_CompressRows(const uint8_t* const* rows, int width, int height, int min_code_size,
    uint32_t flags, uint8_t** out_data, uint32_t* out_size)
{
    *out_data = nullptr;
    *out_size = 0;
    if (min_code_size < 2 || min_code_size > 11)
        return 0;
    Gif_CompressInfo info;
    info.flags = flags;
    Gif_Writer grw;
    init_writer(&grw, nullptr, &info);
    Gif_CodeTable* gct = new_code_table();
    if (!gct)
        return 0;
    int ok = encode_rows_with_retry(&grw, gct, rows, width > 0 ? uint32_t(width) : 0,
        height > 0 ? uint32_t(height) : 0, min_code_size, out_data, out_size);
    delete_code_table(gct);
    return ok;
}

int Gif_FullWriteFile(Gif_Stream* gfs, const Gif_CompressInfo* info, FILE* file)
{
    Gif_CodeTable* gct = new_code_table();
    if (!gct)
        return 0;
    Gif_Writer grw;
    init_writer(&grw, file, info);

    static const uint8_t gif87a[] = { 'G', 'I', 'F', '8', '7', 'a' };
    static const uint8_t gif89a[] = { 'G', 'I', 'F', '8', '9', 'a' };
    grw.put_block(&grw, needs_gif89a(gfs) ? gif89a : gif87a, 6);

    grw.global_size = global_table_size(gfs, &grw);
    Gif_CalculateScreenSize(gfs, 0);
    put_u16(&grw, gfs->screen_width);
    put_u16(&grw, gfs->screen_height);
    grw.put_byte(&grw, grw.global_size ? 0xF0 | (log2_size(grw.global_size) - 1) : 0x70);
    grw.put_byte(&grw, gfs->background);
    grw.put_byte(&grw, 0);
    if (grw.global_size)
        put_colormap(&grw, gfs->global, grw.global_size);
    if (gfs->loopcount >= 0)
        put_loop_extension(&grw, gfs->loopcount);

    const Gif_Extension* gfex = gfs->extensions;
    for (int i = 0; i < gfs->nimages; ++i) {
        for (; gfex && gfex->position <= i; gfex = gfex->next)
            put_extension(&grw, gfex);
        put_image(&grw, gct, gfs->images[i]);
    }
    for (; gfex; gfex = gfex->next)
        put_extension(&grw, gfex);
    if (gfs->end_comment)
        put_comment(&grw, gfs->end_comment);
    grw.put_byte(&grw, 0x3B);

    delete_code_table(gct);
    return 1;
}

int Gif_WriteFile(Gif_Stream* gfs, FILE* file) { return Gif_FullWriteFile(gfs, nullptr, file); }
