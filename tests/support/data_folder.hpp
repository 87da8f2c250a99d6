#pragma once
// A launcher data folder laid out as the launcher lays it out, for tests that
// install into a folder of their own.
#include "core/data.hpp"

#include <filesystem>

namespace gl::test {

// The data paths below `data`, with the tools and downloads folders made.
inline core::DataPaths make_data_folder(const std::filesystem::path& data) {
    core::DataPaths paths;
    paths.data = data;
    paths.tools = data / "tools";
    paths.cache = data / "cache";
    paths.downloads = paths.cache / "downloads";
    std::filesystem::create_directories(paths.tools);
    std::filesystem::create_directories(paths.downloads);
    return paths;
}

}  // namespace gl::test
