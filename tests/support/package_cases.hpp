#pragma once
// Packages whose fate an install must pin down, each with what the launcher
// answers: the install tests run every one through run_install, the channel
// tool's tests through `gearloft-channel publish`, which refuses the same
// packages with the same messages.
#include "support/zip.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace gl::test {

struct PackageCase {
    std::string what;
    std::vector<ZipEntry> entries;
    std::string exe;
    // The launcher's refusal, as run_install answers it; empty: it installs.
    std::string refusal;
    // Refused from the entry list alone, before any entry is written.
    bool before_writing = false;
    // What an install leaves in the tool folder (see tree_names) and the
    // bytes it holds (the record's sizeOnDisk, the catalog's size).
    std::vector<std::string> tree;
    std::uint64_t size = 0;
};

std::vector<PackageCase> package_cases();

// Every name below `folder`, relative, sorted, a folder's with a "/" after it
// and a link's with " -> <target>".
std::vector<std::string> tree_names(const std::filesystem::path& folder);

}  // namespace gl::test
