// bench_optimize: the animation optimizer on real recordings.
//
//   bench_optimize PATH...    (a directory stands for every *.gif below it)
//
// Each file is read with the engine's reader (decoded), then optimised at levels 1, 2 and 3 and
// written to memory with the engine's writer. Printed per file and level: frames in and out,
// time of the optimizer alone and of optimizer plus write (best of three runs), milliseconds per
// frame and per megapixel of screen, and the bytes written against the input file's.

#include "sorbex.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Gif_Stream* read_file(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (!file)
        return nullptr;
    Gif_Stream* stream = Gif_FullReadFile(file, GIF_READ_DECODE, nullptr, nullptr);
    fclose(file);
    return stream;
}

size_t written_size(Gif_Stream* stream)
{
    char* buffer = nullptr;
    size_t size = 0;
    FILE* file = open_memstream(&buffer, &size);
    Gif_FullWriteFile(stream, &gif_write_info, file);
    fclose(file);
    free(buffer);
    return size;
}

void bench_file(const std::string& path)
{
    Gif_Stream* original = read_file(path);
    if (!original) {
        fprintf(stderr, "%s: cannot read\n", path.c_str());
        return;
    }
    const uintmax_t input_bytes = std::filesystem::file_size(path);
    const double megapixels = double(original->screen_width) * original->screen_height / 1e6;
    printf("%s: %dx%d, %d frames, %ju bytes\n", path.c_str(), original->screen_width,
        original->screen_height, original->nimages, input_bytes);
    for (int level = 1; level <= 3; ++level) {
        double best_optimize = 1e9;
        double best_total = 1e9;
        size_t bytes = 0;
        int frames_out = 0;
        for (int run = 0; run < 3; ++run) {
            Gif_Stream* stream = Gif_CopyStreamImages(original);
            const Clock::time_point start = Clock::now();
            optimize_fragments(stream, level, 0);
            const double optimized = seconds_since(start);
            bytes = written_size(stream);
            const double total = seconds_since(start);
            frames_out = stream->nimages;
            best_optimize = std::min(best_optimize, optimized);
            best_total = std::min(best_total, total);
            Gif_DeleteStream(stream);
        }
        const int frames = std::max(original->nimages, 1);
        printf("  level %d: %d frames, optimize %.3f s (%.2f ms/frame, %.2f ms/frame/MP), "
               "with write %.3f s; %zu bytes (%.3f of the input)\n",
            level, frames_out, best_optimize, 1000 * best_optimize / frames,
            1000 * best_optimize / frames / std::max(megapixels, 1e-6), best_total, bytes,
            double(bytes) / double(std::max<uintmax_t>(input_bytes, 1)));
    }
    Gif_DeleteStream(original);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s PATH...\n", argv[0]);
        return 2;
    }
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        if (std::filesystem::is_directory(argv[i])) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[i]))
                if (entry.path().extension() == ".gif")
                    paths.push_back(entry.path().string());
        } else {
            paths.push_back(argv[i]);
        }
    }
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths)
        bench_file(path);
    return 0;
}
