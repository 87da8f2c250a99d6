#include "support/zip.hpp"

#include "core/util.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <random>

namespace gl::test {

void write_zip(const std::filesystem::path& out, const std::vector<ZipEntry>& entries, bool deflate) {
    archive* a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
    if (deflate)
        archive_write_zip_set_compression_deflate(a);
    else
        archive_write_zip_set_compression_store(a);
    ASSERT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.name.c_str());
        if (e.kind == ZipEntry::File) {
            archive_entry_set_filetype(en, AE_IFREG);
            archive_entry_set_perm(en, e.mode);
            archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
        } else if (e.kind == ZipEntry::Dir) {
            archive_entry_set_filetype(en, AE_IFDIR);
            archive_entry_set_perm(en, e.mode);
        } else {
            archive_entry_set_filetype(en, AE_IFLNK);
            archive_entry_set_perm(en, 0777);
            archive_entry_set_symlink(en, e.data.c_str());
        }
        if (e.mtime != 0) archive_entry_set_mtime(en, e.mtime, 0);
        ASSERT_EQ(archive_write_header(a, en), ARCHIVE_OK) << e.name;
        if (e.kind == ZipEntry::File && !e.data.empty()) {
            ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()), static_cast<la_ssize_t>(e.data.size()));
        }
        archive_entry_free(en);
    }
    ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
}

std::string file_sha256(const std::filesystem::path& file) {
    auto digest = platform::sha256(read_text(file));
    if (!digest) throw std::runtime_error(digest.error());
    return core::hex_lower(digest->data(), digest->size());
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

}  // namespace gl::test
