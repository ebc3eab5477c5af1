// bench_colors: the engine's colour reduction stages against ffmpeg's palettegen + paletteuse on
// the same files.
//
//   bench_colors PATH...    (a directory stands for every *.gif below it)
//
// For each file and each palette size (64 and 16 colours), on the decoded stream:
//   histogram      counting every colour of every frame (histogram)
//   flat/blend/mc  choosing the palette (the three algorithms, each on its own histogram copy)
//   plain/fs/ord   mapping every frame onto the flat-diversity palette (colormap_stream:
//                  nearest colour, Floyd-Steinberg, the 64 x 64 ordered matrix)
// and, in the same run, ffmpeg on the same file as a whole (decode, palettegen with
// stats_mode=full, paletteuse without dithering, encode):
//   ffmpeg -v error -i IN.gif -filter_complex
//     "[0:v]split[a][b];[a]palettegen=max_colors=N:stats_mode=full[p];
//      [b][p]paletteuse=dither=none" -y OUT.gif
// "ours" is histogram + flat palette + plain mapping, the path the application's compression
// runs; "share" is ours / ffmpeg's whole time (goal: at most 33%). Engine timings are the best
// of three runs; ffmpeg's is the best of two. "exact" counts source colours whose k-d tree
// answer differs from a full scan over the palette (must be 0).

#include "benchrun.h"
#include "gifpaths.h"
#include "sorbex.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Wall time of one ffmpeg run, or a negative value when it could not run or failed.
double run_ffmpeg(const std::string& input, int colours, const std::string& output)
{
    const std::string graph = "[0:v]split[a][b];[a]palettegen=max_colors=" + std::to_string(colours)
        + ":stats_mode=full[p];[b][p]paletteuse=dither=none";
    std::vector<std::string> args = { "ffmpeg", "-nostdin", "-v", "error", "-i", input,
        "-filter_complex", graph, "-y", output };
    const RunResult run = Run(args, false);
    return run.bOk ? run.fSeconds : -1;
}

template <typename F> double best_of(int runs, F&& f)
{
    double best = 1e30;
    for (int i = 0; i < runs; ++i)
        best = std::min(best, f());
    return best;
}

// Time of fn on a fresh copy of the histogram; the palette it returns is kept in *keep.
double time_palette(const std::vector<Gif_Color>& hist,
    Gif_Colormap* (*fn)(Gif_Color*, int, Gt_OutputData*), Gt_OutputData* od, Gif_Colormap** keep)
{
    return best_of(3, [&] {
        std::vector<Gif_Color> copy = hist;
        const Clock::time_point start = Clock::now();
        Gif_Colormap* palette = fn(copy.data(), int(copy.size()), od);
        const double t = seconds_since(start);
        Gif_DeleteColormap(*keep);
        *keep = palette;
        return t;
    });
}

// Time of colormap_stream with the dither name on a fresh copy of the stream.
double time_mapping(const Gif_Stream* stream, const Gif_Colormap* palette, const char* dither)
{
    return best_of(3, [&] {
        Gif_Stream* copy = Gif_CopyStreamImages(stream);
        Gif_Colormap* cm = Gif_CopyColormap(palette);
        Gt_OutputData od;
        init_output_data(&od);
        set_dither_type(&od, dither);
        const Clock::time_point start = Clock::now();
        colormap_stream(copy, cm, &od);
        const double t = seconds_since(start);
        set_dither_type(&od, "none");
        Gif_DeleteColormap(cm);
        Gif_DeleteStream(copy);
        return t;
    });
}

// Source colours whose tree answer is farther than a full scan's nearest colour.
int inexact_searches(const std::vector<Gif_Color>& hist, const Gif_Colormap* palette)
{
    kd3_tree kd3;
    kd3_init(&kd3, nullptr);
    for (int i = 0; i < palette->ncol; ++i)
        kd3_add8g(&kd3, palette->colors[i].red, palette->colors[i].green, palette->colors[i].blue);
    kd3_build(&kd3);
    int wrong = 0;
    for (const Gif_Color& c : hist) {
        const kcolor k = kcolor_from_color(c);
        int best = -1;
        uint32_t best_dist = 0;
        for (int i = 0; i < kd3.nitems; ++i) {
            const uint32_t d = kc_distance(kd3.items[i].k, k);
            if (best < 0 || d < best_dist) {
                best = i;
                best_dist = d;
            }
        }
        const int found = kd3_closest_transformed(&kd3, &k);
        wrong += best >= 0 && (found < 0 || kc_distance(kd3.items[found].k, k) != best_dist);
    }
    kd3_cleanup(&kd3);
    return wrong;
}

bool bench_file(const std::string& path, const std::string& scratch)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "bench_colors: cannot open %s\n", path.c_str());
        return false;
    }
    Gif_Stream* stream = Gif_FullReadFile(f, GIF_READ_DECODE, nullptr, nullptr);
    fclose(f);
    if (!stream) {
        fprintf(stderr, "bench_colors: %s is not a GIF\n", path.c_str());
        return false;
    }
    int nhist = 0;
    Gif_Color* raw = nullptr;
    const double t_hist = best_of(3, [&] {
        free(raw);
        const Clock::time_point start = Clock::now();
        raw = histogram(stream, &nhist);
        return seconds_since(start);
    });
    const std::vector<Gif_Color> hist(raw, raw + nhist);
    free(raw);

    const std::string name = std::filesystem::path(path).filename().string();
    for (int colours : { 64, 16 }) {
        Gt_OutputData od;
        init_output_data(&od);
        od.colormap_size = colours;
        Gif_Colormap* flat = nullptr;
        Gif_Colormap* other = nullptr;
        no_warnings = 1; // small files have fewer colours than asked
        const double t_flat = time_palette(hist, colormap_flat_diversity, &od, &flat);
        const double t_blend = time_palette(hist, colormap_blend_diversity, &od, &other);
        const double t_mc = time_palette(hist, colormap_median_cut, &od, &other);
        no_warnings = 0;
        const double t_plain = time_mapping(stream, flat, "none");
        const double t_fs = time_mapping(stream, flat, "fs");
        const double t_ord = time_mapping(stream, flat, "ro64");
        const int wrong = inexact_searches(hist, flat);
        const double t_ffmpeg = best_of(2, [&] { return run_ffmpeg(path, colours, scratch); });
        const double ours = t_hist + t_flat + t_plain;
        char share[16] = "n/a";
        if (t_ffmpeg > 0)
            snprintf(share, sizeof(share), "%.1f%%", 100.0 * ours / t_ffmpeg);
        printf("%-26s %4d %3d %7d | %7.1f %6.2f %6.2f %6.2f | %7.1f %7.1f %7.1f | %7.1f %7.1f "
               "%6s %5d\n",
            name.c_str(), stream->nimages, colours, nhist, t_hist * 1e3, t_flat * 1e3,
            t_blend * 1e3, t_mc * 1e3, t_plain * 1e3, t_fs * 1e3, t_ord * 1e3, ours * 1e3,
            t_ffmpeg * 1e3, share, wrong);
        fflush(stdout);
        Gif_DeleteColormap(flat);
        Gif_DeleteColormap(other);
    }
    Gif_DeleteStream(stream);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything is loaded, so the runs of ffmpeg are timed from a small launcher.
    if (!StartRunner()) {
        fprintf(stderr, "bench_colors: cannot start the launcher process\n");
        return 1;
    }
    if (argc < 2) {
        fprintf(stderr, "usage: bench_colors PATH... (files, or directories searched for *.gif)\n");
        return 2;
    }
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
        collect(argv[i], &files);
    const std::string scratch = (std::filesystem::temp_directory_path()
        / ("bench_colors_" + std::to_string(getpid()) + ".gif"))
                                    .string();
    printf("%-26s %4s %3s %7s | %7s %6s %6s %6s | %7s %7s %7s | %7s %7s %6s %5s\n", "file", "imgs",
        "to", "colours", "histo", "flat", "blend", "mc", "plain", "fs", "ord", "ours", "ffmpeg",
        "share", "exact");
    printf("%-26s %4s %3s %7s | %7s %6s %6s %6s | %7s %7s %7s | %7s %7s %6s %5s\n", "", "", "", "",
        "ms", "ms", "ms", "ms", "ms", "ms", "ms", "ms", "ms", "", "wrong");
    int failed = 0;
    for (const std::string& path : files)
        failed += !bench_file(path, scratch);
    std::filesystem::remove(scratch);
    return failed ? 1 : 0;
}
