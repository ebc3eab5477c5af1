// The unoptimizer: replays an animation of partial updates (small patches, transparent pixels,
// disposal methods) on a model of the viewer's screen and stores every frame as the full
// picture seen at that moment. The screen holds 16-bit values so that "transparent" (256)
// stays apart from all 256 colour indexes until a frame's own transparent index is chosen.

#include "gif.h"

#include <cstring>

namespace {

const uint16_t TRANSPARENT = 256;

// Lowest index that no screen value uses, or -1 when all 256 are taken.
int find_unused_index(const uint16_t* screen, size_t size)
{
    bool used[257] = {};
    for (size_t i = 0; i < size; i++)
        used[screen[i]] = true;
    for (int index = 0; index < 256; index++)
        if (!used[index])
            return index;
    return -1;
}

bool has_transparency(const uint16_t* screen, size_t size)
{
    for (size_t i = 0; i < size; i++)
        if (screen[i] == TRANSPARENT)
            return true;
    return false;
}

// Makes index a valid entry of the global table; new entries are black.
bool reach_index(Gif_Colormap* global, int index)
{
    if (index < global->ncol)
        return true;
    if (global->capacity < 256) {
        void* grown = realloc(global->colors, sizeof(Gif_Color) * 256);
        if (!grown)
            return false;
        global->colors = static_cast<Gif_Color*>(grown);
        global->capacity = 256;
    }
    memset(global->colors + global->ncol, 0, sizeof(Gif_Color) * (index + 1 - global->ncol));
    global->ncol = index + 1;
    return true;
}

void draw_image(uint16_t* screen, int screen_width, int screen_height, const Gif_Image* image)
{
    for (int y = 0; y < image->height; y++) {
        int sy = image->top + y;
        if (sy >= screen_height)
            break;
        const uint8_t* row = image->rows[y];
        uint16_t* out = screen + static_cast<size_t>(sy) * screen_width;
        for (int x = 0; x < image->width && image->left + x < screen_width; x++)
            if (row[x] != image->transparent)
                out[image->left + x] = row[x];
    }
}

void fill_rectangle(
    uint16_t* screen, int screen_width, int screen_height, const Gif_Image* image, uint16_t value)
{
    int right
        = image->left + image->width < screen_width ? image->left + image->width : screen_width;
    int bottom
        = image->top + image->height < screen_height ? image->top + image->height : screen_height;
    for (int y = image->top; y < bottom; y++)
        for (int x = image->left; x < right; x++)
            screen[static_cast<size_t>(y) * screen_width + x] = value;
}

struct ScreenState {
    uint16_t* screen;
    uint16_t* scratch; // the drawn screen of a disposal-3 frame
    int width;
    int height;
    uint16_t background; // what disposal 2 restores when no transparency is involved
    bool first_transparent;
};

// Replaces the image by the full frame seen after drawing it. Returns false when the image
// fails (no buffer, no free index for transparency, no room in the colour table); it then
// keeps its pixels and its disposal leaves the drawn screen for the next frame.
bool unoptimize_image(Gif_Stream* stream, Gif_Image* image, bool first, ScreenState* state)
{
    size_t size = static_cast<size_t>(state->width) * state->height;
    uint8_t* output = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (!output)
        return false;
    if (!image->rows)
        Gif_FullUncompressImage(image, nullptr, nullptr);
    // The stored bytes go only once there are rows: they are all a failing image has left.
    if (!image->rows) {
        free(output);
        return false;
    }
    Gif_ReleaseCompressedImage(image);

    uint16_t* drawn = state->screen;
    if (image->disposal == 3) {
        memcpy(state->scratch, state->screen, size * sizeof(uint16_t));
        drawn = state->scratch;
    }
    draw_image(drawn, state->width, state->height, image);

    bool ok = true;
    int transparent = -1;
    if (has_transparency(drawn, size)) {
        transparent = find_unused_index(drawn, size);
        ok = transparent >= 0 && reach_index(stream->global, transparent);
    }
    if (!ok) {
        free(output);
        return false;
    }
    for (size_t i = 0; i < size; i++)
        output[i] = static_cast<uint8_t>(drawn[i] == TRANSPARENT ? transparent : drawn[i]);
    // What disposal 2 restores follows the first frame as it is output, not as it was read.
    if (first)
        state->first_transparent = transparent >= 0;

    if (image->disposal == 2) {
        bool opaque = transparent < 0 && !state->first_transparent;
        fill_rectangle(state->screen, state->width, state->height, image,
            opaque ? state->background : TRANSPARENT);
    }
    image->transparent = static_cast<int16_t>(transparent);
    image->left = 0;
    image->top = 0;
    image->width = static_cast<uint16_t>(state->width);
    image->height = static_cast<uint16_t>(state->height);
    if (!Gif_SetUncompressedImage(image, output, free, 0)) {
        free(output);
        return false;
    }
    return true;
}

// Disposal 2 only where the next frame shows transparency over a pixel this one paints.
void choose_minimal_disposals(Gif_Stream* stream)
{
    for (int i = 0; i < stream->nimages; i++) {
        Gif_Image* image = stream->images[i];
        image->disposal = 0;
        if (i + 1 >= stream->nimages)
            break;
        const Gif_Image* next = stream->images[i + 1];
        if (next->transparent < 0 || !image->rows || !next->rows || image->width != next->width
            || image->height != next->height)
            continue;
        size_t size = static_cast<size_t>(image->width) * image->height;
        const uint8_t* here = image->pixel_data;
        const uint8_t* there = next->pixel_data;
        for (size_t p = 0; p < size; p++)
            if (there[p] == next->transparent && here[p] != image->transparent) {
                image->disposal = 2;
                break;
            }
    }
}

} // namespace

int Gif_FullUnoptimize(Gif_Stream* stream, int flags)
{
    if (stream->nimages == 0)
        return 1;
    if (!stream->global)
        return 0;
    for (int i = 0; i < stream->nimages; i++)
        if (stream->images[i]->local)
            return 0;

    Gif_CalculateScreenSize(stream, 0);
    ScreenState state;
    state.width = stream->screen_width;
    state.height = stream->screen_height;
    state.background = stream->background;
    state.first_transparent = stream->images[0]->transparent >= 0;
    size_t size = static_cast<size_t>(state.width) * state.height;
    state.screen = static_cast<uint16_t*>(malloc((size ? size : 1) * sizeof(uint16_t)));
    state.scratch = static_cast<uint16_t*>(malloc((size ? size : 1) * sizeof(uint16_t)));
    if (!state.screen || !state.scratch) {
        free(state.screen);
        free(state.scratch);
        return 0;
    }
    uint16_t fill = state.first_transparent ? TRANSPARENT : state.background;
    for (size_t i = 0; i < size; i++)
        state.screen[i] = fill;

    int result = 1;
    for (int i = 0; i < stream->nimages; i++) {
        Gif_Image* image = stream->images[i];
        if (!unoptimize_image(stream, image, i == 0, &state))
            result = 0;
    }
    free(state.screen);
    free(state.scratch);

    if (flags & GIF_UNOPT_MINIMAL_DISPOSAL)
        choose_minimal_disposals(stream);
    else
        for (int i = 0; i < stream->nimages; i++)
            stream->images[i]->disposal = 2;
    return result;
}

int Gif_Unoptimize(Gif_Stream* stream) { return Gif_FullUnoptimize(stream, 0); }
