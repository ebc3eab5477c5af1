// The GIF stream model: construction, containers, copies and reference-counted deletion of
// streams, images, colormaps, comments and extensions, plus the two forms of image data.
// Everything here allocates with the ordinary allocator and answers failure with null or 0,
// never by ending the process, so that the reader can hand back a partial stream. Records are
// shared by reference count: a delete call only destroys a record whose count is 0 or 1.

#include "gif.h"

#include <cstdarg>
#include <cstring>

namespace {

// One registered callback in a singly linked list. The triple of kind, func and user identifies an
// entry, so the same function can be registered again for another kind or another user pointer.
struct DeletionHook {
    int kind;
    Gif_DeletionHookFunc func;
    void* user;
    DeletionHook* next;
};

// Head of the process-wide list, shared by all streams. Nothing here locks it, so adding, removing
// and deleting must not run at the same time on different threads.
DeletionHook* deletion_hooks = nullptr;

// Calls the hooks of one kind, newest first because new entries go to the head. The next pointer
// is read after the callback returns, so a callback must not remove its own entry.
void run_deletion_hooks(int kind, void* record)
{
    for (DeletionHook* hook = deletion_hooks; hook; hook = hook->next)
        if (hook->kind == kind)
            hook->func(kind, record, hook->user);
}

// Grows an array of `size` elements by doubling (first size 2); 0 when that fails.
template <typename T> int grow_array(T** array, int32_t* capacity)
{
    // Capacities run 0, 2, 4, 8 and so on, which keeps repeated appends cheap.
    int32_t next = *capacity > 0 ? *capacity * 2 : 2;
    // realloc moves elements as raw bytes, so T must be plain data such as pointers, ints or
    // colours. On failure the old block, *array and *capacity stay as they were, and the caller
    // can still use or free them.
    void* grown = realloc(*array, sizeof(T) * static_cast<size_t>(next));
    if (!grown)
        return 0;
    *array = static_cast<T*>(grown);
    *capacity = next;
    return 1;
}

} // namespace

// calloc makes each pointer null and each count 0, the state the delete functions expect, so a
// stream can be deleted at any stage of being filled.
Gif_Stream* Gif_NewStream()
{
    Gif_Stream* stream = static_cast<Gif_Stream*>(calloc(1, sizeof(Gif_Stream)));
    if (stream)
        stream->loopcount = -1;
    return stream;
}

// The new image has a reference count of 0, so it belongs to the caller until Gif_AddImage takes a
// reference.
Gif_Image* Gif_NewImage()
{
    Gif_Image* image = static_cast<Gif_Image*>(calloc(1, sizeof(Gif_Image)));
    if (image) {
        // 0 is a valid colour index, so "no transparent colour" has to be set apart from the
        // zeroed state.
        image->transparent = -1;
        image->free_pixel_data = free;
    }
    return image;
}

Gif_Colormap* Gif_NewColormap()
{
    return static_cast<Gif_Colormap*>(calloc(1, sizeof(Gif_Colormap)));
}

// Makes a colormap with room for the larger of count and capacity: count 10 with capacity 4
// allocates 10 entries. ncol is set to count at once, but the entries hold no defined values until
// the caller fills them.
Gif_Colormap* Gif_NewFullColormap(int count, int capacity)
{
    if (capacity <= 0 || count < 0)
        return nullptr;
    int room = count > capacity ? count : capacity;
    Gif_Colormap* colormap = Gif_NewColormap();
    if (!colormap)
        return nullptr;
    colormap->colors
        = static_cast<Gif_Color*>(malloc(sizeof(Gif_Color) * static_cast<size_t>(room)));
    if (!colormap->colors) {
        free(colormap);
        return nullptr;
    }
    colormap->ncol = count;
    colormap->capacity = room;
    return colormap;
}

Gif_Comment* Gif_NewComment() { return static_cast<Gif_Comment*>(calloc(1, sizeof(Gif_Comment))); }

// A non-null app_name overrides the kind passed in. The name is copied, so the caller keeps its
// own string.
Gif_Extension* Gif_NewExtension(int kind, const char* app_name)
{
    Gif_Extension* extension = static_cast<Gif_Extension*>(calloc(1, sizeof(Gif_Extension)));
    if (!extension)
        return nullptr;
    extension->kind = kind;
    if (app_name) {
        extension->kind = 255;
        extension->app_name = Gif_CopyString(app_name);
        if (!extension->app_name) {
            free(extension);
            return nullptr;
        }
    }
    return extension;
}

char* Gif_CopyString(const char* s)
{
    if (!s)
        return nullptr;
    size_t length = strlen(s);
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy)
        memcpy(copy, s, length + 1);
    return copy;
}

/* ---- containers ------------------------------------------------------------------------- */

int Gif_AddImage(Gif_Stream* stream, Gif_Image* image)
{
    // Room is made before anything else changes, so on failure the image's count is untouched and
    // the image still belongs to the caller. On success the stream holds one reference, and a new
    // image goes from 0 to 1.
    if (stream->nimages >= stream->images_capacity
        && !grow_array(&stream->images, &stream->images_capacity))
        return 0;
    stream->images[stream->nimages++] = image;
    image->refcount++;
    return 1;
}

// Drops the stream's reference, which destroys the image only if no one else holds one, then
// closes the gap. Later images move down by one index: with 5 images and index 1, three pointers
// are moved. An index out of range is ignored.
void Gif_RemoveImage(Gif_Stream* stream, int index)
{
    if (index < 0 || index >= stream->nimages)
        return;
    Gif_DeleteImage(stream->images[index]);
    memmove(stream->images + index, stream->images + index + 1,
        sizeof(Gif_Image*) * static_cast<size_t>(stream->nimages - index - 1));
    stream->nimages--;
}

// Compares addresses, not contents, so a copy of an image is not found. If the same image was
// added twice, the lower index is returned.
int Gif_ImageNumber(const Gif_Stream* stream, const Gif_Image* image)
{
    for (int i = 0; i < stream->nimages; i++)
        if (stream->images[i] == image)
            return i;
    return -1;
}

Gif_Image* Gif_GetImage(Gif_Stream* stream, int index)
{
    return index >= 0 && index < stream->nimages ? stream->images[index] : nullptr;
}

// A null name selects the first image. Otherwise the first exact, case-sensitive match wins, and
// unnamed images are skipped.
Gif_Image* Gif_GetNamedImage(Gif_Stream* stream, const char* name)
{
    if (!name)
        return stream->nimages > 0 ? stream->images[0] : nullptr;
    for (int i = 0; i < stream->nimages; i++)
        if (stream->images[i]->name && strcmp(stream->images[i]->name, name) == 0)
            return stream->images[i];
    return nullptr;
}

// Takes over text on success without copying it. Gif_DeleteComment releases it with free, so it
// must come from malloc. On failure the caller still owns it. A negative length means text is a C
// string to be measured.
int Gif_AddCommentTake(Gif_Comment* comment, char* text, int length)
{
    if (comment->count >= comment->capacity) {
        // Both arrays grow together so that capacity describes both.
        int32_t capacity = comment->capacity;
        // Growing works on a local capacity. If the second array cannot grow, comment->capacity
        // keeps its old value, which both arrays still satisfy, and a later call simply tries
        // again.
        if (!grow_array(&comment->texts, &capacity))
            return 0;
        capacity = comment->capacity;
        if (!grow_array(&comment->lengths, &capacity))
            return 0;
        comment->capacity = capacity;
    }
    if (length < 0)
        length = static_cast<int>(strlen(text));
    comment->texts[comment->count] = text;
    comment->lengths[comment->count] = length;
    comment->count++;
    return 1;
}

int Gif_AddComment(Gif_Comment* comment, const char* text, int length)
{
    if (length < 0)
        length = static_cast<int>(strlen(text));
    // One extra zero byte keeps the copy usable as a C string.
    char* copy = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (!copy)
        return 0;
    // The text is copied by length, so it may contain zero bytes.
    memcpy(copy, text, static_cast<size_t>(length));
    copy[length] = 0;
    if (!Gif_AddCommentTake(comment, copy, length)) {
        // The failed call did not take the copy over, so it must be freed here.
        free(copy);
        return 0;
    }
    return 1;
}

// Inserts into a list kept sorted by position. An extension can be in one stream only, because its
// single next pointer is the list link, so one that already has a stream is refused.
int Gif_AddExtension(Gif_Stream* stream, Gif_Extension* extension, int position)
{
    if (extension->stream)
        return 0;
    extension->position = position;
    extension->stream = stream;
    Gif_Extension** link = &stream->extensions;
    // Passing over equal positions keeps extensions with the same position in the order they were
    // added: adding 2, 0, 2 gives 0, first 2, second 2.
    while (*link && (*link)->position <= position)
        link = &(*link)->next;
    extension->next = *link;
    *link = extension;
    return 1;
}

// The search includes from itself. To continue after a match, pass its next pointer; when that is
// null, the search starts again at the head of the list, so the caller has to stop there.
Gif_Extension* Gif_GetExtension(Gif_Stream* stream, int kind, Gif_Extension* from)
{
    for (Gif_Extension* extension = from ? from : stream->extensions; extension;
         extension = extension->next)
        if (extension->kind == kind)
            return extension;
    return nullptr;
}

/* ---- copies ------------------------------------------------------------------------------ */

Gif_Colormap* Gif_CopyColormap(const Gif_Colormap* colormap)
{
    if (!colormap)
        return nullptr;
    // The copy keeps the spare capacity too, so colours can be added to it without growing as long
    // as the source had room.
    int room = colormap->capacity > colormap->ncol ? colormap->capacity : colormap->ncol;
    // Gif_NewFullColormap refuses a capacity of 0, so an empty colormap is copied as a new one
    // without a colour array.
    if (room <= 0)
        return Gif_NewColormap();
    Gif_Colormap* copy = Gif_NewFullColormap(colormap->ncol, room);
    if (copy && colormap->ncol > 0)
        memcpy(copy->colors, colormap->colors,
            sizeof(Gif_Color) * static_cast<size_t>(colormap->ncol));
    return copy;
}

// Copies the global colormap, background, screen size and loop count only. Images, extensions and
// the end comment are left out.
Gif_Stream* Gif_CopyStreamSkeleton(const Gif_Stream* stream)
{
    if (!stream)
        return nullptr;
    Gif_Stream* copy = Gif_NewStream();
    if (!copy)
        return nullptr;
    if (stream->global) {
        copy->global = Gif_CopyColormap(stream->global);
        if (!copy->global) {
            Gif_DeleteStream(copy);
            return nullptr;
        }
        // Gif_CopyColormap returns a count of 0; the stream now holds the one reference.
        copy->global->refcount = 1;
    }
    copy->background = stream->background;
    copy->screen_width = stream->screen_width;
    copy->screen_height = stream->screen_height;
    copy->loopcount = stream->loopcount;
    return copy;
}

namespace {

// A failure part way leaves the unfinished comment attached to dest, where Gif_CopyImage frees it
// by deleting the whole image.
int copy_comment(Gif_Image* dest, const Gif_Comment* src)
{
    dest->comment = Gif_NewComment();
    if (!dest->comment)
        return 0;
    for (int i = 0; i < src->count; i++)
        if (!Gif_AddComment(dest->comment, src->texts[i], src->lengths[i]))
            return 0;
    return 1;
}

// Reads through src->rows rather than pixel_data, so interlaced or clipped sources come out as a
// compact buffer in display order. That is why 0 is passed for interlaced, whatever src->interlace
// says.
int copy_pixels(Gif_Image* dest, const Gif_Image* src)
{
    size_t width = src->width;
    uint8_t* buffer = static_cast<uint8_t*>(malloc(width * src->height + 1));
    if (!buffer)
        return 0;
    for (int y = 0; y < src->height; y++)
        memcpy(buffer + y * width, src->rows[y], width);
    // On failure the buffer has not been attached to dest, so it is still ours to free.
    if (!Gif_SetUncompressedImage(dest, buffer, free, 0)) {
        free(buffer);
        return 0;
    }
    return 1;
}

int copy_compressed(Gif_Image* dest, const Gif_Image* src)
{
    // No release function marks the bytes as borrowed. Their owner must keep them alive for as
    // long as the copy as well as the source.
    if (!src->free_compressed) {
        // Borrowed bytes stay borrowed: the copy shares them and never frees them.
        dest->compressed = src->compressed;
        dest->compressed_size = src->compressed_size;
        return 1;
    }
    // malloc(0) may return null, which would look like a failure, so at least one byte is
    // requested.
    dest->compressed
        = static_cast<uint8_t*>(malloc(src->compressed_size ? src->compressed_size : 1));
    if (!dest->compressed)
        return 0;
    memcpy(dest->compressed, src->compressed, src->compressed_size);
    dest->compressed_size = src->compressed_size;
    dest->free_compressed = free;
    return 1;
}

} // namespace

// Makes an independent image with a reference count of 0. The user data is not copied, and
// borrowed compressed bytes remain shared.
Gif_Image* Gif_CopyImage(const Gif_Image* image)
{
    if (!image)
        return nullptr;
    Gif_Image* copy = Gif_NewImage();
    if (!copy)
        return nullptr;
    copy->transparent = image->transparent;
    copy->delay = image->delay;
    copy->disposal = image->disposal;
    copy->left = image->left;
    copy->top = image->top;
    copy->width = image->width;
    // The size must be set before the pixels are copied, because Gif_SetUncompressedImage builds
    // the row table from the copy's own width and height.
    copy->height = image->height;
    copy->interlace = image->interlace;
    bool ok = true;
    if (image->name)
        ok = (copy->name = Gif_CopyString(image->name)) != nullptr;
    if (ok && image->comment)
        ok = copy_comment(copy, image->comment);
    if (ok && image->local) {
        ok = (copy->local = Gif_CopyColormap(image->local)) != nullptr;
        if (ok)
            copy->local->refcount = 1;
    }
    if (ok && image->rows)
        ok = copy_pixels(copy, image);
    if (ok && image->compressed)
        ok = copy_compressed(copy, image);
    if (!ok) {
        // Each part is attached to the copy as soon as it exists, so one delete releases whatever
        // was finished.
        Gif_DeleteImage(copy);
        return nullptr;
    }
    return copy;
}

// Copies the skeleton and each image, but no extensions or end comment. A null stream makes the
// skeleton call return null, before stream->nimages is read.
Gif_Stream* Gif_CopyStreamImages(const Gif_Stream* stream)
{
    Gif_Stream* copy = Gif_CopyStreamSkeleton(stream);
    if (!copy)
        return nullptr;
    for (int i = 0; i < stream->nimages; i++) {
        Gif_Image* image = Gif_CopyImage(stream->images[i]);
        if (!image || !Gif_AddImage(copy, image)) {
            // An image that could not be added is not reachable from the copy, so it needs its own
            // delete. The call accepts null, which covers a failed Gif_CopyImage.
            Gif_DeleteImage(image);
            Gif_DeleteStream(copy);
            return nullptr;
        }
    }
    return copy;
}

/* ---- deletion ---------------------------------------------------------------------------- */

void Gif_DeleteStream(Gif_Stream* stream)
{
    if (!stream)
        return;
    if (stream->refcount > 1) {
        stream->refcount--;
        return;
    }
    Gif_DeleteColormap(stream->global);
    Gif_DeleteComment(stream->end_comment);
    // Each slot gives up one reference, so an image that is also held elsewhere outlives this
    // stream.
    for (int i = 0; i < stream->nimages; i++)
        Gif_DeleteImage(stream->images[i]);
    free(stream->images);
    while (Gif_Extension* extension = stream->extensions) {
        stream->extensions = extension->next;
        // Cleared first so that the delete does not walk the list being taken apart.
        extension->stream = nullptr;
        Gif_DeleteExtension(extension);
    }
    // By now the contents have been released and the stream's pointers to them are stale, so a
    // stream hook may use the address and plain fields but must not follow global, images or
    // end_comment.
    run_deletion_hooks(GIF_T_STREAM, stream);
    free(stream);
}

void Gif_DeleteImage(Gif_Image* image)
{
    if (!image)
        return;
    if (image->refcount > 1) {
        image->refcount--;
        return;
    }
    // Unlike for streams, hooks run first here and still see the complete image, with its name,
    // pixels and user data.
    run_deletion_hooks(GIF_T_IMAGE, image);
    free(image->name);
    Gif_DeleteComment(image->comment);
    Gif_DeleteColormap(image->local);
    // Without a release function the pixels are borrowed and are left alone. The row table is
    // always allocated by this module, so it is freed regardless.
    if (image->pixel_data && image->free_pixel_data)
        image->free_pixel_data(image->pixel_data);
    free(image->rows);
    if (image->compressed && image->free_compressed)
        image->free_compressed(image->compressed);
    if (image->user_data && image->free_user_data)
        image->free_user_data(image->user_data);
    free(image);
}

void Gif_DeleteColormap(Gif_Colormap* colormap)
{
    if (!colormap)
        return;
    if (colormap->refcount > 1) {
        colormap->refcount--;
        return;
    }
    run_deletion_hooks(GIF_T_COLORMAP, colormap);
    free(colormap->colors);
    free(colormap);
}

// Comments have no reference count: each belongs to a single owner, and this call always destroys
// it.
void Gif_DeleteComment(Gif_Comment* comment)
{
    if (!comment)
        return;
    for (int i = 0; i < comment->count; i++)
        free(comment->texts[i]);
    free(comment->texts);
    free(comment->lengths);
    free(comment);
}

void Gif_DeleteExtension(Gif_Extension* extension)
{
    if (!extension)
        return;
    if (extension->data && extension->free_data)
        extension->free_data(extension->data);
    free(extension->app_name);
    // An extension still in a stream is unlinked first, so the list never points to freed memory.
    // Holding the address of the link lets the head and later entries be handled alike.
    if (extension->stream) {
        Gif_Extension** link = &extension->stream->extensions;
        while (*link && *link != extension)
            link = &(*link)->next;
        if (*link)
            *link = extension->next;
    }
    free(extension);
}

/* ---- image data -------------------------------------------------------------------------- */

void Gif_ReleaseCompressedImage(Gif_Image* image)
{
    if (image->compressed && image->free_compressed)
        image->free_compressed(image->compressed);
    // Clearing the fields makes a second release harmless and keeps a later delete from freeing
    // the bytes again. Borrowed bytes are only forgotten, not freed.
    image->compressed = nullptr;
    image->compressed_size = 0;
    image->free_compressed = nullptr;
}

void Gif_ReleaseUncompressedImage(Gif_Image* image)
{
    free(image->rows);
    if (image->pixel_data && image->free_pixel_data)
        image->free_pixel_data(image->pixel_data);
    image->rows = nullptr;
    image->pixel_data = nullptr;
    image->free_pixel_data = nullptr;
}

// Attaches buffer to the image and builds the row table over it. On success the image owns the
// buffer through release; a null release means it stays borrowed. On failure the caller keeps the
// buffer, but the old pixels are already gone. The buffer must hold width * height bytes.
int Gif_SetUncompressedImage(
    Gif_Image* image, uint8_t* buffer, Gif_ReleaseFunc release, int interlaced)
{
    Gif_ReleaseUncompressedImage(image);
    if (!buffer)
        return 0;
    int height = image->height;
    size_t width = image->width;
    uint8_t** rows
        = static_cast<uint8_t**>(malloc(sizeof(uint8_t*) * (static_cast<size_t>(height) + 1)));
    if (!rows)
        return 0;
    // For interlaced data, stored row i is entered at its display position, so rows[y] is display
    // row y in both cases and no pixels are moved.
    if (interlaced)
        for (int i = 0; i < height; i++)
            rows[Gif_InterlaceLine(i, height)] = buffer + i * width;
    else
        for (int y = 0; y < height; y++)
            rows[y] = buffer + y * width;
    // The table has height + 1 slots; the extra one holds a null end mark.
    rows[height] = nullptr;
    image->rows = rows;
    image->pixel_data = buffer;
    image->free_pixel_data = release;
    return 1;
}

// Allocates pixels for the image's current width and height, which must be set beforehand. The
// buffer is not cleared. With interlace set, writing it front to back follows the stored order
// while rows gives the display order.
int Gif_CreateUncompressedImage(Gif_Image* image)
{
    // One spare byte so that an empty image still gets a real buffer.
    size_t size = static_cast<size_t>(image->width) * image->height + 1;
    uint8_t* buffer = static_cast<uint8_t*>(malloc(size));
    if (!buffer)
        return 0;
    if (!Gif_SetUncompressedImage(image, buffer, free, image->interlace)) {
        free(buffer);
        return 0;
    }
    return 1;
}

// Maps a stored row number to its display row, for line from 0 to height - 1. With height 10,
// stored rows 0 to 9 map to 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
int Gif_InterlaceLine(int line, int height)
{
    // Rows are stored in four passes: every 8th from 0, every 8th from 4, every 4th from 2,
    // every 2nd from 1; each test finds the pass from how many rows the earlier passes hold.
    int h = height - 1;
    if (line > h / 2)
        return line * 2 - (h | 1);
    if (line > h / 4)
        return line * 4 - (h & ~3) - 2;
    if (line > h / 8)
        return line * 8 - (h & ~7) - 4;
    return line * 8;
}

// Crops the image to a rectangle in screen coordinates, where right and bottom are exclusive. Only
// the row table and the geometry change; pixel_data stays as allocated, so it can still be
// released. Returns 0 if there are no uncompressed rows.
int Gif_ClipImage(Gif_Image* image, int left, int top, int right, int bottom)
{
    if (!image->rows)
        return 0;
    int width = image->width;
    int height = image->height;
    // Columns are cut on the left by advancing each row pointer. An image at left 10 with width
    // 20, clipped to 15..25, has its rows moved by 5 and its width cut to 15; the right edge then
    // reduces that to 25 - 15 = 10.
    if (left > image->left) {
        int d = left - image->left;
        for (int y = 0; y < height; y++)
            image->rows[y] += d;
        image->left = static_cast<uint16_t>(left);
        width -= d;
    }
    if (top > image->top) {
        int d = top - image->top;
        // When the cut is at least the whole height, no row is left to shift, and the height ends
        // up as 0 below.
        if (d < height)
            for (int y = 0; y + d < height; y++)
                image->rows[y] = image->rows[y + d];
        image->top = static_cast<uint16_t>(top);
        height -= d;
    }
    int new_width = image->left + width < right ? width : right - image->left;
    int new_height = image->top + height < bottom ? height : bottom - image->top;
    // An image outside the rectangle gives a negative size, which must become 0 before the cast,
    // or it would wrap to a large 16-bit value.
    image->width = static_cast<uint16_t>(new_width > 0 ? new_width : 0);
    image->height = static_cast<uint16_t>(new_height > 0 ? new_height : 0);
    return 1;
}

// Finds the extent that covers each image from the screen origin. Without force the screen only
// grows; with force it is set to the extent. An image at left 50 with width 100 gives 150: a
// screen of width 200 stays at 200 without force and becomes 150 with it.
void Gif_CalculateScreenSize(Gif_Stream* stream, int force)
{
    int width = 0;
    int height = 0;
    for (int i = 0; i < stream->nimages; i++) {
        const Gif_Image* image = stream->images[i];
        if (image->left + image->width > width)
            width = image->left + image->width;
        if (image->top + image->height > height)
            height = image->top + image->height;
    }
    // An animation without any extent still needs a screen a viewer can open.
    if (width == 0 && (force || stream->screen_width == 0))
        width = 640;
    // Each dimension is tested alone. Without force, a screen height that is already set is kept
    // even if the images have no extent.
    if (height == 0 && (force || stream->screen_height == 0))
        height = 480;
    // Images may reach 65535 + 65535; the screen field holds 16 bits.
    if (width > 0xFFFF)
        width = 0xFFFF;
    if (height > 0xFFFF)
        height = 0xFFFF;
    if (force || stream->screen_width < width)
        stream->screen_width = static_cast<uint16_t>(width);
    if (force || stream->screen_height < height)
        stream->screen_height = static_cast<uint16_t>(height);
}

/* ---- colours ----------------------------------------------------------------------------- */

int Gif_FindColor(const Gif_Colormap* colormap, const Gif_Color* color)
{
    for (int i = 0; i < colormap->ncol; i++)
        if (Gif_ColorEq(colormap->colors[i], *color))
            return i;
    return -1;
}

// Returns the index of an equal colour at or after look_from, or appends the colour and returns
// its new index. A negative look_from skips the search, so duplicates can be added. -1 means the
// array could not grow. No limit of 256 colours is applied here.
int Gif_AddColor(Gif_Colormap* colormap, const Gif_Color* color, int look_from)
{
    if (look_from >= 0)
        for (int i = look_from; i < colormap->ncol; i++)
            if (Gif_ColorEq(colormap->colors[i], *color))
                return i;
    if (colormap->ncol >= colormap->capacity && !grow_array(&colormap->colors, &colormap->capacity))
        return -1;
    colormap->colors[colormap->ncol] = *color;
    return colormap->ncol++;
}

/* ---- hooks and debugging ----------------------------------------------------------------- */

int Gif_AddDeletionHook(int kind, Gif_DeletionHookFunc hook, void* user)
{
    // Removing an equal entry first keeps each triple in the list at most once, so a hook runs
    // once per deleted record however often it is added.
    Gif_RemoveDeletionHook(kind, hook, user);
    DeletionHook* entry = static_cast<DeletionHook*>(malloc(sizeof(DeletionHook)));
    if (!entry)
        return 0;
    *entry = { kind, hook, user, deletion_hooks };
    deletion_hooks = entry;
    return 1;
}

void Gif_RemoveDeletionHook(int kind, Gif_DeletionHookFunc hook, void* user)
{
    // Walks the addresses of the links, so the head needs no special case. Stopping at the first
    // match is enough because an equal triple is not entered twice.
    for (DeletionHook** link = &deletion_hooks; *link; link = &(*link)->next) {
        DeletionHook* entry = *link;
        if (entry->kind == kind && entry->func == hook && entry->user == user) {
            *link = entry->next;
            free(entry);
            return;
        }
    }
}

// Writes a printf-style message to stderr followed by a space instead of a newline, so successive
// messages share a line unless the format ends it.
void Gif_Debug(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc(' ', stderr);
}
