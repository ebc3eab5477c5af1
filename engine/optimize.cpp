// The animation optimizer: replays the animation on a model of the viewer's screen and rewrites
// every frame as the smallest patch that turns what the optimised output has shown so far into
// what the input shows next. All frames are compared in one colour space, the combined colormap,
// so that screens are arrays of 16-bit combined indexes and a colour that moves between local
// colormaps is still recognised as unchanged. Index 0 of that space is "transparent". A first
// pass finds each frame's changed area, its disposal and the colours it needs; one global
// colormap is then chosen for the most frames at the least cost; a second pass replays the
// animation again and writes each frame's new pixels, trying transparent runs where they may
// encode smaller.

#include "sorbex.h"

#include <algorithm>
#include <cstring>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// A rectangle on the screen; right and bottom are exclusive.
struct Box {
    int left;
    int top;
    int right;
    int bottom;
    bool empty() const { return right <= left || bottom <= top; }
};

uint32_t color_key(const Gif_Color& c)
{
    return (uint32_t(c.red) << 16) | (uint32_t(c.green) << 8) | c.blue;
}

// Combined index of every colour of dst but entry 0, by colour.
typedef std::unordered_map<uint32_t, uint32_t> ColorIndex;

void index_colormap(ColorIndex* index, const Gif_Colormap* dst)
{
    for (int i = 1; i < dst->ncol; ++i)
        index->emplace(color_key(dst->colors[i]), uint32_t(i));
}

// colormap_combine with an index of dst that is kept up to date, so that combining many local
// colormaps stays linear in their sizes.
void combine_indexed(Gif_Colormap* dst, Gif_Colormap* src, ColorIndex* index)
{
    while (dst->ncol + src->ncol >= dst->capacity) {
        dst->capacity *= 2;
        dst->colors = Gt_RENEW(dst->colors, Gif_Color, dst->capacity);
    }
    for (int i = 0; i < src->ncol; ++i) {
        Gif_Color& color = src->colors[i];
        auto found = index->find(color_key(color));
        if (found != index->end()) {
            color.pixel = found->second;
            continue;
        }
        const int slot = dst->ncol++;
        dst->colors[slot] = color;
        dst->colors[slot].pixel = 0;
        index->emplace(color_key(color), uint32_t(slot));
        color.pixel = uint32_t(slot);
    }
}

// 3^k for the smallest k with 2^(k+1) >= count: frames needing many colours are the costliest to
// give a local colormap, so they weigh most when the global colormap is chosen.
int32_t penalty_for(int count)
{
    int32_t penalty = 1;
    for (int k = 0; (2 << k) < count; ++k)
        penalty *= 3;
    return penalty;
}

struct Optimizer {
    Gif_Stream* stream = nullptr;
    int level_word = 0; // the optimization word as given
    bool level2 = false; // transparency for unchanged pixels, transparent runs
    bool level3 = false; // the third candidate and both table-full policies
    bool huge = false;
    int width = 0; // the screen
    int height = 0;
    size_t screen_size = 0;

    Gif_Colormap* all_colormap = nullptr;
    Gif_Colormap* input_global_map = nullptr;
    bool own_input_global = false; // the grey ramp is ours; a stream's global is released later
    uint16_t background = 0;

    uint16_t* last_screen = nullptr;
    uint16_t* this_screen = nullptr;
    uint16_t* next_screen = nullptr;
    uint16_t* saved_screen = nullptr;

    // last_screen over the area of the latest frame that the input restores (disposal 3), as it
    // was before that frame: what the output shows should the frame get disposal 3 back.
    std::vector<uint16_t> shown_before;

    Gif_CompressInfo write_info {};
    int frames_with_data = 0; // frames 0.. that the first pass gave a Gif_OptData
    // Decodes the frames a pass is about to paint; null when nothing is to be decoded ahead.
    Gt_DecodeAhead* ahead = nullptr;

    ~Optimizer();
    uint16_t* new_screen() { return Gt_NEW(uint16_t, screen_size > 0 ? screen_size : 1); }
    Gif_OptData* opt(int i) const
    {
        return static_cast<Gif_OptData*>(stream->images[i]->user_data);
    }

    Box clipped(const Gif_Image* image) const;
    void fill(uint16_t* screen, const Box& box, uint16_t value) const;
    void copy(uint16_t* dst, const uint16_t* src, const Box& box) const;
    bool take_ahead(int i) { return ahead && ahead->take(i); }
    void paint(Gif_Image* image, uint16_t* screen, bool keep, bool decoded_ahead);

    void set_up();
    void first_pass();
    bool find_changed_area(int i, Box* area) const;
    bool widen_for_erasure(int i, Box* area);
    void count_needed_colors(int i, Gif_OptData* data, const Box& area);
    void keep_shown_before(const Box& area);
    void restore_shown_before(const Box& area);
    void build_global_colormap();
    void second_pass();
    void frame_colormap_map(Gif_Image* image, const Gif_OptData* data, uint8_t* map);
    void add_transparent_runs(Gt_EncodeJob* job, const uint8_t* plain, const Box& box);
    void finish();
};

Optimizer::~Optimizer()
{
    // Also runs when a fatal error unwinds out of a pass: nothing of the run may stay attached to
    // the stream, which the caller still owns.
    for (int i = 0; i < std::min(frames_with_data, stream->nimages); ++i) {
        Gif_Image* image = stream->images[i];
        if (image->user_data) {
            delete_opt_data(static_cast<Gif_OptData*>(image->user_data));
            image->user_data = nullptr;
        }
    }
    if (own_input_global)
        Gif_DeleteColormap(input_global_map);
    Gif_DeleteColormap(all_colormap);
    free(last_screen);
    free(this_screen);
    free(next_screen);
    free(saved_screen);
}

Box Optimizer::clipped(const Gif_Image* image) const
{
    Box box { image->left, image->top, image->left + image->width, image->top + image->height };
    box.left = std::min(box.left, width);
    box.top = std::min(box.top, height);
    box.right = std::min(box.right, width);
    box.bottom = std::min(box.bottom, height);
    return box;
}

void Optimizer::fill(uint16_t* screen, const Box& box, uint16_t value) const
{
    for (int y = box.top; y < box.bottom; ++y)
        std::fill_n(screen + size_t(y) * size_t(width) + size_t(box.left),
            size_t(std::max(box.right - box.left, 0)), value);
}

void Optimizer::copy(uint16_t* dst, const uint16_t* src, const Box& box) const
{
    if (box.empty())
        return;
    for (int y = box.top; y < box.bottom; ++y) {
        const size_t offset = size_t(y) * size_t(width) + size_t(box.left);
        memcpy(dst + offset, src + offset, sizeof(uint16_t) * size_t(box.right - box.left));
    }
}

// Draws the frame's pixels, as combined indexes, over the screen; its transparent pixels (index 0
// after mapping) leave the screen as it was. Rows decoded ahead count as decoded here.
void Optimizer::paint(Gif_Image* image, uint16_t* screen, bool keep, bool decoded_ahead)
{
    const bool had_rows = image->rows != nullptr && !decoded_ahead;
    if (!had_rows)
        Gif_FullUncompressImage(image, nullptr, nullptr);
    if (image->rows) {
        const Gif_Colormap* colormap = image->local ? image->local : input_global_map;
        uint16_t map[256];
        const uint16_t beyond = colormap->ncol > 0 ? uint16_t(colormap->colors[0].pixel) : 0;
        for (int j = 0; j < 256; ++j)
            map[j] = j < colormap->ncol ? uint16_t(colormap->colors[j].pixel) : beyond;
        if (image->transparent >= 0 && image->transparent < 256)
            map[image->transparent] = 0;
        const Box box = clipped(image);
        const bool transparent = image->transparent >= 0;
        for (int y = box.top; y < box.bottom; ++y) {
            const uint8_t* in = image->rows[y - image->top] + (box.left - image->left);
            uint16_t* out = screen + size_t(y) * size_t(width) + size_t(box.left);
            const int n = box.right - box.left;
            if (!transparent) {
                for (int x = 0; x < n; ++x)
                    out[x] = map[in[x]];
            } else {
                for (int x = 0; x < n; ++x) {
                    const uint16_t v = map[in[x]];
                    if (v)
                        out[x] = v;
                }
            }
        }
    }
    if (!had_rows && !keep)
        Gif_ReleaseUncompressedImage(image);
}

/* ---- set-up ----------------------------------------------------------------------------- */

void Optimizer::set_up()
{
    if (stream->global) {
        input_global_map = stream->global;
    } else {
        input_global_map = Gif_NewFullColormap(256, 256);
        if (!input_global_map)
            out_of_memory(sizeof(Gif_Colormap), __FILE__, __LINE__);
        own_input_global = true;
        for (int i = 0; i < 256; ++i) {
            Gif_Color& c = input_global_map->colors[i];
            c.haspixel = 0;
            c.red = c.green = c.blue = uint8_t(i);
            c.pixel = 0;
        }
    }

    all_colormap = Gif_NewFullColormap(1, 384);
    if (!all_colormap)
        out_of_memory(sizeof(Gif_Colormap), __FILE__, __LINE__);
    all_colormap->colors[0] = Gif_Color { 0, 255, 255, 255, 0 };
    ColorIndex index;
    bool any_without_local = false;
    for (int i = 0; i < stream->nimages; ++i) {
        if (stream->images[i]->local)
            combine_indexed(all_colormap, stream->images[i]->local, &index);
        else
            any_without_local = true;
    }
    if (any_without_local)
        combine_indexed(all_colormap, input_global_map, &index);
    for (int i = 0; i < stream->nimages; ++i) {
        const Gif_Image* image = stream->images[i];
        if (image->transparent < 0)
            continue;
        const Gif_Colormap* colormap = image->local ? image->local : input_global_map;
        if (image->transparent < colormap->ncol) {
            all_colormap->colors[0] = colormap->colors[image->transparent];
            all_colormap->colors[0].pixel = 0;
        }
        break;
    }
    if (all_colormap->ncol > 65536)
        fatal_error("%d colors in the animation (65535 is max)", all_colormap->ncol - 1);

    Gif_CalculateScreenSize(stream, 0);
    width = stream->screen_width;
    height = stream->screen_height;
    screen_size = size_t(width) * size_t(height);
    for (int i = 0; i < stream->nimages; ++i)
        Gif_ClipImage(stream->images[i], 0, 0, width, height);

    background = 0;
    if (stream->images[0]->transparent < 0 && stream->background < input_global_map->ncol) {
        if (any_without_local) {
            background = uint16_t(input_global_map->colors[stream->background].pixel);
        } else if (stream->global) {
            // Every frame has its own colormap, so the global one was never combined: the
            // background colour counts only when some frame uses it; otherwise the screen
            // starts transparent, which no frame's pixels can be confused with.
            auto found = index.find(color_key(stream->global->colors[stream->background]));
            if (found != index.end())
                background = uint16_t(found->second);
        }
    }

    last_screen = new_screen();
    this_screen = new_screen();
    next_screen = new_screen();
    saved_screen = new_screen();
    std::fill_n(last_screen, screen_size, background);
    std::fill_n(this_screen, screen_size, background);
}

/* ---- first pass: changed areas, disposals, needed colours ------------------------------- */

// The smallest rectangle holding every pixel where last_screen and this_screen differ. Rows are
// compared whole first; only the rows between the first and last differing ones are scanned
// pixel by pixel. Returns false when nothing differs.
bool Optimizer::find_changed_area(int i, Box* area) const
{
    const Gif_Image* image = stream->images[i];
    Box search = clipped(image);
    if (i == 0) {
        *area = search;
        return true;
    }
    if (stream->images[i - 1]->disposal == 2 || stream->images[i - 1]->disposal == 3)
        search = Box { 0, 0, width, height };
    const size_t row_bytes = sizeof(uint16_t) * size_t(width);
    auto row_differs = [&](int y) {
        const size_t offset = size_t(y) * size_t(width);
        return memcmp(last_screen + offset, this_screen + offset, row_bytes) != 0;
    };
    int top = search.top;
    while (top < height && !row_differs(top))
        ++top;
    if (top >= height)
        return false;
    int bottom = std::max(search.bottom, top + 1) - 1;
    while (bottom > top && !row_differs(bottom))
        --bottom;
    int left = search.right;
    int right = search.left - 1;
    for (int y = top; y <= bottom; ++y) {
        const uint16_t* a = last_screen + size_t(y) * size_t(width);
        const uint16_t* b = this_screen + size_t(y) * size_t(width);
        for (int x = search.left; x < left; ++x)
            if (a[x] != b[x]) {
                left = x;
                break;
            }
        for (int x = search.right - 1; x > right; --x)
            if (a[x] != b[x]) {
                right = x;
                break;
            }
    }
    if (left > right)
        return false;
    *area = Box { left, top, right + 1, bottom + 1 };
    return true;
}

// For a frame the input removes again (disposal 2 or 3) over a transparent background: builds
// next_screen and widens the area to every pixel that is visible now and transparent next, since
// only disposal 2 can make a shown pixel transparent again. Returns whether disposal 2 is needed.
bool Optimizer::widen_for_erasure(int i, Box* area)
{
    Gif_Image* image = stream->images[i];
    const Box frame = clipped(image);
    if (image->disposal == 3) {
        memcpy(next_screen, saved_screen, sizeof(uint16_t) * screen_size);
    } else {
        memcpy(next_screen, this_screen, sizeof(uint16_t) * screen_size);
        fill(next_screen, frame, 0);
    }
    paint(stream->images[i + 1], next_screen, !huge, take_ahead(i + 1));

    if (area->empty())
        *area = Box { 0, 0, width, height };
    Box r { std::min(area->left, frame.left), std::min(area->top, frame.top),
        std::max(area->right, frame.right), std::max(area->bottom, frame.bottom) };
    if (frame.empty())
        r = *area;
    auto erased = [&](int x, int y) {
        const size_t p = size_t(y) * size_t(width) + size_t(x);
        return this_screen[p] != 0 && next_screen[p] == 0;
    };
    auto row_has = [&](int y, int from, int to) {
        for (int x = from; x < to; ++x)
            if (erased(x, y))
                return true;
        return false;
    };
    int top = area->top;
    for (int y = r.top; y < area->top; ++y)
        if (row_has(y, r.left, r.right)) {
            top = y;
            break;
        }
    int bottom = area->bottom;
    for (int y = r.bottom - 1; y >= area->bottom; --y)
        if (row_has(y, r.left, r.right)) {
            bottom = y + 1;
            break;
        }
    int left = area->left;
    int right = area->right;
    for (int y = top; y < bottom; ++y) {
        for (int x = r.left; x < left; ++x)
            if (erased(x, y)) {
                left = x;
                break;
            }
        for (int x = r.right - 1; x >= right; --x)
            if (erased(x, y)) {
                right = x + 1;
                break;
            }
    }
    *area = Box { left, top, right, bottom };
    for (int y = top; y < bottom; ++y)
        if (row_has(y, left, right))
            return true;
    return false;
}

void Optimizer::count_needed_colors(int i, Gif_OptData* data, const Box& area)
{
    const int ncombined = all_colormap->ncol;
    free(data->needed_colors);
    data->needed_colors = Gt_NEW(uint8_t, ncombined);
    uint8_t* needed = data->needed_colors;
    memset(needed, 0, size_t(ncombined));
    for (int y = area.top; y < area.bottom; ++y) {
        const size_t offset = size_t(y) * size_t(width);
        const uint16_t* now = this_screen + offset;
        const uint16_t* before = last_screen + offset;
        for (int x = area.left; x < area.right; ++x) {
            const uint16_t c = now[x];
            if (c != before[x])
                needed[c] = 2;
            else if (needed[c] == 0)
                needed[c] = 1;
        }
    }
    if (needed[0])
        needed[0] = 2;
    int required = 0;
    int unchanged_only = 0;
    for (int c = 0; c < ncombined; ++c) {
        required += needed[c] == 2;
        unchanged_only += needed[c] == 1;
    }

    bool use_transparency = false;
    if (i == 0 && background == 0) {
        use_transparency = true;
        if (!needed[0] && required < 256) {
            needed[0] = 2;
            ++required;
        }
    }
    if (level2 && i > 0)
        use_transparency = true;
    if (unchanged_only + required > 256)
        use_transparency = true;
    // A frame that clears itself away needs a transparent index of its own: some viewers (Qt's,
    // which plays our previews, among them) clear to the background colour's pixels when the
    // clearing frame has none, where the transparent background is meant.
    if (data->disposal == 2)
        use_transparency = true;
    if (use_transparency && !needed[0] && unchanged_only > 0) {
        needed[0] = 2;
        ++required;
    }
    if (!use_transparency) {
        for (int c = 0; c < ncombined; ++c)
            if (needed[c] == 1)
                needed[c] = 2;
        required += unchanged_only;
    }
    if (use_transparency && required < 256 && !needed[0]) {
        needed[0] = 2;
        ++required;
    }
    data->required_color_count = uint16_t(std::min(required, 65535));
}

void Optimizer::keep_shown_before(const Box& area)
{
    shown_before.resize(size_t(area.right - area.left) * size_t(area.bottom - area.top));
    uint16_t* out = shown_before.data();
    for (int y = area.top; y < area.bottom; ++y) {
        const uint16_t* row = last_screen + size_t(y) * size_t(width);
        out = std::copy(row + area.left, row + area.right, out);
    }
}

void Optimizer::restore_shown_before(const Box& area)
{
    const uint16_t* in = shown_before.data();
    for (int y = area.top; y < area.bottom; ++y, in += area.right - area.left)
        std::copy(in, in + (area.right - area.left),
            last_screen + size_t(y) * size_t(width) + size_t(area.left));
}

void Optimizer::first_pass()
{
    Gt_DecodeAhead decoding(stream->images, stream->nimages, huge);
    ahead = &decoding;
    bool local_seen = false;
    bool next_valid = false;
    for (int i = 0; i < stream->nimages; ++i) {
        Gif_Image* image = stream->images[i];
        Gif_OptData* data = new_opt_data();
        image->user_data = data;
        image->free_user_data = nullptr;
        frames_with_data = i + 1;
        data->disposal = 1;
        local_seen = local_seen || image->local;
        const int previous_disposal = i > 0 ? stream->images[i - 1]->disposal : 0;
        const bool previous_removed = previous_disposal == 2 || previous_disposal == 3;

        if (image->disposal == 3 || (local_seen && i > 0 && previous_removed))
            memcpy(saved_screen, this_screen, sizeof(uint16_t) * screen_size);
        if (next_valid)
            std::swap(this_screen, next_screen);
        else
            paint(image, this_screen, !huge, take_ahead(i));
        next_valid = false;

        Box area;
        for (;;) {
            next_valid = false;
            if (!find_changed_area(i, &area)) {
                const int left = image->left < width ? image->left : 0;
                const int top = image->top < height ? image->top : 0;
                area = Box { left, top, left + 1, top + 1 };
            }
            data->disposal = 1;
            if ((image->disposal == 2 || image->disposal == 3) && background == 0
                && i + 1 < stream->nimages) {
                if (widen_for_erasure(i, &area))
                    data->disposal = 2;
                next_valid = true;
            }
            if (area.empty())
                area = Box { 0, 0, 1, 1 };
            if (!(area.top < height && area.left < width && area.bottom <= height
                    && area.right <= width))
                fatal_error("optimizer: assertion \"fix_difference_bounds\" failed: bounds->top < "
                            "screen_height && bounds->left < screen_width && bounds->top + "
                            "bounds->height <= screen_height && bounds->left + bounds->width <= "
                            "screen_width");
            count_needed_colors(i, data, area);
            if (data->required_color_count <= 256)
                break;
            Gif_OptData* previous = i > 0 ? opt(i - 1) : nullptr;
            if (previous && local_seen && previous_removed
                && previous->disposal != previous_disposal) {
                // The previous frame's own disposal may leave a screen that needs fewer colours
                // than the patch over the optimised one. It acts on the previous frame's new
                // rectangle only, not on its input rectangle, so the frame is drawn against what
                // the output then shows, as the second pass will: a patch drawn against the
                // input's screen would leave stale pixels wherever the two rectangles differ.
                previous->disposal = uint8_t(previous_disposal);
                const Box shown { previous->left, previous->top, previous->left + previous->width,
                    previous->top + previous->height };
                if (previous_disposal == 2)
                    fill(last_screen, shown, background);
                else
                    restore_shown_before(shown);
                continue;
            }
            fatal_error("%d colors required in a frame (256 is max)", data->required_color_count);
        }

        data->left = uint16_t(area.left);
        data->top = uint16_t(area.top);
        data->width = uint16_t(area.right - area.left);
        data->height = uint16_t(area.bottom - area.top);
        if (image->disposal == 3)
            keep_shown_before(area);
        if (data->disposal == 2)
            fill(last_screen, area, background);
        else
            copy(last_screen, this_screen, area);
        if (image->disposal == 3)
            std::swap(this_screen, saved_screen);
        else if (image->disposal == 2)
            fill(this_screen, clipped(image), background);
        progress_advance(1);
    }
    ahead = nullptr;
}

/* ---- the global colormap ---------------------------------------------------------------- */

// Ranks the combined colours: repeatedly the colour whose loss costs the least (the sum of the
// penalties of the frames still using the global colormap that need it) takes the worst free
// rank, and the frames needing it give up the global colormap. The 256 best ranks form the
// global colormap. The candidate of lowest penalty is kept in a heap whose stale entries are
// skipped, which gives the same choice as re-sorting after every change.
void Optimizer::build_global_colormap()
{
    const int ncombined = all_colormap->ncol;
    const int nframes = stream->nimages;
    std::vector<int64_t> penalty(size_t(ncombined), 0);
    std::vector<int> rank(size_t(ncombined), 0);
    std::vector<std::vector<int>> users(
        static_cast<size_t>(ncombined)); // frames needing each colour
    for (int i = 0; i < nframes; ++i) {
        Gif_OptData* data = opt(i);
        data->uses_global = 1;
        data->global_penalty = penalty_for(data->required_color_count);
        data->active_penalty = ncombined <= 257 ? 1 : data->global_penalty;
        for (int c = 1; c < ncombined; ++c)
            if (data->needed_colors[c] == 2)
                users[size_t(c)].push_back(i);
    }
    std::vector<bool> ranked(size_t(ncombined), false);
    typedef std::pair<int64_t, int> Entry; // penalty, colour
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
    auto compute_penalties = [&]() {
        heap = decltype(heap)();
        std::fill(penalty.begin(), penalty.end(), 0);
        for (int c = 1; c < ncombined; ++c) {
            for (int frame : users[size_t(c)])
                penalty[size_t(c)] += opt(frame)->active_penalty;
            if (!ranked[size_t(c)])
                heap.push(Entry(penalty[size_t(c)], c));
        }
    };
    compute_penalties();

    for (int n = ncombined - 1; n > 0; --n) {
        while (ranked[size_t(heap.top().second)]
            || heap.top().first != penalty[size_t(heap.top().second)])
            heap.pop();
        const int c = heap.top().second;
        heap.pop();
        ranked[size_t(c)] = true;
        rank[size_t(c)] = n - 1;
        for (int frame : users[size_t(c)]) {
            Gif_OptData* data = opt(frame);
            if (!data->uses_global)
                continue;
            for (int d = 1; d < ncombined; ++d)
                if (data->needed_colors[d] == 2) {
                    penalty[size_t(d)] -= data->active_penalty;
                    if (!ranked[size_t(d)])
                        heap.push(Entry(penalty[size_t(d)], d));
                }
            data->uses_global = 0;
            data->global_penalty = n > 256 ? -1 : 0;
        }
        if (n == 257) {
            for (int i = 0; i < nframes; ++i)
                opt(i)->active_penalty = opt(i)->uses_global;
            compute_penalties();
        }
    }

    if (background != 0 && rank[background] >= 256) {
        for (int c = 1; c < ncombined; ++c)
            if (rank[size_t(c)] == 255) {
                rank[size_t(c)] = rank[background];
                break;
            }
        rank[background] = 255;
    }

    const int nglobal = std::min(ncombined - 1, 256);
    Gif_Colormap* output_global_map = Gif_NewFullColormap(nglobal, 256);
    if (!output_global_map)
        out_of_memory(sizeof(Gif_Colormap), __FILE__, __LINE__);
    for (int c = 1; c < ncombined; ++c) {
        Gif_Color& color = all_colormap->colors[c];
        if (rank[size_t(c)] < 256) {
            output_global_map->colors[rank[size_t(c)]] = color;
            output_global_map->colors[rank[size_t(c)]].haspixel = 0;
            output_global_map->colors[rank[size_t(c)]].pixel = 0;
            color.pixel = uint32_t(rank[size_t(c)]);
        } else {
            color.pixel = 256;
        }
    }
    if (background != 0)
        stream->background = uint8_t(rank[background]);
    // The stream no longer holds its old global colormap; input_global_map still paints the
    // second pass with it and releases it with the run.
    own_input_global = true;
    output_global_map->refcount++;
    stream->global = output_global_map;
}

/* ---- second pass: the new pixels --------------------------------------------------------- */

// Fills map (one entry per combined colour) with the frame's output indexes: the global
// colormap's when every required colour has a slot there, else a new local colormap's. Sets the
// frame's transparent index when it needs one.
void Optimizer::frame_colormap_map(Gif_Image* image, const Gif_OptData* data, uint8_t* map)
{
    const int ncombined = all_colormap->ncol;
    const uint8_t* needed = data->needed_colors;
    Gif_Colormap* colormap = stream->global;
    bool fits = true;
    for (int c = 1; c < ncombined && fits; ++c)
        if (needed[c] == 2) {
            const uint32_t slot = all_colormap->colors[c].pixel;
            if (slot >= uint32_t(colormap->ncol))
                fits = false;
            else
                map[c] = uint8_t(slot);
        }

    std::vector<bool> used(256, false);
    if (fits) {
        for (int c = 1; c < ncombined; ++c)
            if (needed[c] == 2)
                used[map[c]] = true;
    } else {
        colormap = Gif_NewFullColormap(0, 256);
        if (!colormap)
            out_of_memory(sizeof(Gif_Colormap), __FILE__, __LINE__);
        for (int c = 1; c < ncombined; ++c)
            if (needed[c] == 2) {
                Gif_Color& slot = colormap->colors[colormap->ncol++];
                slot = all_colormap->colors[c];
                slot.haspixel = 0;
                slot.pixel = uint32_t(c);
            }
        // Sorted by colour, a local colormap written for the same colours comes out the same.
        std::sort(colormap->colors, colormap->colors + colormap->ncol,
            [](const Gif_Color& a, const Gif_Color& b) { return color_key(a) < color_key(b); });
        for (int j = 0; j < colormap->ncol; ++j) {
            map[colormap->colors[j].pixel] = uint8_t(j);
            colormap->colors[j].pixel = 0;
            used[size_t(j)] = true;
        }
        colormap->refcount++;
        image->local = colormap;
    }

    image->transparent = -1;
    if (!needed[0])
        return;
    int transparent = 0;
    while (transparent < colormap->ncol && used[size_t(transparent)])
        ++transparent;
    if (transparent >= 256)
        fatal_error("%d colors required in a frame (256 is max)", 257);
    if (transparent == colormap->ncol) {
        // Every slot holds one of the frame's colours: the transparent slot goes just past them
        // without being counted, so that the colour table need not grow for it.
        colormap->colors[transparent] = all_colormap->colors[0];
        colormap->colors[transparent].haspixel = 0;
        colormap->colors[transparent].pixel = 0;
    }
    image->transparent = int16_t(transparent);
    for (int c = 0; c < ncombined; ++c)
        if (c == 0 || needed[c] == 1)
            map[c] = uint8_t(transparent);
}

// Rewrites runs of pixels that may be transparent (unchanged on screen, or transparent anyway)
// as the transparent index where a run would break the real colours' repetition; the job then
// keeps whichever encoding is smallest. At the top level a third candidate also blanks the runs
// that end at a changed pixel. plain holds the frame's pixels and stays unchanged.
void Optimizer::add_transparent_runs(Gt_EncodeJob* job, const uint8_t* plain, const Box& box)
{
    const uint8_t transparent = uint8_t(job->image->transparent);
    const size_t count = size_t(box.right - box.left) * size_t(box.bottom - box.top);
    uint8_t* out = Gt_NEW(uint8_t, count > 0 ? count : 1);
    memcpy(out, plain, count);
    job->candidates[job->count++] = out;
    uint8_t* alternative = nullptr;
    if (level3) {
        alternative = Gt_NEW(uint8_t, count > 0 ? count : 1);
        job->candidates[job->count++] = alternative;
        memcpy(alternative, plain, count);
    }
    bool alternative_differs = false;
    int state = 0;
    size_t run_start = 0;
    size_t k = 0;
    for (int y = box.top; y < box.bottom; ++y) {
        const size_t offset = size_t(y) * size_t(width);
        const uint16_t* now = this_screen + offset;
        const uint16_t* before = last_screen + offset;
        for (int x = box.left; x < box.right; ++x, ++k) {
            const uint8_t real = out[k];
            if (now[x] == before[x] || real == transparent) {
                if (state == 0) {
                    state = 1;
                    run_start = k;
                } else if (state == 1 && real != out[k - 1]) {
                    memset(out + run_start, transparent, k - run_start);
                    if (alternative)
                        memset(alternative + run_start, transparent, k - run_start);
                    state = 2;
                }
                if (state == 2) {
                    out[k] = transparent;
                    if (alternative)
                        alternative[k] = transparent;
                }
            } else {
                if (alternative && state == 1 && out[run_start] != transparent) {
                    memset(alternative + run_start, transparent, k - run_start);
                    alternative_differs = true;
                }
                state = 0;
            }
        }
    }
    // A candidate equal to the one before it cannot be strictly smaller: it is not encoded.
    if (alternative && !alternative_differs) {
        free(alternative);
        job->candidates[--job->count] = nullptr;
    }
    if (memcmp(out, plain, count) == 0) {
        free(out);
        job->candidates[1] = job->candidates[2];
        job->candidates[2] = nullptr;
        job->count--;
    }
}

void Optimizer::second_pass()
{
    std::fill_n(last_screen, screen_size, background);
    std::fill_n(this_screen, screen_size, background);
    write_info = gif_write_info;
    if (level3)
        write_info.flags |= GIF_WRITE_TRY_BOTH;
    // The encodings are the costly part of the pass: they run behind it on helper threads.
    Gt_EncodeQueue queue(stream, write_info);
    Gt_DecodeAhead decoding(stream->images, stream->nimages, true);
    ahead = &decoding;
    std::vector<uint8_t> map(size_t(all_colormap->ncol), 0);

    for (int i = 0; i < stream->nimages; ++i) {
        Gif_Image* image = stream->images[i];
        Gif_OptData* data = opt(i);
        const bool decoded_ahead = take_ahead(i);
        const bool had_pixels = image->rows != nullptr && !decoded_ahead;
        const Box input_box = clipped(image);
        const int input_disposal = image->disposal;
        if (input_disposal == 3)
            copy(saved_screen, this_screen, input_box);
        paint(image, this_screen, true, decoded_ahead);
        Gif_ReleaseUncompressedImage(image);

        const Box box { data->left, data->top, data->left + data->width, data->top + data->height };
        image->left = data->left;
        image->top = data->top;
        image->width = data->width;
        image->height = data->height;
        image->disposal = data->disposal;
        if (i > 0)
            image->interlace = 0;
        Gif_DeleteColormap(image->local);
        image->local = nullptr;

        frame_colormap_map(image, data, map.data());
        const size_t count = size_t(data->width) * size_t(data->height);
        uint8_t* pixels = Gt_NEW(uint8_t, count > 0 ? count : 1);
        size_t k = 0;
        for (int y = box.top; y < box.bottom; ++y) {
            const uint16_t* now = this_screen + size_t(y) * size_t(width);
            for (int x = box.left; x < box.right; ++x)
                pixels[k++] = map[now[x]];
        }
        if (!level2 && had_pixels) {
            // Level 1 leaves a frame that came uncompressed uncompressed; the writer encodes it.
            Gif_ReleaseCompressedImage(image);
            if (!Gif_SetUncompressedImage(image, pixels, free, 0)) {
                free(pixels);
                out_of_memory(sizeof(uint8_t*) * (size_t(data->height) + 1), __FILE__, __LINE__);
            }
        } else {
            Gt_EncodeJob job { image, { pixels, nullptr, nullptr }, 1, false };
            if (level2 && i > 0 && image->transparent >= 0)
                add_transparent_runs(&job, pixels, box);
            queue.push(job);
        }

        delete_opt_data(data);
        image->user_data = nullptr;

        switch (image->disposal) {
        case 0:
        case 1:
            copy(last_screen, this_screen, box);
            break;
        case 2:
            fill(last_screen, box, background);
            break;
        case 3:
            break;
        default:
            fatal_error("optimized frame has strange disposal");
        }
        if (input_disposal == 3)
            copy(this_screen, saved_screen, input_box);
        else if (input_disposal == 2)
            fill(this_screen, input_box, background);
        progress_advance(1);
    }
    frames_with_data = 0; // every record is freed
    ahead = nullptr;
    if (!queue.finish())
        out_of_memory(sizeof(uint8_t*) * 65536, __FILE__, __LINE__);
}

/* ---- finishing -------------------------------------------------------------------------- */

// True when the frame's one pixel is its transparent index.
bool only_transparent_pixel(Gif_Image* image)
{
    const bool had_rows = image->rows != nullptr;
    if (!had_rows)
        Gif_FullUncompressImage(image, nullptr, nullptr);
    const bool result = image->rows && image->rows[0][0] == uint8_t(image->transparent);
    if (!had_rows)
        Gif_ReleaseUncompressedImage(image);
    return result;
}

void Optimizer::finish()
{
    if (background == 0)
        stream->background = uint8_t(stream->images[0]->transparent & 0xFF);

    if (!(level_word & 0x10000)) {
        for (int i = 1; i < stream->nimages;) {
            Gif_Image* image = stream->images[i];
            Gif_Image* previous = stream->images[i - 1];
            if (image->width == 1 && image->height == 1 && image->transparent >= 0 && !image->name
                && !image->comment && (image->disposal <= 1 || image->disposal == 3)
                && image->delay > 0 && previous->delay > 0 && previous->disposal <= 1
                && previous->delay + image->delay <= 65535 && only_transparent_pixel(image)) {
                // A sum past the 16-bit delay field keeps the frame apart: capped, the
                // animation would lose the rest of its time.
                previous->delay = uint16_t(previous->delay + image->delay);
                // Extensions written before later frames keep their places.
                for (Gif_Extension* e = stream->extensions; e; e = e->next)
                    if (e->position > i)
                        e->position--;
                Gif_RemoveImage(stream, i);
                continue;
            }
            ++i;
        }
    }

    for (int i = 0; i < stream->nimages; ++i) {
        Gif_Image* image = stream->images[i];
        if (image->disposal == 1 && image->delay == 0 && image->transparent < 0)
            image->disposal = 0;
    }
}

} // namespace

Gif_OptData* new_opt_data()
{
    Gif_OptData* data = Gt_NEW(Gif_OptData, 1);
    memset(data, 0, sizeof(Gif_OptData));
    data->disposal = 1;
    data->uses_global = 1;
    return data;
}

void delete_opt_data(Gif_OptData* data)
{
    if (!data)
        return;
    free(data->needed_colors);
    free(data);
}

void colormap_combine(Gif_Colormap* dst, Gif_Colormap* src)
{
    ColorIndex index;
    index_colormap(&index, dst);
    combine_indexed(dst, src, &index);
}

void optimize_fragments(Gif_Stream* stream, int optimizing, int huge_stream)
{
    if (!stream || stream->nimages == 0)
        return;
    Optimizer run;
    run.stream = stream;
    run.level_word = optimizing;
    // The level is a signed 16-bit number; any of its bits above the lowest asks for level 2.
    run.level2 = (optimizing & 0xFFFE) != 0;
    run.level3 = int16_t(optimizing & 0xFFFF) >= 3;
    run.huge = huge_stream != 0;
    run.set_up();
    run.first_pass();
    run.build_global_colormap();
    run.second_pass();
    run.finish();
}
