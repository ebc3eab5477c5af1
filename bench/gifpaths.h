#pragma once
// The inputs of the benchmarks that take GIF files: each path as given, a directory standing for
// every *.gif below it in name order.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

inline void collect(const std::filesystem::path& path, std::vector<std::string>* files)
{
    if (!std::filesystem::is_directory(path)) {
        files->push_back(path.string());
        return;
    }
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
        if (entry.is_regular_file() && entry.path().extension() == ".gif")
            found.push_back(entry.path().string());
    std::sort(found.begin(), found.end());
    files->insert(files->end(), found.begin(), found.end());
}
