#pragma once
// Zip packages written with libarchive at test time.
#include <filesystem>
#include <string>
#include <vector>

namespace gl::test {

struct ZipEntry {
    enum Kind { File, Dir, Link };
    std::string name;
    std::string data;  // a file's bytes, or a link's target
    Kind kind = File;
    int mode = 0755;  // files and folders
    long long mtime = 0;  // seconds since 1970; 0 leaves it unset
};

// Writes `entries` in order as a stored (uncompressed) zip, or deflated;
// a failure fails the running test.
void write_zip(const std::filesystem::path& out, const std::vector<ZipEntry>& entries, bool deflate = false);

}  // namespace gl::test
