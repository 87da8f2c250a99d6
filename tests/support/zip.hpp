#pragma once
// Zip packages written with libarchive at test time.
#include <filesystem>
#include <string>
#include <vector>

namespace gl::test {

struct ZipEntry {
    // Socket and CharDevice are entries of those types with no data
    // (libarchive's zip writer makes neither: their Unix mode is set in the
    // central directory afterwards, as a zip program of such a system
    // records it).
    enum Kind { File, Dir, Link, Socket, CharDevice };
    std::string name;
    std::string data;  // a file's bytes, or a link's target
    Kind kind = File;
    int mode = 0755;  // files and folders
    long long mtime = 0;  // seconds since 1970; 0 leaves it unset
};

// Writes `entries` in order as a stored (uncompressed) zip, or deflated;
// a failure fails the running test. Names may repeat.
void write_zip(const std::filesystem::path& out, const std::vector<ZipEntry>& entries, bool deflate = false);

// Lowercase hex SHA-256 of a file's bytes, as a catalog entry names a package.
std::string file_sha256(const std::filesystem::path& file);

// `n` bytes that do not compress, the same for the same seed.
std::string random_bytes(std::size_t n, unsigned seed);

}  // namespace gl::test
