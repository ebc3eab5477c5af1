// Geometric and colour transforms of the compression pipeline: crop, flips and quarter turns of
// single uncompressed images, scaling of a whole stream, and colour-change lists applied to
// colormaps.
//
// Crops and flips only re-point or reverse rows inside the image's existing pixel buffer; a
// rotation needs a new buffer. Scaling maps every screen position once into an output position
// table and copies each source pixel over the span of output pixels it covers, so neighbouring
// images of an animation land on the same output grid and still fit together.

#include "sorbex.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

/* ---- crops -------------------------------------------------------------------------------- */

// Steps shared by crop_image and combine_crop: the crop rectangle in image coordinates,
// clipped to the image. w or h may come out zero or negative for a crop that misses it.
static void crop_in_image(
    const Gt_Crop* crop, const Gif_Image* image, int* x, int* y, int* w, int* h)
{
    *x = crop->x - image->left;
    *y = crop->y - image->top;
    *w = crop->w;
    *h = crop->h;
    if (*x < 0) {
        *w += *x;
        *x = 0;
    }
    if (*y < 0) {
        *h += *y;
        *y = 0;
    }
    if (*w > 0 && *x + *w > image->width)
        *w = image->width - *x;
    if (*h > 0 && *y + *h > image->height)
        *h = image->height - *y;
}

void combine_crop(Gt_Crop* out, const Gt_Crop* crop, const Gif_Image* image)
{
    int x, y, w, h;
    crop_in_image(crop, image, &x, &y, &w, &h);
    out->x = x;
    out->y = y;
    out->w = std::max(w, 0);
    out->h = std::max(h, 0);
}

int crop_image(Gif_Image* image, Gt_Crop* crop, int keep_empty)
{
    int x, y, w, h;
    crop_in_image(crop, image, &x, &y, &w, &h);

    if (w > 0 && h > 0 && image->rows) {
        for (int j = 0; j < h; ++j)
            image->rows[j] = image->rows[y + j] + x;
        image->rows[h] = nullptr;
        image->left = static_cast<uint16_t>(image->left + x - crop->left_offset);
        image->top = static_cast<uint16_t>(image->top + y - crop->top_offset);
        image->width = static_cast<uint16_t>(w);
        image->height = static_cast<uint16_t>(h);
        return 1;
    }

    if (keep_empty && image->rows && image->width > 0 && image->height > 0) {
        // A frame that must stay (the first one, or one with a delay) becomes a single
        // transparent pixel so that the animation keeps its timing.
        image->rows[1] = nullptr;
        image->transparent = image->rows[0][0];
        image->width = image->height = 1;
        return 1;
    }
    Gif_ReleaseUncompressedImage(image);
    image->width = image->height = 0;
    return 0;
}

/* ---- flips and rotations ------------------------------------------------------------------ */

void flip_image(Gif_Image* image, int screen_width, int screen_height, int vertical)
{
    int width = image->width, height = image->height;
    if (vertical) {
        if (image->rows)
            std::reverse(image->rows, image->rows + height);
        image->top = static_cast<uint16_t>(std::max(screen_height - height - image->top, 0));
    } else {
        if (image->rows)
            for (int y = 0; y < height; ++y)
                std::reverse(image->rows[y], image->rows[y] + width);
        image->left = static_cast<uint16_t>(std::max(screen_width - width - image->left, 0));
    }
}

int rotate_image(Gif_Image* image, int screen_width, int screen_height, int rotation)
{
    assert(rotation == 1 || rotation == 3);
    if ((rotation != 1 && rotation != 3) || !image->rows)
        return 0;

    int width = image->width, height = image->height;
    // Counted in size_t: a GIF image may hold more pixels than an int.
    uint8_t* buffer = Gt_NEW(uint8_t, static_cast<size_t>(width) * height);
    uint8_t* out = buffer;
    if (rotation == 1) {
        for (int i = 0; i < width; ++i)
            for (int k = height - 1; k >= 0; --k)
                *out++ = image->rows[k][i];
        int new_left = std::max(screen_height - height - image->top, 0);
        image->top = image->left;
        image->left = static_cast<uint16_t>(new_left);
    } else {
        for (int r = 0; r < width; ++r)
            for (int k = 0; k < height; ++k)
                *out++ = image->rows[k][width - 1 - r];
        int new_top = std::max(screen_width - width - image->left, 0);
        image->left = image->top;
        image->top = static_cast<uint16_t>(new_top);
    }

    // The new rows are laid out from the exchanged sides.
    image->width = static_cast<uint16_t>(height);
    image->height = static_cast<uint16_t>(width);
    int ok = Gif_SetUncompressedImage(image, buffer, free, 0);
    if (!ok)
        free(buffer);
    return ok;
}

/* ---- scaling ------------------------------------------------------------------------------ */

// Resamples one image over the position maps; xs and ys hold one entry per screen position
// plus one, so source column m covers output columns xs[left + m] .. xs[left + m + 1] - 1.
static void resize_image(Gif_Stream* stream, Gif_Image* image, const int* xs, const int* ys)
{
    int had_rows = image->rows != nullptr;
    if (!had_rows)
        Gif_FullUncompressImage(image, nullptr, nullptr);

    int l = image->left, t = image->top, w = image->width, h = image->height;
    int new_left = xs[l], new_top = ys[t];
    int new_width = xs[l + w] - new_left, new_height = ys[t + h] - new_top;

    uint8_t* buffer;
    if (new_width <= 0 || new_height <= 0 || !image->rows) {
        // Nothing of the image survives the scale; a transparent pixel keeps its frame.
        buffer = Gt_NEW(uint8_t, 1);
        buffer[0] = 0;
        new_left = new_top = 0;
        new_width = new_height = 1;
        image->transparent = 0;
        image->disposal = 1;
    } else {
        size_t stride = static_cast<size_t>(new_width);
        buffer = Gt_NEW(uint8_t, stride * new_height);
        for (int k = 0; k < h; ++k) {
            int first_row = ys[t + k] - new_top, end_row = ys[t + k + 1] - new_top;
            if (first_row >= end_row)
                continue;
            uint8_t* out = buffer + first_row * stride;
            const uint8_t* in = image->rows[k];
            for (int m = 0; m < w; ++m)
                for (int c = xs[l + m]; c < xs[l + m + 1]; ++c)
                    out[c - new_left] = in[m];
            for (int r = first_row + 1; r < end_row; ++r)
                memcpy(buffer + r * stride, out, stride);
        }
    }

    image->left = static_cast<uint16_t>(new_left);
    image->top = static_cast<uint16_t>(new_top);
    image->width = static_cast<uint16_t>(new_width);
    image->height = static_cast<uint16_t>(new_height);
    // The stored compressed bytes describe the old pixels.
    Gif_ReleaseCompressedImage(image);
    if (!Gif_SetUncompressedImage(image, buffer, free, 0))
        free(buffer);
    if (!had_rows) {
        Gif_FullCompressImage(stream, image, &gif_write_info);
        Gif_ReleaseUncompressedImage(image);
    }
}

void resize_stream(Gif_Stream* stream, double new_width, double new_height, int fit)
{
    Gif_CalculateScreenSize(stream, 0);
    int W = stream->screen_width, H = stream->screen_height;
    if (new_width < 0.5 && new_height < 0.5)
        return;
    // Truncated as doubles: a derived size may be far beyond an int before it is refused.
    if (new_width < 0.5)
        new_width = std::trunc(W * new_height / H + 0.5);
    else if (new_height < 0.5)
        new_height = std::trunc(H * new_width / W + 0.5);
    if (new_width >= 65535.5 || new_height >= 65535.5)
        fatal_error("new image is too large (max size 65535x65535)");

    int nw = static_cast<int>(new_width + 0.5), nh = static_cast<int>(new_height + 0.5);
    if (fit && nw >= W && nh >= H)
        return;

    double xf = static_cast<double>(nw) / W, yf = static_cast<double>(nh) / H;
    if (fit) {
        if (yf > xf) {
            nh = static_cast<int>(xf * H + 0.5);
            yf = static_cast<double>(nh) / H;
        } else if (xf > yf) {
            nw = static_cast<int>(yf * W + 0.5);
            xf = static_cast<double>(nw) / W;
        }
    }

    // An image may reach past the screen, which stops at 65535 while left + width goes up to
    // 131070; the maps run to the furthest image edge so that every pixel has a position.
    int extent_w = W, extent_h = H;
    for (int i = 0; i < stream->nimages; ++i) {
        const Gif_Image* image = stream->images[i];
        extent_w = std::max(extent_w, image->left + image->width);
        extent_h = std::max(extent_h, image->top + image->height);
    }

    // Freed on every way out, an aborted run included.
    struct position_maps {
        int* xs;
        ~position_maps() { free(xs); }
    } maps { Gt_NEW(int, extent_w + extent_h + 2) };
    int* xs = maps.xs;
    int* ys = maps.xs + extent_w + 1;
    for (int i = 0; i <= extent_w; ++i)
        xs[i] = static_cast<int>(i * xf + 0.5);
    for (int j = 0; j <= extent_h; ++j)
        ys[j] = static_cast<int>(j * yf + 0.5);

    for (int i = 0; i < stream->nimages; ++i)
        resize_image(stream, stream->images[i], xs, ys);
    stream->screen_width = static_cast<uint16_t>(nw);
    stream->screen_height = static_cast<uint16_t>(nh);
}

/* ---- colour transforms -------------------------------------------------------------------- */

Gt_ColorTransform* append_color_transform(
    Gt_ColorTransform* list, Gt_ColorTransformer func, void* data)
{
    Gt_ColorTransform* element = Gt_NEW(Gt_ColorTransform, 1);
    element->next = nullptr;
    element->func = func;
    element->data = data;
    if (!list)
        return element;
    Gt_ColorTransform* last = list;
    while (last->next)
        last = last->next;
    last->next = element;
    return list;
}

Gt_ColorTransform* delete_color_transforms(Gt_ColorTransform* list, Gt_ColorTransformer func)
{
    Gt_ColorTransform** link = &list;
    while (*link) {
        Gt_ColorTransform* element = *link;
        if (element->func == func) {
            *link = element->next;
            free(element);
        } else {
            link = &element->next;
        }
    }
    return list;
}

void apply_color_transforms(Gt_ColorTransform* list, Gif_Stream* stream)
{
    for (Gt_ColorTransform* element = list; element; element = element->next) {
        if (stream->global)
            element->func(stream->global, element->data);
        for (int i = 0; i < stream->nimages; ++i)
            if (stream->images[i]->local)
                element->func(stream->images[i]->local, element->data);
    }
}

Gt_ColorTransform* append_color_change(
    Gt_ColorTransform* list, Gif_Color old_color, Gif_Color new_color)
{
    Gt_ColorTransform* last = list;
    while (last && last->next)
        last = last->next;
    if (!last || last->func != color_change_transformer) {
        list = append_color_transform(list, color_change_transformer, nullptr);
        last = last ? last->next : list;
    }

    color_change* change = Gt_NEW(color_change, 1);
    change->next = nullptr;
    change->old_color = old_color;
    change->new_color = new_color;
    if (!last->data) {
        last->data = change;
    } else {
        color_change* tail = static_cast<color_change*>(last->data);
        while (tail->next)
            tail = tail->next;
        tail->next = change;
    }
    return list;
}

void color_change_transformer(Gif_Colormap* colormap, void* changes)
{
    for (int i = 0; i < colormap->ncol; ++i) {
        Gif_Color* entry = &colormap->colors[i];
        for (color_change* change = static_cast<color_change*>(changes); change;
             change = change->next) {
            const Gif_Color& old_color = change->old_color;
            int matches = old_color.haspixel ? old_color.pixel == static_cast<uint32_t>(i)
                                             : Gif_ColorEq(*entry, old_color);
            if (matches) {
                *entry = change->new_color;
                break;
            }
        }
    }
}

void pipe_color_transformer(Gif_Colormap*, void*) { }
