// Stream merging: the colour bookkeeping that lets every output frame share one global colormap.
//
// The merger first marks, in each input colormap, which colours visible pixels really use, and
// then maps only those into the output's global colormap, image by image. The marks live in the
// scratch fields of Gif_Color (haspixel bits, pixel = output slot or 256 for none), so no side
// tables are needed and a colour shared by many frames is looked up once. A transparent index
// gets a slot that no visible pixel of its image uses; a slot used only that way (haspixel 2)
// may be handed to a new colour once the global colormap is full.

#include "sorbex.h"

#include <cassert>
#include <cstring>

int warn_local_colormaps = 0;
static int local_colormaps_context_printed; // the "--colors 256" hint comes once per process

void reset_merge_state()
{
    warn_local_colormaps = 0;
    local_colormaps_context_printed = 0;
}

void unmark_colors(Gif_Colormap* colormap)
{
    if (!colormap)
        return;
    for (int i = 0; i < colormap->ncol; ++i)
        colormap->colors[i].haspixel = 0;
}

void unmark_colors_2(Gif_Colormap* colormap)
{
    if (!colormap)
        return;
    for (int i = 0; i < colormap->ncol; ++i) {
        colormap->colors[i].haspixel = 0;
        colormap->colors[i].pixel = 256;
    }
}

int find_color_index(const Gif_Color* colors, int count, const Gif_Color* color)
{
    for (int i = 0; i < count; ++i)
        if (Gif_ColorEq(colors[i], *color))
            return i;
    return -1;
}

bool find_present_values(const Gif_Image* image, uint8_t* present)
{
    if (!image->rows)
        return false;
    memset(present, 0, 256);
    for (int y = 0; y < image->height; ++y) {
        const uint8_t* row = image->rows[y];
        for (int x = 0; x < image->width; ++x)
            present[row[x]] = 1;
    }
    return true;
}

void mark_used_colors(Gif_Stream* stream, Gif_Image* image, const Gt_Crop* crop, int release_after,
    const uint8_t* present)
{
    Gif_Colormap* colormap = image->local ? image->local : stream->global;
    if (!colormap)
        return;
    Gif_Color* colors = colormap->colors;
    int ncol = colormap->ncol;
    int t = image->transparent;
    if (t >= 0 && t < ncol)
        colors[t].haspixel |= 2;

    int unknown = 0;
    for (int i = 0; i < ncol; ++i)
        if (i != t && !(colors[i].haspixel & 1))
            ++unknown;
    if (unknown == 0)
        return;
    if (present && !crop) {
        for (int v = 0; v < ncol && v < 256; ++v)
            if (present[v] && v != t)
                colors[v].haspixel |= 1;
        return;
    }

    int decoded = 0;
    if (!image->rows) {
        decode_input_image(stream, image);
        decoded = image->rows != nullptr;
    }

    int x = 0, y = 0, w = image->width, h = image->height;
    if (crop) {
        Gt_Crop region = *crop;
        combine_crop(&region, crop, image);
        x = region.x;
        y = region.y;
        w = region.w;
        h = region.h;
    }
    if (image->rows) {
        for (int row = y; row < y + h && unknown > 0; ++row) {
            const uint8_t* p = image->rows[row] + x;
            for (int col = 0; col < w; ++col, ++p) {
                int v = *p;
                if (v < ncol && v != t && !(colors[v].haspixel & 1)) {
                    colors[v].haspixel |= 1;
                    if (--unknown == 0)
                        break;
                }
            }
        }
    }

    if (decoded && release_after)
        Gif_ReleaseUncompressedImage(image);
}

// Undoes the mappings made by a failed merge into slots the destination does not keep.
static void forget_new_slots(Gif_Colormap* src, int upto, int old_ncol)
{
    for (int j = 0; j < upto; ++j)
        if (src->colors[j].pixel < 256 && src->colors[j].pixel >= static_cast<uint32_t>(old_ncol))
            src->colors[j].pixel = 256;
}

int merge_colormap_if_possible(Gif_Colormap* dest, Gif_Colormap* src)
{
    Gif_Color* destcol = dest->colors;
    Gif_Color* srccol = src->colors;
    int old_ncol = dest->ncol, n = dest->ncol;
    int room = dest->capacity < 256 ? dest->capacity : 256;
    int trivial = 1;

    for (int j = 0; j < src->ncol; ++j) {
        if (srccol[j].haspixel & 1) {
            int slot = srccol[j].pixel < 256 ? static_cast<int>(srccol[j].pixel) : -1;
            if (slot < 0)
                slot = find_color_index(destcol, n, &srccol[j]);
            if (slot < 0 && n < room) {
                destcol[n] = srccol[j];
                slot = n++;
            }
            if (slot < 0) {
                for (int k = 0; k < n; ++k)
                    if (destcol[k].haspixel == 2) {
                        destcol[k] = srccol[j];
                        slot = k;
                        break;
                    }
            }
            if (slot < 0) {
                if (warn_local_colormaps == 1) {
                    warning(1, "so many colors that local colormaps were required");
                    if (!local_colormaps_context_printed)
                        warncontext(1, "(You may want to try '--colors 256'.)");
                    local_colormaps_context_printed = 1;
                    warn_local_colormaps = 2;
                }
                forget_new_slots(src, j, old_ncol);
                return 0;
            }
            assert(slot < n && Gif_ColorEq(destcol[slot], srccol[j]));
            srccol[j].pixel = static_cast<uint32_t>(slot);
            destcol[slot].haspixel = 1;
            if (slot != j)
                trivial = 0;
        } else if ((srccol[j].haspixel & 2) && trivial) {
            // Reserve the transparent colour's own index so that the colours after it keep
            // theirs, and the image can be copied without remapping.
            if (n == j && n < room) {
                destcol[n] = srccol[j];
                destcol[n].haspixel = 2;
                ++n;
            }
        }
    }

    dest->ncol = n;
    return 1;
}

void merge_stream(Gif_Stream* dest, Gif_Stream* src, int no_comments)
{
    assert(dest->global);
    unmark_colors_2(src->global);
    for (int i = 0; i < src->nimages; ++i)
        unmark_colors_2(src->images[i]->local);
    if (dest->loopcount < 0)
        dest->loopcount = src->loopcount;
    if (src->end_comment && !no_comments) {
        if (!dest->end_comment) {
            dest->end_comment = Gif_NewComment();
            if (!dest->end_comment)
                out_of_memory(sizeof(Gif_Comment), __FILE__, __LINE__);
        }
        merge_comments(dest->end_comment, src->end_comment);
    }
}

void merge_comments(Gif_Comment* dest, const Gif_Comment* src)
{
    for (int i = 0; i < src->count; ++i)
        if (!Gif_AddComment(dest, src->texts[i], src->lengths[i]))
            out_of_memory(static_cast<size_t>(src->lengths[i]), __FILE__, __LINE__);
}

// Sets bit 2 on the colours the image's visible pixels use, from the values present when known;
// otherwise the scan ends early once every colour is known to be used.
static void mark_image_colors(Gif_Image* image, Gif_Colormap* colormap, const uint8_t* present)
{
    Gif_Color* colors = colormap->colors;
    int ncol = colormap->ncol;
    for (int i = 0; i < ncol; ++i)
        colors[i].haspixel &= ~4;
    int unseen = present ? 0 : ncol;
    for (int i = 0; present && i < ncol && i < 256; ++i)
        if (present[i])
            colors[i].haspixel |= 4;
    for (int y = 0; y < image->height && unseen > 0; ++y) {
        const uint8_t* p = image->rows[y];
        for (int x = 0; x < image->width; ++x) {
            int v = p[x];
            if (v < ncol && !(colors[v].haspixel & 4)) {
                colors[v].haspixel |= 4;
                --unseen;
            }
        }
    }
    int t = image->transparent;
    if (t >= 0 && t < ncol)
        colors[t].haspixel &= ~4;
}

// The slot for the image's transparent pixels: its own index when the image maps onto itself,
// else a slot none of its visible colours took, else the first slot after the colours.
static int choose_transparent_slot(
    Gif_Colormap* target, const Gif_Colormap* source, int t, int identity, const uint8_t* taken)
{
    if (identity && t < target->ncol && !taken[t])
        return t;
    for (int k = 0; k < target->ncol; ++k)
        if (!taken[k])
            return k;
    int slot = target->ncol;
    assert(slot < 256 && slot < target->capacity);
    if (t < source->ncol)
        target->colors[slot] = source->colors[t];
    target->colors[slot].haspixel = 2;
    return slot;
}

static void copy_image_pixels(
    Gif_Image* out, const Gif_Image* image, int identity, const uint8_t* map)
{
    // Counted in size_t: a GIF image may hold more pixels than an int.
    uint8_t* buffer = Gt_NEW(uint8_t, static_cast<size_t>(image->width) * image->height);
    if (!Gif_SetUncompressedImage(out, buffer, free, 0)) {
        free(buffer);
        out_of_memory(sizeof(uint8_t*) * (image->height + 1u), __FILE__, __LINE__);
    }
    for (int y = 0; y < image->height; ++y) {
        const uint8_t* in = image->rows[y];
        uint8_t* row = out->rows[y];
        if (identity)
            memcpy(row, in, image->width);
        else
            for (int x = 0; x < image->width; ++x)
                row[x] = map[in[x]];
    }
}

Gif_Image* merge_image(Gif_Stream* dest, Gif_Stream* src, Gif_Image* image, int copy_compressed,
    const uint8_t* present)
{
    Gif_Colormap* imagecm = image->local ? image->local : src->global;
    if (!imagecm)
        fatal_error("no global or local colormap for source image");

    int decoded = 0;
    if (!image->rows) {
        decode_input_image(src, image);
        decoded = image->rows != nullptr;
    }
    if (image->rows)
        mark_image_colors(image, imagecm, present);

    // The new image belongs to dest at once, so an aborted run frees it with the stream.
    Gif_Image* out = Gif_NewImage();
    if (!out || !Gif_AddImage(dest, out)) {
        Gif_DeleteImage(out);
        out_of_memory(sizeof(Gif_Image), __FILE__, __LINE__);
    }

    uint8_t map[256] = {};
    uint8_t taken[256] = {};
    int identity = 1;
    int srcn = imagecm->ncol < 256 ? imagecm->ncol : 256;
    Gif_Colormap* target;
    if (merge_colormap_if_possible(dest->global, imagecm)) {
        target = dest->global;
        for (int i = 0; i < srcn; ++i)
            if (imagecm->colors[i].haspixel & 4) {
                map[i] = static_cast<uint8_t>(imagecm->colors[i].pixel);
                taken[map[i]] = 1;
                identity &= map[i] == i;
            }
    } else {
        target = Gif_NewFullColormap(0, 256);
        if (!target)
            out_of_memory(256 * sizeof(Gif_Color), __FILE__, __LINE__);
        memset(target->colors, 0, 256 * sizeof(Gif_Color));
        target->refcount = 1;
        out->local = target;
        int k = 0;
        for (int i = 0; i < srcn; ++i)
            if (imagecm->colors[i].haspixel & 4) {
                target->colors[k] = imagecm->colors[i];
                map[i] = static_cast<uint8_t>(k);
                taken[k] = 1;
                identity &= i == k;
                ++k;
            }
        target->ncol = k;
    }

    int t = image->transparent;
    int out_transparent = -1;
    if (t >= 0 && t < 256) {
        out_transparent = choose_transparent_slot(target, imagecm, t, identity, taken);
        map[t] = static_cast<uint8_t>(out_transparent);
        if (out_transparent != t)
            identity = 0;
    }
    assert(target->ncol <= 256);

    if (image->name) {
        out->name = Gif_CopyString(image->name);
        if (!out->name)
            out_of_memory(strlen(image->name) + 1, __FILE__, __LINE__);
    }
    if (image->comment) {
        out->comment = Gif_NewComment();
        if (!out->comment)
            out_of_memory(sizeof(Gif_Comment), __FILE__, __LINE__);
        merge_comments(out->comment, image->comment);
    }
    out->transparent = static_cast<int16_t>(out_transparent);
    out->delay = image->delay;
    out->disposal = image->disposal;
    out->left = image->left;
    out->top = image->top;
    out->width = image->width;
    out->height = image->height;
    out->interlace = image->interlace;

    if (identity && copy_compressed && image->compressed) {
        out->compressed = Gt_NEW(uint8_t, image->compressed_size);
        memcpy(out->compressed, image->compressed, image->compressed_size);
        out->compressed_size = image->compressed_size;
        out->free_compressed = free;
    } else if (image->rows) {
        copy_image_pixels(out, image, identity, map);
    }

    if (decoded)
        Gif_ReleaseUncompressedImage(image);
    return out;
}
