#pragma once
// The GIF stream library of the sorbex engine: the in-memory model of a GIF, its reader and its
// writer. Plain records with public fields and free functions; no Qt. Declarations are grouped
// under the unit that defines them.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

/* ---- stream_model.cpp: streams, images, colormaps, comments, extensions ---------------- */

/* Releases a buffer that a record owns (`free` for buffers from the ordinary allocator). */
typedef void (*Gif_ReleaseFunc)(void* data);

/* One colour table entry, 8 bytes, copied as one unit. haspixel and pixel are scratch fields of
   the merging, colour and optimisation stages; they never take part in a comparison. */
struct Gif_Color {
    uint8_t haspixel; /* scratch mark; the reader stores 0 */
    uint8_t red;
    uint8_t green;
    uint8_t blue;
    uint32_t pixel; /* scratch value (a mapped index, a count); not set by the reader */
};

struct Gif_Colormap {
    int32_t ncol; /* colours in use */
    int32_t capacity; /* allocated entries in colors, at least ncol */
    uint32_t user_flags; /* scratch word for users */
    int32_t refcount;
    Gif_Color* colors;
};

/* Comment texts: byte strings that may contain zero bytes, owned by the record. */
struct Gif_Comment {
    char** texts;
    int32_t* lengths;
    int32_t count;
    int32_t capacity;
};

struct Gif_Stream;

/* An extension block the reader does not interpret, kept to be written back before the image
   at `position`. Belongs to at most one stream. */
struct Gif_Extension {
    int32_t kind; /* the label byte; 255 for an application extension */
    char* app_name; /* owned application identifier; null unless kind is 255 */
    uint8_t* data; /* the data of all sub-blocks joined, without their length bytes */
    uint32_t length;
    int32_t position; /* index of the image it precedes; nimages when after the last */
    Gif_Stream* stream; /* owning stream; null while in no stream */
    Gif_Extension* next; /* next extension of the owning stream */
    Gif_ReleaseFunc free_data; /* releases data; null when not owned */
};

struct Gif_Image {
    char* name; /* owned; null when none */
    Gif_Comment* comment; /* comments that stood before the image; null when none */
    Gif_Colormap* local; /* null when the image uses the global colour table */
    int16_t transparent; /* transparent colour index, -1 for none */
    uint16_t delay; /* in 1/100 s */
    uint8_t disposal; /* 0 to 7, as in the graphic control extension */
    uint16_t left;
    uint16_t top;
    uint16_t width;
    uint16_t height;
    uint8_t interlace; /* 1 when stored interlaced */
    uint8_t** rows; /* height+1 pointers, rows[y] is display row y, last is null; null if none */
    uint8_t* pixel_data; /* the uncompressed buffer, width*height colour indexes */
    Gif_ReleaseFunc free_pixel_data; /* null when the buffer is not owned */
    uint32_t compressed_size;
    uint8_t* compressed; /* code-size byte, sub-blocks and terminator, as in a file */
    Gif_ReleaseFunc free_compressed; /* null when the bytes are borrowed */
    void* user_data; /* for the image's users (the optimizer keeps its data here) */
    Gif_ReleaseFunc free_user_data;
    int32_t refcount;
};

struct Gif_Stream {
    Gif_Colormap* global; /* null when the file has none */
    uint8_t background; /* background colour index into global */
    uint16_t screen_width;
    uint16_t screen_height;
    int64_t loopcount; /* -1: no loop extension; 0: loop forever */
    Gif_Comment* end_comment; /* comments after the last image; null when none */
    Gif_Image** images; /* in file order */
    int32_t nimages;
    int32_t images_capacity;
    Gif_Extension* extensions; /* ordered by ascending position */
    int32_t errors; /* errors met while reading */
    uint32_t user_flags; /* scratch word (the merger marks unmerged streams with 1) */
    int32_t refcount;
};

/* Kinds of deletion hooks, and the hook: called as hook(kind, record, user) when a record of
   that kind is finally destroyed. */
enum { GIF_T_STREAM = 0, GIF_T_IMAGE = 1, GIF_T_COLORMAP = 2 };
typedef void (*Gif_DeletionHookFunc)(int kind, void* record, void* user);

/* Constructors: a new record with reference count 0, or null when allocation fails.
   Gif_NewImage: transparent -1, no data, free_pixel_data = free.
   Gif_NewFullColormap: ncol = count, room for max(count, capacity) entries (contents
   undefined); null when capacity <= 0 or count < 0.
   Gif_NewExtension: no data, position 0, no stream; a non-null app_name is copied and forces
   kind 255. */
Gif_Stream* Gif_NewStream();
Gif_Image* Gif_NewImage();
Gif_Colormap* Gif_NewColormap();
Gif_Colormap* Gif_NewFullColormap(int count, int capacity);
Gif_Comment* Gif_NewComment();
Gif_Extension* Gif_NewExtension(int kind, const char* app_name);

/* An owned (malloc'd) copy of s; null for null or on allocation failure. */
char* Gif_CopyString(const char* s);

/* Appends the image and takes a reference to it. Returns 1, or 0 when the array cannot grow. */
int Gif_AddImage(Gif_Stream* stream, Gif_Image* image);
/* Deletes (dereferences) the image at index and closes the gap; other indexes are ignored. */
void Gif_RemoveImage(Gif_Stream* stream, int index);
/* Index of the image in the stream, or -1. */
int Gif_ImageNumber(const Gif_Stream* stream, const Gif_Image* image);
/* The image at index, or null when out of range. */
Gif_Image* Gif_GetImage(Gif_Stream* stream, int index);
/* First image with that name (null name: the first image); null when none. */
Gif_Image* Gif_GetNamedImage(Gif_Stream* stream, const char* name);

/* Appends text without copying; the comment owns it afterwards. length < 0 means strlen.
   Returns 1, or 0 when the arrays cannot grow (text is then still the caller's). */
int Gif_AddCommentTake(Gif_Comment* comment, char* text, int length);
/* Appends a copy of length bytes of text (length < 0: strlen). Returns 1, or 0 on failure. */
int Gif_AddComment(Gif_Comment* comment, const char* text, int length);

/* Links the extension into the stream after the last extension whose position <= position.
   Returns 0 when the extension already belongs to a stream, else 1. */
int Gif_AddExtension(Gif_Stream* stream, Gif_Extension* extension, int position);
/* First extension of that kind at or after `from` (null: from the head); null when none. */
Gif_Extension* Gif_GetExtension(Gif_Stream* stream, int kind, Gif_Extension* from);

/* Copies. Each returns a new record with reference count 0 (caller owns it), or null for null
   input or on allocation failure (a partial copy is deleted). Gif_CopyImage copies pixel rows
   into one display-order buffer, copies owned compressed bytes and shares borrowed ones, and
   never copies user_data. Gif_CopyStreamSkeleton copies the global colormap, background,
   screen size and loop count only. */
Gif_Colormap* Gif_CopyColormap(const Gif_Colormap* colormap);
Gif_Stream* Gif_CopyStreamSkeleton(const Gif_Stream* stream);
Gif_Image* Gif_CopyImage(const Gif_Image* image);
Gif_Stream* Gif_CopyStreamImages(const Gif_Stream* stream);

/* Reference-counted deletion: the record is destroyed only when its count is 0 or 1 at the
   call, otherwise the count is lowered. A stream releases its global colormap, end comment,
   images and extensions; an image its name, comment, local colormap and data. Null is
   ignored. Comments and extensions are not counted and are always destroyed. */
void Gif_DeleteStream(Gif_Stream* stream);
void Gif_DeleteImage(Gif_Image* image);
void Gif_DeleteColormap(Gif_Colormap* colormap);
void Gif_DeleteComment(Gif_Comment* comment);
void Gif_DeleteExtension(Gif_Extension* extension);

/* Drops the compressed bytes (releasing them when owned) / the pixel rows and buffer. */
void Gif_ReleaseCompressedImage(Gif_Image* image);
void Gif_ReleaseUncompressedImage(Gif_Image* image);
/* Replaces the uncompressed data by buffer (width*height bytes, released later with release;
   null release: borrowed). interlaced non-zero: buffer rows are in interlaced file order.
   Returns 1, or 0 when buffer is null or the row array cannot be allocated (the old data is
   released either way, the buffer stays the caller's on failure). */
int Gif_SetUncompressedImage(
    Gif_Image* image, uint8_t* buffer, Gif_ReleaseFunc release, int interlaced);
/* Allocates a width*height buffer laid out by the image's interlace flag; 1, or 0 on failure. */
int Gif_CreateUncompressedImage(Gif_Image* image);
/* Display row of the line-th row, in file order, of an interlaced image of that height. */
int Gif_InterlaceLine(int line, int height);
/* Clips the pixel rows to the screen rectangle [left, right) x [top, bottom) by moving row
   pointers and changing the geometry (pixel bytes never move). 0 when there are no rows. */
int Gif_ClipImage(Gif_Image* image, int left, int top, int right, int bottom);
/* Grows the logical screen to cover every image (force: sets it exactly); an empty extent
   becomes 640 x 480 when forced or when the screen is 0. */
void Gif_CalculateScreenSize(Gif_Stream* stream, int force);

/* 1 when red, green and blue are equal (haspixel and pixel are ignored). */
inline int Gif_ColorEq(const Gif_Color& a, const Gif_Color& b)
{
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}
/* Lowest index of an equal colour, or -1. */
int Gif_FindColor(const Gif_Colormap* colormap, const Gif_Color* color);
/* With 0 <= look_from < ncol, the first equal colour at or after look_from; otherwise, or when
   none is equal, appends the colour (doubling capacity when full) and returns its index.
   -1 when the table cannot grow. */
int Gif_AddColor(Gif_Colormap* colormap, const Gif_Color* color, int look_from);

/* Registers hook(kind, record, user) at the head of the hook list (an identical hook is moved
   there). 1, or 0 on allocation failure. */
int Gif_AddDeletionHook(int kind, Gif_DeletionHookFunc hook, void* user);
/* Removes the first identical hook. */
void Gif_RemoveDeletionHook(int kind, Gif_DeletionHookFunc hook, void* user);
/* Prints the formatted text and one space to standard error. */
void Gif_Debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* ---- stream_reader.cpp: reading files and memory buffers --------------------------------- */

#define GIF_READ_KEEP_COMPRESSED 1 /* store each image's compressed bytes */
#define GIF_READ_DECODE 2 /* decode each image into pixel rows */
#define GIF_READ_BORROW 4 /* memory only: compressed bytes point into the caller's buffer */
#define GIF_READ_IGNORE_TRAILING 8 /* no warning about bytes after the trailer */

/* A GIF held in memory. The bytes stay the caller's; with GIF_READ_BORROW they must outlive
   every image read from them. */
struct Gif_DataRecord {
    const uint8_t* data;
    uint32_t length;
};

/* Receives reader problems: is_error 1 for errors, 0 for the trailing-data warning;
   image_index is the index of the image being (or next to be) read. */
typedef void (*Gif_ReadErrorHandler)(
    int is_error, const char* message, int image_index, void* user);

/* Read a whole GIF with GIF_READ_* flags, reporting problems to handler (may be null).
   Return a new stream (count 0, the caller's) even when errors occurred (counted in
   `errors`); null when the input does not start with "GIF" or the source is null. */
Gif_Stream* Gif_FullReadFile(FILE* file, int flags, Gif_ReadErrorHandler handler, void* user);
Gif_Stream* Gif_FullReadRecord(
    const Gif_DataRecord* record, int flags, Gif_ReadErrorHandler handler, void* user);
/* The same with GIF_READ_DECODE and no handler. */
Gif_Stream* Gif_ReadFile(FILE* file);
Gif_Stream* Gif_ReadRecord(const Gif_DataRecord* record);

/* Decodes the image's compressed bytes into new pixel rows. Returns 2 when it already has rows;
   0 when it has a buffer without rows, no compressed bytes, or tables cannot be allocated;
   else 1 when the data was sound and 0 when an error was reported (pixels are kept). */
int Gif_FullUncompressImage(Gif_Image* image, Gif_ReadErrorHandler handler, void* user);

/* ---- gifwrite.cpp: writing streams and compressing images with LZW ----------------------- */

/* Writer options: colour tables sized to cover transparent indexes and code size following the
   table; clear the LZW table as soon as it is full; try both table-full policies and keep the
   smaller; replace stored compressed data only with a strictly smaller encoding. */
#define GIF_WRITE_TABLE_CODE_SIZE 1
#define GIF_WRITE_CLEAR_WHEN_FULL 2
#define GIF_WRITE_TRY_BOTH 4
#define GIF_WRITE_KEEP_SMALLER 8

struct Gif_CompressInfo {
    uint32_t flags; /* GIF_WRITE_* bits */
};

/* Sets every option to its default (flags 0). */
void Gif_InitCompressInfo(Gif_CompressInfo* info);

/* Encodes `height` rows of `width` 8-bit pixels (rows[y] is row y in file order; every pixel
   below 2^min_code_size) as GIF image data: the minimum-code-size byte, the LZW data in
   sub-blocks of at most 255 bytes, and the zero terminator. flags are GIF_WRITE_* flags (0: the
   rewind heuristic; GIF_WRITE_TRY_BOTH also tries clear-when-full and keeps the smaller).
   On success returns 1 and a malloc'd buffer in *out_data / *out_size that the caller frees with
   free(); returns 0 on allocation failure. min_code_size is 2 to 11 (else 0 is returned); a
   pixel at or above 2^min_code_size is a programming error and aborts. */
int Gif_CompressRows(const uint8_t* const* rows, int width, int height, int min_code_size,
    uint32_t flags, uint8_t** out_data, uint32_t* out_size);

/* Re-encodes the image's pixel rows (which it must have) into its `compressed` data; info null
   means default options. Under GIF_WRITE_KEEP_SMALLER the stored data is replaced only by a
   strictly smaller encoding; otherwise it is replaced, or left null when encoding fails.
   Returns 1 when the image holds a new encoding, else 0 (callers may ignore it). */
int Gif_FullCompressImage(const Gif_Stream* stream, Gif_Image* image, const Gif_CompressInfo* info);

/* Gif_FullCompressImage with default options. */
int Gif_CompressImage(const Gif_Stream* stream, Gif_Image* image);

/* Writes the whole stream as a GIF file (info null: default options). The logical screen may
   grow to cover every image; images without rows are decoded for the write and released after.
   Returns 1, or 0 when the code table cannot be allocated (nothing is written then). Write
   errors on the file are not reported. */
int Gif_FullWriteFile(Gif_Stream* stream, const Gif_CompressInfo* info, FILE* file);

/* Gif_FullWriteFile with default options. */
int Gif_WriteFile(Gif_Stream* stream, FILE* file);

/* ---- unoptimizer.cpp: expanding optimised animations into full frames -------------------- */

#define GIF_UNOPT_MINIMAL_DISPOSAL 1 /* disposal 2 only where the next frame needs it */

/* Turns every image into a full-screen picture of what the viewer sees then, in place. Needs a
   global colour table and no local ones (else 0, stream unchanged). Returns 1 when every image
   succeeded, 0 when one failed (that image keeps its data; the others are still done). */
int Gif_FullUnoptimize(Gif_Stream* stream, int flags);
/* Gif_FullUnoptimize with flags 0. */
int Gif_Unoptimize(Gif_Stream* stream);
