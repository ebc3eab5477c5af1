// Colour reduction: the linear colour model, the histogram of a whole stream, the three palette
// algorithms (flat and blend diversity, median cut), and the mapping of every frame onto the
// chosen palette, plain, with error diffusion or with ordered dithering.
//
// Colour distances are measured in linear light (kcolor), where the eye's sense of "how far"
// is closer to Euclidean than in sRGB. Counting and searching are per colormap entry, not per
// pixel, wherever the method allows: a frame of 800 x 600 pixels usually shows fewer than 256
// distinct colours.
#include "sorbex.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

/* ---- linear colour --------------------------------------------------------------------- */

// round(32767 x decode(v / 255)) and round(32767 x encode(i / 256)) for the standard's curves.
// Written out twelve to a line so that a value can be found by its index.
// clang-format off
const uint16_t srgb_to_linear[256] = {
    0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 99, 110,
    120, 132, 144, 157, 170, 184, 198, 213, 229, 246, 263, 281,
    299, 319, 338, 359, 380, 403, 425, 449, 473, 498, 524, 551,
    578, 606, 635, 665, 695, 727, 759, 792, 825, 860, 895, 931,
    968, 1006, 1045, 1085, 1125, 1167, 1209, 1252, 1296, 1341, 1386, 1433,
    1481, 1529, 1578, 1629, 1680, 1732, 1785, 1839, 1894, 1950, 2007, 2065,
    2123, 2183, 2244, 2305, 2368, 2432, 2496, 2562, 2629, 2696, 2765, 2834,
    2905, 2977, 3049, 3123, 3198, 3273, 3350, 3428, 3507, 3587, 3668, 3750,
    3833, 3917, 4002, 4088, 4176, 4264, 4354, 4444, 4536, 4629, 4723, 4818,
    4914, 5011, 5109, 5209, 5309, 5411, 5514, 5618, 5723, 5829, 5936, 6045,
    6154, 6265, 6377, 6490, 6604, 6720, 6836, 6954, 7073, 7193, 7315, 7437,
    7561, 7686, 7812, 7939, 8067, 8197, 8328, 8460, 8593, 8728, 8863, 9000,
    9139, 9278, 9419, 9560, 9704, 9848, 9994, 10140, 10288, 10438, 10588, 10740,
    10893, 11048, 11204, 11360, 11519, 11678, 11839, 12001, 12164, 12329, 12495, 12662,
    12831, 13000, 13172, 13344, 13518, 13693, 13869, 14047, 14226, 14406, 14588, 14771,
    14955, 15141, 15328, 15516, 15706, 15897, 16089, 16283, 16478, 16675, 16872, 17071,
    17272, 17474, 17677, 17882, 18088, 18295, 18504, 18714, 18926, 19138, 19353, 19569,
    19786, 20004, 20224, 20445, 20668, 20892, 21118, 21345, 21573, 21803, 22034, 22267,
    22501, 22736, 22973, 23211, 23451, 23692, 23935, 24179, 24425, 24672, 24920, 25170,
    25421, 25674, 25928, 26184, 26441, 26700, 26960, 27222, 27485, 27749, 28016, 28283,
    28552, 28823, 29095, 29368, 29643, 29920, 30197, 30477, 30758, 31040, 31324, 31610,
    31897, 32185, 32475, 32767,
};

const uint16_t linear_to_srgb[256] = {
    0, 1628, 2776, 3619, 4309, 4904, 5434, 5914, 6355, 6765, 7150, 7513,
    7856, 8184, 8497, 8798, 9086, 9365, 9634, 9895, 10147, 10393, 10631, 10864,
    11091, 11312, 11528, 11739, 11946, 12148, 12347, 12541, 12732, 12920, 13104, 13285,
    13463, 13639, 13811, 13981, 14149, 14314, 14476, 14637, 14795, 14951, 15105, 15257,
    15408, 15556, 15703, 15848, 15991, 16133, 16273, 16412, 16549, 16685, 16819, 16953,
    17084, 17215, 17344, 17472, 17599, 17725, 17849, 17973, 18095, 18217, 18337, 18457,
    18575, 18692, 18809, 18925, 19039, 19153, 19266, 19378, 19489, 19600, 19710, 19819,
    19927, 20034, 20141, 20247, 20352, 20457, 20560, 20664, 20766, 20868, 20969, 21070,
    21170, 21269, 21368, 21466, 21564, 21661, 21758, 21854, 21949, 22044, 22138, 22232,
    22326, 22418, 22511, 22603, 22694, 22785, 22875, 22965, 23055, 23144, 23232, 23321,
    23408, 23496, 23583, 23669, 23755, 23841, 23926, 24011, 24095, 24180, 24263, 24347,
    24430, 24512, 24595, 24676, 24758, 24839, 24920, 25001, 25081, 25161, 25240, 25319,
    25398, 25477, 25555, 25633, 25710, 25788, 25865, 25941, 26018, 26094, 26170, 26245,
    26321, 26396, 26470, 26545, 26619, 26693, 26766, 26840, 26913, 26986, 27058, 27130,
    27202, 27274, 27346, 27417, 27488, 27559, 27630, 27700, 27770, 27840, 27910, 27979,
    28048, 28117, 28186, 28255, 28323, 28391, 28459, 28527, 28594, 28661, 28728, 28795,
    28862, 28928, 28995, 29061, 29127, 29192, 29258, 29323, 29388, 29453, 29518, 29582,
    29646, 29711, 29775, 29838, 29902, 29965, 30029, 30092, 30155, 30217, 30280, 30342,
    30404, 30466, 30528, 30590, 30652, 30713, 30774, 30835, 30896, 30957, 31017, 31078,
    31138, 31198, 31258, 31318, 31378, 31437, 31497, 31556, 31615, 31674, 31733, 31791,
    31850, 31908, 31966, 32024, 32082, 32140, 32198, 32255, 32313, 32370, 32427, 32484,
    32541, 32598, 32654, 32711,
};
// clang-format on

Gif_Color kcolor_to_rgb8(kcolor k)
{
    uint8_t out[3];
    for (int c = 0; c < 3; ++c) {
        const int a = std::clamp(k.a[c], 0, 32767);
        // The table gives a first guess from the top bits; the walk upwards settles it against
        // the forward table, so every 8-bit value survives the round trip.
        int v = linear_to_srgb[a >> 7] >> 7;
        while (v < 255 && a >= srgb_to_linear[v + 1])
            ++v;
        out[c] = uint8_t(v);
    }
    Gif_Color color {};
    color.red = out[0];
    color.green = out[1];
    color.blue = out[2];
    return color;
}

void kc_set_gamma(int, double) { }

/* ---- histogram ------------------------------------------------------------------------- */

namespace {

// Open-addressing table of distinct colours with their pixel counts, doubled before its load
// passes 7/8.
struct color_hash {
    Gif_Color* slots;
    uint32_t size; // a power of two
    uint32_t used;
};

uint32_t hash_start(const Gif_Color& c, uint32_t size)
{
    return ((uint32_t(c.red & 0xF0) << 4) | (c.green & 0xF0) | (c.blue >> 4)) & (size - 1);
}

uint32_t hash_step(const Gif_Color& c, uint32_t size)
{
    const uint32_t bits
        = (uint32_t(c.red & 0x0F) << 8) | (uint32_t(c.green & 0x0F) << 4) | (c.blue & 0x0E);
    return (bits & (size - 1)) | 1;
}

uint32_t hash_find(const color_hash* hash, const Gif_Color& c)
{
    uint32_t h = hash_start(c, hash->size);
    const uint32_t step = hash_step(c, hash->size);
    while (hash->slots[h].haspixel && !Gif_ColorEq(hash->slots[h], c))
        h = (h + step) & (hash->size - 1);
    return h;
}

void hash_init(color_hash* hash)
{
    hash->size = 1024;
    hash->used = 0;
    hash->slots = Gt_NEW(Gif_Color, hash->size);
    memset(hash->slots, 0, sizeof(Gif_Color) * hash->size);
}

void hash_grow(color_hash* hash)
{
    color_hash bigger { Gt_NEW(Gif_Color, hash->size * 2), hash->size * 2, hash->used };
    memset(bigger.slots, 0, sizeof(Gif_Color) * bigger.size);
    for (uint32_t i = 0; i < hash->size; ++i)
        if (hash->slots[i].haspixel)
            bigger.slots[hash_find(&bigger, hash->slots[i])] = hash->slots[i];
    free(hash->slots);
    *hash = bigger;
}

// Adds count pixels of colour c; returns the slot that now holds the colour.
uint32_t hash_add(color_hash* hash, const Gif_Color& c, uint32_t count)
{
    uint32_t h = hash_find(hash, c);
    if (!hash->slots[h].haspixel) {
        if (hash->used > (hash->size * 7) >> 3) {
            hash_grow(hash);
            h = hash_find(hash, c);
        }
        hash->slots[h] = c;
        hash->slots[h].haspixel = 1;
        hash->slots[h].pixel = 0;
        ++hash->used;
    }
    hash->slots[h].pixel += count;
    return h;
}

// Counts of every pixel value over the whole image. Four interleaved tables keep successive
// equal pixels (the common case) from waiting on each other's increments.
void count_pixels(const Gif_Image* image, uint32_t* counts)
{
    uint32_t part[4][256];
    memset(part, 0, sizeof(part));
    for (int y = 0; y < image->height; ++y) {
        const uint8_t* row = image->rows[y];
        int x = 0;
        for (; x + 4 <= image->width; x += 4) {
            ++part[0][row[x]];
            ++part[1][row[x + 1]];
            ++part[2][row[x + 2]];
            ++part[3][row[x + 3]];
        }
        for (; x < image->width; ++x)
            ++part[0][row[x]];
    }
    for (int v = 0; v < 256; ++v)
        counts[v] = part[0][v] + part[1][v] + part[2][v] + part[3][v];
}

// Gives the image rows to count or map; returns true when they were decoded here (the caller
// releases them afterwards). An image with no data at all reads as all pixels 0.
bool ensure_rows(Gif_Image* image)
{
    if (image->rows)
        return false;
    Gif_FullUncompressImage(image, nullptr, nullptr);
    if (!image->rows) {
        if (!Gif_CreateUncompressedImage(image))
            out_of_memory(size_t(image->width) * image->height, __FILE__, __LINE__);
        for (int y = 0; y < image->height; ++y)
            memset(image->rows[y], 0, image->width);
    }
    return true;
}

Gif_Color colormap_color(const Gif_Colormap* colormap, int index)
{
    if (index >= 0 && index < colormap->ncol)
        return colormap->colors[index];
    Gif_Color black {};
    return black;
}

} // namespace

Gif_Color* histogram(Gif_Stream* stream, int* nhist)
{
    unmark_colors(stream->global);
    for (int i = 0; i < stream->nimages; ++i)
        unmark_colors(stream->images[i]->local);

    color_hash hash;
    hash_init(&hash);
    uint32_t ntransparent = 0;
    uint32_t nbackground = 0;
    Gif_Color transparent_color {};

    // Helpers decode the images ahead and count their pixels.
    struct pixel_counts {
        uint32_t counts[256];
        bool known;
    };
    std::vector<pixel_counts> counted(size_t(std::max(stream->nimages, 0)));
    Gt_DecodeAhead decoding(
        stream->images, stream->nimages, true, [&counted](int k, const Gif_Image* image) {
            pixel_counts& c = counted[size_t(k)];
            c.known = image->rows != nullptr;
            if (c.known)
                count_pixels(image, c.counts);
        });
    for (int i = 0; i < stream->nimages; ++i) {
        Gif_Image* image = stream->images[i];
        Gif_Colormap* colormap = image->local ? image->local : stream->global;
        if (!colormap)
            continue;
        const bool decoded_ahead = decoding.take(i);
        const bool decoded = ensure_rows(image) || decoded_ahead;
        uint32_t local_counts[256];
        const uint32_t* counts = local_counts;
        if (decoding.prepared(i) && counted[size_t(i)].known)
            counts = counted[size_t(i)].counts;
        else
            count_pixels(image, local_counts);
        for (int j = 0; j < colormap->ncol && j < 256; ++j) {
            if (!counts[j] || j == image->transparent)
                continue;
            Gif_Color* entry = &colormap->colors[j];
            // A remembered slot is only a hint: a growth of the table moves colours, so it is
            // used only while it still holds this very colour.
            if (entry->haspixel && entry->pixel < hash.size && hash.slots[entry->pixel].haspixel
                && Gif_ColorEq(hash.slots[entry->pixel], *entry))
                hash.slots[entry->pixel].pixel += counts[j];
            else {
                entry->pixel = hash_add(&hash, *entry, counts[j]);
                entry->haspixel = 1;
            }
        }
        if (image->transparent >= 0 && image->transparent < 256) {
            if (ntransparent == 0)
                transparent_color = colormap_color(colormap, image->transparent);
            ntransparent += counts[image->transparent];
        }
        if (image->disposal == 2)
            nbackground += uint32_t(image->width) * image->height;
        if (decoded)
            Gif_ReleaseUncompressedImage(image);
        progress_advance(1);
    }

    // Disposed areas show the background: its colour when the animation starts opaque,
    // otherwise they are transparent.
    if (stream->nimages > 0 && stream->images[0]->transparent < 0 && stream->global
        && stream->global->ncol > stream->background)
        hash_add(&hash, stream->global->colors[stream->background], nbackground);
    else
        ntransparent += nbackground;

    const int n = int(hash.used) + (ntransparent ? 1 : 0);
    Gif_Color* hist = Gt_NEW(Gif_Color, n > 0 ? n : 1);
    int k = 0;
    if (ntransparent) {
        hist[k] = transparent_color;
        hist[k].haspixel = 255;
        hist[k].pixel = ntransparent;
        ++k;
    }
    for (uint32_t i = 0; i < hash.size; ++i)
        if (hash.slots[i].haspixel)
            hist[k++] = hash.slots[i];
    free(hash.slots);
    *nhist = n;
    return hist;
}

/* ---- palette choice -------------------------------------------------------------------- */

namespace {

// The start the three algorithms share: checks the size, warns about a trivial palette, keeps
// a slot free for transparency when that costs little, and drops the transparent entry.
// Returns the number of colours to choose; *nhist becomes the number of opaque entries.
int adaptive_start(Gif_Color* hist, int* nhist, const Gt_OutputData* od, bool warn_when_equal)
{
    const int size = od->colormap_size;
    if (size < 2 || size > 256)
        fatal_error("adaptive palette size must be between 2 and 256");
    int n = *nhist;
    int nadapt = std::min(size, n);
    if (!od->fixed_colormap && (size > n || (warn_when_equal && size == n)))
        warning(1, "trivial adaptive palette (only %d colors in source)", n);
    for (int i = 1; i < n; ++i)
        assert(hist[i].haspixel != 255);
    const bool transparent = n > 0 && hist[0].haspixel == 255;
    if (nadapt >= 3 && size < n && transparent && n < 266)
        --nadapt;
    if (transparent) {
        hist[0] = hist[n - 1];
        --n;
    }
    *nhist = n;
    return std::min(nadapt, n);
}

Gif_Colormap* new_palette(int size)
{
    Gif_Colormap* palette = Gif_NewFullColormap(size, 256);
    if (!palette)
        out_of_memory(sizeof(Gif_Color) * 256, __FILE__, __LINE__);
    return palette;
}

Gif_Color palette_color(const Gif_Color& from)
{
    Gif_Color c = from;
    c.haspixel = 0;
    c.pixel = 0;
    return c;
}

// Replaces each chosen colour whose cluster is mostly other colours by the cluster's mean, with
// the chosen colour itself weighted three times.
void blend_palette(const Gif_Color* hist, int nhist, const std::vector<kcolor>& kc,
    const std::vector<int32_t>& closest, Gif_Colormap* palette)
{
    const int nadapt = palette->ncol;
    std::vector<double> sum(size_t(nadapt) * 3, 0.0);
    std::vector<uint32_t> total(size_t(nadapt), 0), others(size_t(nadapt), 0);
    for (int k = 0; k < nhist; ++k) {
        const int i = closest[size_t(k)];
        total[size_t(i)] += hist[k].pixel;
        if (int(palette->colors[i].pixel) != k)
            others[size_t(i)] += hist[k].pixel;
        for (int c = 0; c < 3; ++c)
            sum[size_t(i) * 3 + size_t(c)] += double(hist[k].pixel) * kc[size_t(k)].a[c];
    }
    for (int i = 0; i < nadapt; ++i) {
        const int own = int(palette->colors[i].pixel);
        const uint32_t f = total[size_t(i)];
        const uint32_t d = others[size_t(i)];
        const uint32_t c = hist[own].pixel;
        if (3 * d > 2 * f) {
            kcolor mean;
            for (int a = 0; a < 3; ++a) {
                const double s = sum[size_t(i) * 3 + size_t(a)] + 2.0 * c * kc[size_t(own)].a[a];
                mean.a[a] = int32_t(s / (double(f) + 2.0 * c));
            }
            palette->colors[i] = kcolor_to_rgb8(mean);
        } else
            palette->colors[i] = palette_color(hist[own]);
    }
}

} // namespace

Gif_Colormap* colormap_diversity(Gif_Color* hist, int nhist, Gt_OutputData* od, int blend)
{
    const int nadapt = adaptive_start(hist, &nhist, od, false);
    // Most popular first; equal counts keep their histogram order so runs are repeatable.
    std::stable_sort(hist, hist + nhist,
        [](const Gif_Color& a, const Gif_Color& b) { return a.pixel > b.pixel; });

    std::vector<kcolor> kc(size_t(std::max(nhist, 1)));
    std::vector<uint32_t> min_dist(size_t(std::max(nhist, 1)), 0xFFFFFFFFU);
    std::vector<uint32_t> min_dither_dist(size_t(std::max(nhist, 1)), 0xFFFFFFFFU);
    std::vector<int32_t> closest(size_t(std::max(nhist, 1)), 0);
    for (int k = 0; k < nhist; ++k)
        kc[size_t(k)] = kcolor_from_color(hist[k]);

    Gif_Colormap* palette = new_palette(nadapt);
    int first_free = 0;
    for (int i = 0; i < nadapt; ++i) {
        while (min_dist[size_t(first_free)] == 0)
            ++first_free;
        int d = first_free;
        // The first colour and, past the first ten, every even one is the most popular left;
        // the others are the farthest from what was chosen, so small details keep a colour.
        if (i != 0 && (i < 10 || (i & 1))) {
            if (od->dither_type == 0) {
                for (int k = first_free + 1; k < nhist; ++k)
                    if (min_dist[size_t(k)] > min_dist[size_t(d)])
                        d = k;
            } else {
                const double w = i < 4 ? 0.25 : 0.125;
                double best = double(min_dist[size_t(d)]) + w * min_dither_dist[size_t(d)];
                for (int k = first_free + 1; k < nhist; ++k) {
                    if (!min_dist[size_t(k)])
                        continue;
                    const double score
                        = double(min_dist[size_t(k)]) + w * min_dither_dist[size_t(k)];
                    if (score > best) {
                        best = score;
                        d = k;
                    }
                }
            }
        }
        min_dist[size_t(d)] = 0;
        min_dither_dist[size_t(d)] = 0;
        closest[size_t(d)] = i;
        palette->colors[i] = palette_color(hist[d]);
        palette->colors[i].pixel = uint32_t(d);

        for (int k = first_free; k < nhist; ++k) {
            if (!min_dist[size_t(k)])
                continue;
            const uint32_t dist = kc_distance(kc[size_t(k)], kc[size_t(d)]);
            if (dist < min_dist[size_t(k)]) {
                min_dist[size_t(k)] = dist;
                closest[size_t(k)] = i;
            }
        }
        // With dithering, a colour halfway between two chosen ones can be shown by mixing
        // them, so colours near such midpoints need a palette entry less.
        if (od->dither_type != 0 && i >= 1 && i <= 63) {
            const kcolor& ki = kc[size_t(palette->colors[i].pixel)];
            for (int j = 0; j < i; ++j) {
                const kcolor& kj = kc[size_t(palette->colors[j].pixel)];
                kcolor m;
                for (int c = 0; c < 3; ++c)
                    m.a[c] = (ki.a[c] + kj.a[c]) >> 1;
                const int t = std::abs(kc_luminance(ki) - kc_luminance(kj));
                const double f = t > 8192 ? t * 4.0 / 32767 : 1.0;
                for (int k = first_free; k < nhist; ++k) {
                    if (!min_dist[size_t(k)])
                        continue;
                    const double e = double(kc_distance(kc[size_t(k)], m)) * f;
                    if (double(min_dither_dist[size_t(k)]) > e)
                        min_dither_dist[size_t(k)] = uint32_t(e);
                }
            }
        }
    }
    palette->ncol = nadapt;
    if (blend && nadapt >= 4)
        blend_palette(hist, nhist, kc, closest, palette);
    for (int i = 0; i < nadapt; ++i)
        palette->colors[i].haspixel = 0;
    return palette;
}

Gif_Colormap* colormap_flat_diversity(Gif_Color* hist, int nhist, Gt_OutputData* od)
{
    return colormap_diversity(hist, nhist, od, 0);
}

Gif_Colormap* colormap_blend_diversity(Gif_Color* hist, int nhist, Gt_OutputData* od)
{
    return colormap_diversity(hist, nhist, od, 1);
}

namespace {

struct median_cut_box {
    int32_t first;
    int32_t count;
    uint32_t pixels;
};

// Splits box at the weighted median of its widest component (ranges weighted by how much each
// component contributes to brightness) and returns the upper part.
median_cut_box split_box(Gif_Color* hist, median_cut_box* box)
{
    Gif_Color* e = hist + box->first;
    int lo[3] = { 255, 255, 255 }, hi[3] = { 0, 0, 0 };
    for (int k = 0; k < box->count; ++k) {
        const int v[3] = { e[k].red, e[k].green, e[k].blue };
        for (int c = 0; c < 3; ++c) {
            lo[c] = std::min(lo[c], v[c]);
            hi[c] = std::max(hi[c], v[c]);
        }
    }
    const double r = 0.299 * (hi[0] - lo[0]), g = 0.587 * (hi[1] - lo[1]),
                 b = 0.114 * (hi[2] - lo[2]);
    uint8_t Gif_Color::*key = r >= g && r >= b ? &Gif_Color::red
        : g >= b                               ? &Gif_Color::green
                                               : &Gif_Color::blue;
    std::stable_sort(e, e + box->count,
        [key](const Gif_Color& x, const Gif_Color& y) { return x.*key < y.*key; });

    const uint32_t half = box->pixels >> 1;
    int k = 1;
    uint32_t s = e[0].pixel;
    if (box->count >= 3 && s < half)
        while (s < half && k < box->count - 1)
            s += e[k++].pixel;
    const uint32_t x = e[k - 1].pixel;
    const uint32_t a = box->pixels - 2 * (s - x);
    const uint32_t bb = 2 * s - box->pixels;
    if (a < bb && k >= 2) {
        --k;
        s -= x;
    }
    median_cut_box upper { box->first + k, box->count - k, box->pixels - s };
    box->count = k;
    box->pixels = s;
    return upper;
}

} // namespace

Gif_Colormap* colormap_median_cut(Gif_Color* hist, int nhist, Gt_OutputData* od)
{
    int nadapt = adaptive_start(hist, &nhist, od, true);
    uint32_t total = 0;
    for (int k = 0; k < nhist; ++k)
        total += hist[k].pixel;
    std::stable_sort(hist, hist + nhist,
        [](const Gif_Color& a, const Gif_Color& b) { return a.pixel < b.pixel; });

    std::vector<median_cut_box> boxes(size_t(std::max(nadapt, 1)));
    boxes[0] = { 0, nhist, total };
    for (int i = 1; i < nadapt; ++i) {
        int chosen = -1;
        uint32_t most = 0;
        for (int j = 0; j < i; ++j)
            if (boxes[size_t(j)].count >= 2 && boxes[size_t(j)].pixels > most) {
                most = boxes[size_t(j)].pixels;
                chosen = j;
            }
        if (chosen < 0) {
            nadapt = i;
            break;
        }
        boxes[size_t(i)] = split_box(hist, &boxes[size_t(chosen)]);
    }

    Gif_Colormap* palette = new_palette(nadapt);
    for (int i = 0; i < nadapt; ++i) {
        const median_cut_box& box = boxes[size_t(i)];
        double sum[3] = { 0, 0, 0 };
        double weight = 0;
        for (int k = box.first; k < box.first + box.count; ++k) {
            // A box of colours counted 0 times (a background never shown) still gets their
            // plain mean rather than a division by zero.
            const double w = box.pixels ? double(hist[k].pixel) : 1.0;
            const kcolor kc = kcolor_from_color(hist[k]);
            for (int c = 0; c < 3; ++c)
                sum[c] += w * kc.a[c];
            weight += w;
        }
        kcolor mean;
        for (int c = 0; c < 3; ++c)
            mean.a[c] = weight > 0 ? int32_t(sum[c] / weight) : 0;
        palette->colors[i] = kcolor_to_rgb8(mean);
    }
    palette->ncol = nadapt;
    return palette;
}

/* ---- colour mapping -------------------------------------------------------------------- */

namespace {

// Nearest palette index of every pixel value of the image's colormap, stored in the colormap
// entries (haspixel 1, pixel) and in map. Values with no colormap entry read as black, as
// viewers show them. An empty palette maps everything to 0.
void map_source_colors(Gif_Colormap* cm, const kd3_tree* kd3, uint8_t* map)
{
    int black = -2;
    for (int j = 0; j < 256; ++j) {
        int p;
        if (j < cm->ncol) {
            const Gif_Color& c = cm->colors[j];
            p = kd3_closest8(kd3, c.red, c.green, c.blue);
            cm->colors[j].haspixel = 1;
            cm->colors[j].pixel = uint32_t(p < 0 ? 0 : p);
        } else {
            if (black == -2)
                black = kd3_closest8(kd3, 0, 0, 0);
            p = black;
        }
        map[j] = uint8_t(p < 0 ? 0 : p);
    }
}

kcolor source_kcolor(const Gif_Colormap* image_cm, int v, const kd3_tree* kd3)
{
    kcolor k = v < image_cm->ncol ? kcolor_from_color(image_cm->colors[v]) : kcolor { { 0, 0, 0 } };
    if (kd3->transform)
        kd3->transform(&k);
    return k;
}

void clamp_kcolor(kcolor* k)
{
    for (int c = 0; c < 3; ++c)
        k->a[c] = std::clamp(k->a[c], 0, 32767);
}

} // namespace

void colormap_image_posterize(
    Gif_Image* image, uint8_t* out, Gif_Colormap* image_cm, kd3_tree* kd3, uint32_t* histogram)
{
    uint8_t map[256];
    map_source_colors(image_cm, kd3, map);
    const int transparent = image->transparent;
    for (int y = 0; y < image->height; ++y) {
        const uint8_t* row = image->rows[y];
        for (int x = 0; x < image->width; ++x, ++out) {
            const int v = row[x];
            if (v == transparent)
                continue;
            *out = map[v];
            ++histogram[map[v]];
        }
    }
}

namespace {

// Noise for the first row of every diffused image, so that flat areas do not all start their
// error pattern in the same phase. Filled once per process from the unseeded C generator.
const int32_t* diffusion_noise()
{
    static int32_t table[512];
    static bool filled = false;
    if (!filled) {
        for (int32_t& v : table)
            v = rand() % 2046 - 1023;
        filled = true;
    }
    return table;
}

// Floor division by 16 of an int32 (the shift is arithmetic for negative values).
inline int32_t floor16(int32_t v) { return v >> 4; }

} // namespace

void colormap_image_floyd_steinberg(
    Gif_Image* image, uint8_t* out, Gif_Colormap* image_cm, kd3_tree* kd3, uint32_t* histogram)
{
    uint8_t map[256];
    map_source_colors(image_cm, kd3, map);
    const int width = image->width;
    const int transparent = image->transparent;
    kcolor source[256];
    for (int v = 0; v < 256; ++v)
        source[v] = source_kcolor(image_cm, v, kd3);

    // Errors are kept at 8 times the linear scale; pixel x uses cell x + 1, so the cells beside
    // the row's ends absorb what would fall outside.
    std::vector<kcolor> err_a(size_t(width) + 2), err_b(size_t(width) + 2);
    kcolor* err = err_a.data();
    kcolor* next = err_b.data();
    const int32_t* noise = diffusion_noise();
    for (int k = 0; k < width + 2; ++k)
        for (int c = 0; c < 3; ++c)
            err[k].a[c] = noise[(3 * (image->left + k) + c) & 511];
    kd3_build_xradius(kd3);
    const bool empty = kd3->nitems == 0;

    for (int y = 0; y < image->height; ++y) {
        const uint8_t* row = image->rows[y];
        uint8_t* out_row = out + size_t(y) * size_t(width);
        memset(next, 0, sizeof(kcolor) * (size_t(width) + 2));
        const int dir = (y & 1) ? -1 : 1;
        int x = dir > 0 ? 0 : width - 1;
        for (int i = 0; i < width; ++i, x += dir) {
            const int v = row[x];
            if (v == transparent)
                continue;
            if (empty) {
                out_row[x] = 0;
                ++histogram[0];
                continue;
            }
            kcolor target = source[v];
            for (int c = 0; c < 3; ++c)
                target.a[c] += err[x + 1].a[c] >> 3;
            clamp_kcolor(&target);
            int result = map[v];
            if (kd3->items[result].link != result
                || kc_distance(target, kd3->items[result].k) >= kd3->xradius[result])
                result = kd3_closest_near(kd3, &target, result);
            out_row[x] = uint8_t(result);
            ++histogram[result];
            for (int c = 0; c < 3; ++c) {
                const int32_t e = 8 * (target.a[c] - kd3->items[result].k.a[c]);
                if (!e)
                    continue;
                err[x + 1 + dir].a[c] += floor16(7 * e);
                next[x + 1 - dir].a[c] += floor16(3 * e);
                next[x + 1].a[c] += floor16(5 * e);
                next[x + 1 + dir].a[c] += floor16(e);
            }
        }
        std::swap(err, next);
    }
}

/* ---- ordered dithering ----------------------------------------------------------------- */

namespace {

// Matrices: width, height, plan entries P, most colours per plan C, then the values row by row.
// clang-format off
const uint8_t dither_matrix_o3x3[4 + 9] = {
    3, 3, 9, 9,
    2, 6, 3,
    5, 0, 8,
    1, 7, 4,
};
const uint8_t dither_matrix_o4x4[4 + 16] = {
    4, 4, 16, 16,
    0, 8, 3, 10,
    12, 4, 14, 6,
    2, 11, 1, 9,
    15, 7, 13, 5,
};
const uint8_t dither_matrix_o8x8[4 + 64] = {
    8, 8, 64, 64,
    0, 48, 12, 60, 3, 51, 15, 63,
    32, 16, 44, 28, 35, 19, 47, 31,
    8, 56, 4, 52, 11, 59, 7, 55,
    40, 24, 36, 20, 43, 27, 39, 23,
    2, 50, 14, 62, 1, 49, 13, 61,
    34, 18, 46, 30, 33, 17, 45, 29,
    10, 58, 6, 54, 9, 57, 5, 53,
    42, 26, 38, 22, 41, 25, 37, 21,
};
const uint8_t dither_matrix_diag45[4 + 64] = {
    8, 8, 64, 2,
    16, 32, 48, 56, 40, 24, 8, 0,
    36, 52, 60, 44, 28, 12, 4, 20,
    49, 57, 41, 25, 9, 1, 17, 33,
    61, 45, 29, 13, 5, 21, 37, 53,
    42, 26, 10, 2, 18, 34, 50, 58,
    30, 14, 6, 22, 38, 54, 62, 46,
    11, 3, 19, 35, 51, 59, 43, 27,
    7, 23, 39, 55, 63, 47, 31, 15,
};

// The first two rows of the 64 x 64 random-order matrix, 16 values a line; the rest is filled
// below.
const uint8_t ro64_first_rows[128] = {
    6, 15, 2, 15, 2, 14, 1, 13, 2, 14, 5, 13, 0, 14, 0, 9,
    6, 10, 7, 13, 6, 13, 3, 10, 5, 15, 4, 11, 0, 11, 6, 10,
    7, 12, 7, 13, 0, 9, 6, 15, 6, 10, 0, 15, 1, 15, 0, 8,
    0, 15, 6, 15, 7, 15, 7, 9, 1, 15, 3, 8, 1, 8, 0, 14,
    9, 3, 10, 5, 10, 6, 10, 5, 9, 6, 9, 2, 9, 4, 13, 4,
    13, 3, 8, 3, 10, 1, 13, 6, 11, 1, 12, 3, 14, 5, 15, 3,
    8, 3, 8, 3, 12, 4, 11, 3, 13, 3, 8, 4, 9, 6, 12, 4,
    11, 6, 11, 3, 10, 0, 12, 1, 11, 7, 12, 4, 12, 4, 11, 5,
};
// clang-format on

// A fixed pseudo-random arrangement of 0..15, each value 256 times: 0..7 on the cells where
// x + y is even and 8..15 where it is odd, so neighbouring cells always differ by half the range
// and the pattern has no visible period. The rows after the first two are a fixed shuffle
// (a seeded xorshift, never the C generator) of the values still owed to each parity.
const uint8_t* dither_matrix_ro64x64()
{
    static uint8_t matrix[4 + 4096];
    static bool built = false;
    if (built)
        return matrix;
    matrix[0] = 64;
    matrix[1] = 64;
    matrix[2] = 16;
    matrix[3] = 16;
    uint8_t* cells = matrix + 4;
    memcpy(cells, ro64_first_rows, sizeof(ro64_first_rows));
    int owed[16];
    std::fill(owed, owed + 16, 256);
    for (int i = 0; i < 128; ++i)
        --owed[cells[i]];
    std::vector<uint8_t> pool[2];
    for (int v = 0; v < 16; ++v)
        pool[v >= 8].insert(pool[v >= 8].end(), size_t(owed[v]), uint8_t(v));
    uint32_t state = 0x9E3779B9U;
    for (std::vector<uint8_t>& p : pool)
        for (size_t i = p.size(); i > 1; --i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            std::swap(p[i - 1], p[state % i]);
        }
    size_t taken[2] = { 0, 0 };
    for (int y = 2; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const int parity = (x + y) & 1;
            cells[y * 64 + x] = pool[parity][taken[parity]++];
        }
    built = true;
    return matrix;
}

struct plan_state {
    const kd3_tree* kd3;
    int nplan; // P
    int ncolors; // C
    std::vector<int> luminance; // of every tree item
};

struct mix_colour {
    int index;
    uint32_t weight; // out of 32768
};

// Rebuilds the plan from a mix: each colour fills its share of the entries, in mix order.
void plan_from_cplan(uint8_t* plan, int nplan, const mix_colour* mix, int nmix)
{
    uint32_t s = 0;
    int planpos = 0;
    for (int m = 0; m < nmix; ++m) {
        s += uint16_t(mix[m].weight);
        const int end = int(s * uint32_t(nplan) / 32768);
        for (; planpos < end; ++planpos)
            plan[planpos] = uint8_t(mix[m].index);
    }
    assert(planpos == nplan);
}

double dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The best mix of at most three of the plan's distinct colours for target t: a single colour,
// a point on the segment between two, or a point inside the triangle of three.
int best_mix(
    const plan_state* ps, const kcolor& t, const int* distinct, int ndistinct, mix_colour* best_out)
{
    const int limit = std::min(ps->ncolors, 16);
    uint32_t best = 0xFFFFFFFFU;
    int nbest = 0;
    auto item = [ps](int i) -> const kcolor& { return ps->kd3->items[i].k; };
    for (int a = 0; a < ndistinct; ++a) {
        const kcolor& p = item(distinct[a]);
        const uint32_t d1 = kc_distance(p, t);
        if (d1 < best) {
            best = d1;
            best_out[0] = { distinct[a], 32768 };
            nbest = 1;
        }
        if (limit < 2)
            continue;
        for (int b = a + 1; b < ndistinct; ++b) {
            const kcolor& q = item(distinct[b]);
            double u[3], d[3];
            for (int c = 0; c < 3; ++c) {
                u[c] = double(q.a[c] - p.a[c]);
                d[c] = double(t.a[c] - p.a[c]);
            }
            const uint32_t qq = kc_distance(q, p);
            if (qq != 0) {
                const double bb = dot(d, u) / double(qq);
                if (bb >= 0 && bb <= 1) {
                    kcolor point;
                    for (int c = 0; c < 3; ++c)
                        point.a[c] = p.a[c] + int32_t(bb * u[c]);
                    const uint32_t d2 = kc_distance(point, t);
                    if (d2 < best) {
                        best = d2;
                        const uint32_t wq = uint32_t(32768 * bb);
                        best_out[0] = { distinct[a], 32768 - wq };
                        best_out[1] = { distinct[b], wq };
                        nbest = 2;
                    }
                }
            }
            if (limit < 3)
                continue;
            for (int r = b + 1; r < ndistinct; ++r) {
                const kcolor& rr = item(distinct[r]);
                double v[3];
                for (int c = 0; c < 3; ++c)
                    v[c] = double(rr.a[c] - p.a[c]);
                const double uu = dot(u, u), uv = dot(u, v), vv = dot(v, v);
                const double det = uu * vv - uv * uv;
                if (det == 0)
                    continue;
                const double du = dot(d, u), dv = dot(d, v);
                const double R = (du * vv - dv * uv) / det;
                const double W = (dv * uu - du * uv) / det;
                if (R < 0 || R > 1 || W < 0 || W > 1 || R + W > 1)
                    continue;
                double off[3];
                for (int c = 0; c < 3; ++c)
                    off[c] = d[c] - R * u[c] - W * v[c];
                const uint32_t d3 = uint32_t(std::lround(dot(off, off)));
                if (d3 < best) {
                    best = d3;
                    const uint32_t wq = uint32_t(32768 * R), wr = uint32_t(32768 * W);
                    best_out[0] = { distinct[a], 32768 - wq - wr };
                    best_out[1] = { distinct[b], wq };
                    best_out[2] = { distinct[r], wr };
                    nbest = 3;
                }
            }
        }
    }
    return nbest;
}

// The plan of one source colour: P palette indexes whose mix approximates it, in ascending
// luminance, so that the matrix's low values pick dark entries.
void dither_plan_for_color(const plan_state* ps, kcolor t, uint8_t* plan)
{
    const kd3_tree* kd3 = ps->kd3;
    const int nplan = ps->nplan;
    if (kd3->nitems == 0) {
        memset(plan, 0, size_t(nplan));
        return;
    }
    int32_t err[3] = { 0, 0, 0 };
    for (int k = 0; k < nplan; ++k) {
        kcolor c;
        for (int a = 0; a < 3; ++a)
            c.a[a] = t.a[a] + err[a];
        clamp_kcolor(&c);
        int p = kd3_closest_transformed(kd3, &c);
        if (p < 0)
            p = 0;
        plan[k] = uint8_t(p);
        for (int a = 0; a < 3; ++a)
            err[a] += t.a[a] - kd3->items[p].k.a[a];
    }
    std::sort(plan, plan + nplan, [ps](uint8_t x, uint8_t y) {
        const int lx = ps->luminance[x], ly = ps->luminance[y];
        return lx < ly || (lx == ly && x < y);
    });
    if (ps->ncolors >= nplan)
        return;
    int distinct[256];
    int ndistinct = 0;
    for (int k = 0; k < nplan; ++k)
        if (ndistinct == 0 || distinct[ndistinct - 1] != plan[k])
            distinct[ndistinct++] = plan[k];
    if (ndistinct <= ps->ncolors)
        return;
    mix_colour mix[3];
    const int nmix = best_mix(ps, t, distinct, ndistinct, mix);
    plan_from_cplan(plan, nplan, mix, nmix);
}

void colormap_image_ordered(Gif_Image* image, uint8_t* out, Gif_Colormap* image_cm, kd3_tree* kd3,
    uint32_t* histogram, const uint8_t* matrix)
{
    const int mw = matrix[0], mh = matrix[1];
    plan_state ps { kd3, matrix[2], matrix[3], std::vector<int>(size_t(kd3->nitems) + 1) };
    for (int i = 0; i < kd3->nitems; ++i)
        ps.luminance[size_t(i)] = kc_luminance(kd3->items[i].k);
    std::vector<uint8_t> plans(size_t(256) * size_t(ps.nplan));
    bool computed[256] = {};
    unmark_colors(image_cm);
    const uint8_t* values = matrix + 4;
    const int transparent = image->transparent;
    for (int y = 0; y < image->height; ++y) {
        const uint8_t* row = image->rows[y];
        const uint8_t* mrow = values + ((image->top + y) % mh) * mw;
        for (int x = 0; x < image->width; ++x, ++out) {
            const int v = row[x];
            if (v == transparent)
                continue;
            uint8_t* plan = plans.data() + size_t(v) * size_t(ps.nplan);
            if (!computed[v]) {
                dither_plan_for_color(&ps, source_kcolor(image_cm, v, kd3), plan);
                computed[v] = true;
                if (v < image_cm->ncol)
                    image_cm->colors[v].haspixel = 1;
            }
            const uint8_t p = plan[mrow[(image->left + x) % mw]];
            *out = p;
            ++histogram[p];
        }
    }
}

} // namespace

/* ---- the whole stream ------------------------------------------------------------------ */

namespace {

void map_image(Gif_Image* image, uint8_t* out, Gif_Colormap* image_cm, kd3_tree* kd3,
    uint32_t* histogram, const Gt_OutputData* od)
{
    memset(histogram, 0, sizeof(uint32_t) * 256);
    if ((od->dither_type == 3 || od->dither_type == 4) && od->dither_plan)
        colormap_image_ordered(image, out, image_cm, kd3, histogram, od->dither_plan);
    else if (od->dither_type == 1 || od->dither_type == 2)
        colormap_image_floyd_steinberg(image, out, image_cm, kd3, histogram);
    else
        colormap_image_posterize(image, out, image_cm, kd3, histogram);
}

// Chooses the palette index of the image's transparent pixels: an unused entry of the same
// colour, else any unused entry, else a new entry; with all 256 entries in use, the frame's
// least used colour is withheld and the frame mapped again without it.
void try_assign_transparency(Gif_Image* image, uint8_t* out, Gif_Colormap* image_cm,
    Gif_Colormap* new_cm, int* new_ncol, kd3_tree* kd3, uint32_t* histogram,
    const Gt_OutputData* od)
{
    const int t = image->transparent;
    const Gif_Color tcolor = colormap_color(image_cm, t);
    int index = -1;
    for (int j = 0; j < *new_ncol && index < 0; ++j)
        if (histogram[j] == 0 && Gif_ColorEq(new_cm->colors[j], tcolor))
            index = j;
    for (int j = 0; j < *new_ncol && index < 0; ++j)
        if (histogram[j] == 0)
            index = j;
    if (index < 0 && *new_ncol < 256) {
        assert(*new_ncol < new_cm->capacity);
        index = (*new_ncol)++;
        new_cm->colors[index] = tcolor;
        new_cm->colors[index].haspixel = 0;
        new_cm->colors[index].pixel = 0;
    }
    if (index < 0) {
        assert(*new_ncol == 256);
        index = 0;
        for (int j = 1; j < 256; ++j)
            if (histogram[j] < histogram[index])
                index = j;
        kd3_disable(kd3, index);
        map_image(image, out, image_cm, kd3, histogram, od);
    }
    for (int y = 0; y < image->height; ++y) {
        const uint8_t* row = image->rows[y];
        uint8_t* out_row = out + size_t(y) * image->width;
        for (int x = 0; x < image->width; ++x)
            if (row[x] == t)
                out_row[x] = uint8_t(index);
    }
    image->transparent = int16_t(index);
}

// Replaces the image's pixels by data (owned by the image afterwards).
void install_pixels(Gif_Image* image, uint8_t* data)
{
    Gif_ReleaseUncompressedImage(image);
    Gif_ReleaseCompressedImage(image);
    if (!Gif_SetUncompressedImage(image, data, free, 0))
        out_of_memory(sizeof(uint8_t*) * (size_t(image->height) + 1), __FILE__, __LINE__);
}

// Encodes the image's rows behind the loop and releases them once encoded.
void compress_and_release(Gt_EncodeQueue* encoding, Gif_Image* image)
{
    encoding->push(Gt_EncodeJob { image, { nullptr, nullptr, nullptr }, 0, false });
}

// Sorts the global colormap by use, most used first, cuts the unused tail and renumbers every
// image; nothing happens when the order is already right. Every image must have its colours in
// the global colormap.
void sort_by_use(Gif_Stream* stream, const Gif_Colormap* new_cm)
{
    Gif_Colormap* global = stream->global;
    const int ncol = global->ncol;
    bool sorted = true;
    for (int i = 0; i + 1 < ncol && sorted; ++i)
        if (new_cm->colors[i].pixel == 0 || new_cm->colors[i].pixel < new_cm->colors[i + 1].pixel)
            sorted = false;
    if (sorted)
        return;
    // A frame of fewer than 8 pixels adds nothing for its transparent slot, which may then
    // count 0 uses while its transparent pixels hold it. Such a slot sorts first among the
    // unused colours and is kept, so that no pixel and no transparent index points past the
    // end of the colormap.
    bool held[256] = {};
    for (int i = 0; i < stream->nimages; ++i)
        if (stream->images[i]->transparent >= 0 && stream->images[i]->transparent < 256)
            held[stream->images[i]->transparent] = true;
    int order[256];
    for (int i = 0; i < ncol; ++i)
        order[i] = i;
    std::stable_sort(order, order + ncol, [new_cm, &held](int a, int b) {
        const uint32_t ua = new_cm->colors[a].pixel, ub = new_cm->colors[b].pixel;
        return ua > ub || (ua == ub && held[a] && !held[b]);
    });
    uint8_t map[256];
    for (int j = 0; j < 256; ++j)
        map[j] = uint8_t(j);
    int used = ncol;
    for (int i = 0; i < ncol; ++i) {
        global->colors[i] = new_cm->colors[order[i]];
        global->colors[i].haspixel = 0;
        map[order[i]] = uint8_t(i);
        if (new_cm->colors[order[i]].pixel == 0 && !held[order[i]] && used == ncol)
            used = i;
    }
    global->ncol = used;
    stream->background = map[stream->background];
    Gt_EncodeQueue encoding(stream, gif_write_info);
    Gt_DecodeAhead decoding(stream->images, stream->nimages, true);
    for (int i = 0; i < stream->nimages; ++i) {
        Gif_Image* image = stream->images[i];
        const bool decoded_ahead = decoding.take(i);
        const bool decoded = ensure_rows(image) || decoded_ahead;
        for (int y = 0; y < image->height; ++y) {
            uint8_t* row = image->rows[y];
            for (int x = 0; x < image->width; ++x)
                row[x] = map[row[x]];
        }
        if (image->transparent >= 0 && image->transparent < 256)
            image->transparent = map[image->transparent];
        if (decoded)
            compress_and_release(&encoding, image);
        else
            Gif_ReleaseCompressedImage(image);
        progress_advance(1);
    }
    encoding.finish();
}

} // namespace

void colormap_stream(Gif_Stream* stream, Gif_Colormap* new_cm, Gt_OutputData* od)
{
    if (new_cm->capacity < 256) {
        new_cm->colors = Gt_RENEW(new_cm->colors, Gif_Color, 256);
        new_cm->capacity = 256;
    }
    for (int i = 0; i < 256; ++i)
        new_cm->colors[i].pixel = 0;
    int new_ncol = new_cm->ncol;

    bool all_grey = true;
    for (int i = 0; i < new_ncol && all_grey; ++i) {
        const Gif_Color& c = new_cm->colors[i];
        all_grey = c.red == c.green && c.green == c.blue;
    }
    kd3_tree kd3;
    void (*transform)(kcolor*) = all_grey ? kc_luminance_transform : nullptr;
    if (od->match_srgb)
        transform = kc_srgb_transform;
    kd3_init(&kd3, transform);
    for (int i = 0; i < new_ncol; ++i)
        kd3_add8g(&kd3, new_cm->colors[i].red, new_cm->colors[i].green, new_cm->colors[i].blue);
    kd3_build(&kd3);

    const int first_transparent = stream->nimages > 0 ? stream->images[0]->transparent : -1;
    bool all_have_colormap = true;
    uint32_t histogram[256];
    Gt_EncodeQueue encoding(stream, gif_write_info);
    Gt_DecodeAhead decoding(stream->images, stream->nimages, true);
    for (int i = 0; i < stream->nimages; ++i) {
        Gif_Image* image = stream->images[i];
        Gif_Colormap* image_cm = image->local ? image->local : stream->global;
        if (!image_cm) {
            all_have_colormap = false;
            continue;
        }
        uint8_t* out = Gt_NEW(uint8_t, size_t(image->width) * image->height);
        unmark_colors(new_cm);
        unmark_colors(image_cm);
        const bool decoded_ahead = decoding.take(i);
        const bool was_compressed = ensure_rows(image) || decoded_ahead;
        kd3_enable_all(&kd3);

        map_image(image, out, image_cm, &kd3, histogram, od);
        if (image->transparent >= 0)
            try_assign_transparency(image, out, image_cm, new_cm, &new_ncol, &kd3, histogram, od);

        install_pixels(image, out);
        if (was_compressed)
            compress_and_release(&encoding, image);

        for (int j = 0; j < 256; ++j)
            new_cm->colors[j].pixel += histogram[j];
        // Transparent areas also cost a slot in every frame; counting them helps the final
        // sort put that slot early.
        if (image->transparent >= 0)
            new_cm->colors[image->transparent].pixel
                += (uint32_t(image->width) * image->height) >> 3;
        Gif_DeleteColormap(image->local);
        image->local = nullptr;
        progress_advance(1);
    }
    encoding.finish();
    new_cm->ncol = new_ncol;

    if (first_transparent >= 0)
        stream->background = uint8_t(stream->images[0]->transparent);
    else if (stream->global && stream->global->ncol > stream->background) {
        const Gif_Color& bg = stream->global->colors[stream->background];
        const int index = kd3_closest8(&kd3, bg.red, bg.green, bg.blue);
        if (index >= 0) {
            stream->background = uint8_t(index);
            ++new_cm->colors[index].pixel;
        }
    }

    Gif_Colormap* global = Gif_CopyColormap(new_cm);
    if (!global)
        out_of_memory(sizeof(Gif_Color) * 256, __FILE__, __LINE__);
    for (int i = 0; i < global->ncol; ++i)
        global->colors[i].haspixel = 0;
    global->refcount = 1;
    Gif_DeleteColormap(stream->global);
    stream->global = global;
    kd3_cleanup(&kd3);

    if (all_have_colormap)
        sort_by_use(stream, new_cm);
}

/* ---- dither settings ------------------------------------------------------------------- */

namespace {

// A halftone screen: cells ranked by distance from the nearest dot centre, ties (within 0.01)
// by angle around it, so that dots grow as rounded spirals. Square screens have one centre;
// triangular screens add the four corners, which tile into a hexagonal dot pattern.
uint8_t* make_halftone(int size, int ncolors, bool triangular)
{
    const int w = size;
    const int h = triangular ? int(std::sqrt(3.0) * size + 0.5) : size;
    struct cell {
        double dist;
        double angle;
        int pos;
    };
    std::vector<cell> cells;
    cells.reserve(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double centre[5][2] = { { (w - 1) / 2.0, (h - 1) / 2.0 }, { -0.5, -0.5 },
                { w - 0.5, -0.5 }, { -0.5, h - 0.5 }, { w - 0.5, h - 0.5 } };
            const int ncentres = triangular ? 5 : 1;
            double best = 0, dx = 0, dy = 0;
            for (int c = 0; c < ncentres; ++c) {
                const double ex = x - centre[c][0], ey = y - centre[c][1];
                const double d = ex * ex + ey * ey;
                if (c == 0 || d < best) {
                    best = d;
                    dx = ex;
                    dy = ey;
                }
            }
            cells.push_back({ best, std::atan2(dy, dx), y * w + x });
        }
    std::stable_sort(cells.begin(), cells.end(), [](const cell& a, const cell& b) {
        if (std::fabs(a.dist - b.dist) >= 0.01)
            return a.dist < b.dist;
        return a.angle < b.angle;
    });
    const int n = w * h;
    uint8_t* matrix = Gt_NEW(uint8_t, 4 + n);
    matrix[0] = uint8_t(w);
    matrix[1] = uint8_t(h);
    matrix[2] = uint8_t(n < 256 ? n : 255);
    matrix[3] = uint8_t(ncolors);
    for (int i = 0; i < n; ++i)
        matrix[4 + cells[size_t(i)].pos] = uint8_t(n < 256 ? i : int(255.0 / n * i));
    return matrix;
}

} // namespace

int set_dither_type(Gt_OutputData* od, const char* name)
{
    // The method is the text before the first comma; a name longer than 255 characters is
    // taken whole, comma and all, and so matches nothing.
    const char* comma = strchr(name, ',');
    const std::string method
        = comma && comma - name <= 255 ? std::string(name, comma) : std::string(name);
    int nums[2] = { 0, 0 };
    int nnums = 0;
    if (comma) {
        const char* p = comma;
        while (*p && p[1] >= '0' && p[1] <= '9') {
            char* end;
            const long v = strtol(p + 1, &end, 10);
            if (nnums < 2)
                nums[nnums] = int(std::min(v, 1000000L));
            ++nnums;
            p = end;
        }
    }
    const int n1 = nnums >= 1 ? nums[0] : 0;
    const int n2 = nnums >= 2 ? nums[1] : 0;

    if (od->dither_type == 4)
        free(od->dither_plan);
    od->dither_plan = nullptr;
    od->dither_type = 0;

    auto is = [&method](std::initializer_list<const char*> names) {
        for (const char* n : names)
            if (method == n)
                return true;
        return false;
    };
    const uint8_t* builtin = nullptr;
    if (is({ "none", "posterize" }))
        return 0;
    if (is({ "default" })) {
        od->dither_type = 1;
        return 0;
    }
    if (is({ "floyd-steinberg", "fs" })) {
        od->dither_type = 2;
        return 0;
    }
    const bool o = is({ "o" });
    if (is({ "o3", "o3x3" }) || (o && n1 == 3 && nnums >= 1))
        builtin = dither_matrix_o3x3;
    else if (is({ "o4", "o4x4" }) || (o && n1 == 4 && nnums >= 1))
        builtin = dither_matrix_o4x4;
    else if (is({ "o8", "o8x8" }) || (o && n1 == 8 && nnums >= 1))
        builtin = dither_matrix_o8x8;
    else if (is({ "ro64", "ro64x64", "o", "ordered" }))
        builtin = dither_matrix_ro64x64();
    else if (is({ "diag45", "diagonal" }))
        builtin = dither_matrix_diag45;
    if (builtin) {
        od->dither_type = 3;
        od->dither_plan = const_cast<uint8_t*>(builtin);
        // "o,8,3" is matrix 8 with 3 colours; a name that already says its matrix ("o8,3")
        // leaves its single number for the colour limit.
        const int limit = nnums >= 2 ? n2 : nnums == 1 && !o ? n1 : 0;
        if (limit > 1 && limit != builtin[3]) {
            const size_t length = 4 + size_t(builtin[0]) * builtin[1];
            od->dither_plan = Gt_NEW(uint8_t, length);
            memcpy(od->dither_plan, builtin, length);
            od->dither_plan[3] = uint8_t(std::min(limit, 255));
            od->dither_type = 4;
        }
        return 0;
    }
    const bool tri = is({ "halftone", "half", "trihalftone", "trihalf" });
    const bool square = is({ "sqhalftone", "sqhalf", "squarehalftone" });
    if (!tri && !square)
        return -1;
    // A matrix side is one byte: a screen larger than 255 cells (147 columns for the
    // triangular one, whose height is about 1.73 times its width) is cut to that size.
    int size = nnums >= 1 && n1 > 0 ? n1 : 6;
    size = std::min(size, tri ? 147 : 255);
    const int ncolors = nnums >= 2 && n2 >= 2 ? std::min(n2, 255) : 2;
    od->dither_plan = make_halftone(size, ncolors, tri);
    od->dither_type = 4;
    return 0;
}
