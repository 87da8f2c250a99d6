#pragma once
// Catalog entries for packages a test wrote, and what a folder holds.
#include "catalog/catalog.hpp"
#include "support/zip.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace gl::test {

// The catalog entry of the package `file` in `channel_dir`: its checksum and
// size as the channel would publish them, and `bin/tool` as its program.
inline catalog::CatalogTool packaged_tool(const std::filesystem::path& channel_dir, const std::string& file,
                                          const std::string& id, const std::string& name,
                                          const std::string& version) {
    catalog::CatalogTool t;
    t.id = id;
    t.name = name;
    t.version = version;
    t.file = file;
    t.exe = "bin/tool";
    t.sha256 = file_sha256(channel_dir / file);
    t.downloadSize = std::filesystem::file_size(channel_dir / file);
    return t;
}

// The names in `dir`, sorted.
inline std::vector<std::string> entry_names(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace gl::test
