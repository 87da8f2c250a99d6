/*
 * Writes zip files for tests through libarchive, including entries of kinds that ordinary packages
 * do not hold. Sockets and devices first go in as empty regular files; once the archive is closed,
 * their type is patched into the finished file's central directory. That second step relies on the
 * directory listing the entries in the order they were given. Two helpers serve the same tests: a
 * file's checksum as hex text, and repeatable pseudo-random content.
 */
#include "support/zip.hpp"

#include "core/util.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <random>

namespace gl::test {

namespace {

bool special(ZipEntry::Kind kind) {
    return kind == ZipEntry::Socket || kind == ZipEntry::CharDevice;
}

// The Unix type bits, which libarchive names the same on every system.
unsigned special_mode(ZipEntry::Kind kind) {
    // The permissions are fixed here, so the mode given in a special entry does not reach its
    // central directory record. A character device gives octal 020644, which is 0x21A4.
    return (kind == ZipEntry::Socket ? AE_IFSOCK : AE_IFCHR) | 0644;
}

// Starts at the last byte, the highest: the bytes 34 12 (hex) give 0x1234. The cast keeps bytes
// above 0x7f from turning negative. The caller must make sure that the bytes lie within the
// string.
unsigned read_le(const std::string& b, std::size_t at, int bytes) {
    unsigned v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

// Gives the special entries (written as empty files) their Unix type in the
// external attributes of their central directory records: the upper half
// holds the mode.
void mark_special_entries(const std::filesystem::path& out, const std::vector<ZipEntry>& entries) {
    std::string bytes = read_text(out);
    // The central directory starts where the end record (the last 22 bytes
    // here: libarchive writes no archive comment) says.
    ASSERT_GE(bytes.size(), 22u);
    const std::size_t end_record = bytes.size() - 22;
    ASSERT_EQ(bytes.substr(end_record, 4), std::string("PK\x05\x06", 4));
    // The end record holds the offset of the central directory at its byte 16.
    std::size_t at = read_le(bytes, end_record + 16, 4);
    for (std::size_t index = 0; index < entries.size(); ++index) {
        ASSERT_LE(at + 46, end_record);
        ASSERT_EQ(bytes.substr(at, 4), std::string("PK\x01\x02", 4));
        const std::size_t name_length = read_le(bytes, at + 28, 2);
        const std::size_t extra_length = read_le(bytes, at + 30, 2);
        const std::size_t comment_length = read_le(bytes, at + 32, 2);
        const ZipEntry& e = entries[index];
        // Stops before a wrong record is patched should order or names differ. A folder's name
        // must therefore already end in "/", as it does in the archive. The file on disk is still
        // untouched at this point.
        ASSERT_EQ(bytes.substr(at + 46, name_length), e.name);
        if (special(e.kind)) {
            // For a device this is 0x21A40000, stored lowest byte first as 00 00 A4 21; the lower
            // half of the field becomes zero.
            const unsigned attributes = special_mode(e.kind) << 16;
            for (int i = 0; i < 4; ++i) bytes[at + 38 + i] = static_cast<char>((attributes >> (8 * i)) & 0xff);
        }
        // A record is 46 fixed bytes followed by three fields of varying length; an 8-byte name
        // with the other two empty makes 54.
        at += 46 + name_length + extra_length + comment_length;
    }
    write_text(out, bytes);
}

}  // namespace

// Returns nothing because the ASSERT macros need a void function. A failed one only leaves this
// function and marks the test failed; the caller carries on unless it checks.
void write_zip(const std::filesystem::path& out, const std::vector<ZipEntry>& entries, bool deflate) {
    archive* a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
    if (deflate)
        archive_write_zip_set_compression_deflate(a);
    else
        archive_write_zip_set_compression_store(a);
#ifdef _WIN32
    // Names are UTF-8 text here and go into the zip as UTF-8, never through
    // the system's code page; the path itself is UTF-16.
    ASSERT_EQ(archive_write_set_options(a, "zip:hdrcharset=UTF-8"), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename_w(a, out.c_str()), ARCHIVE_OK);
#else
    ASSERT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK);
#endif
    for (const auto& e : entries) {
        archive_entry* en = archive_entry_new();
#ifdef _WIN32
        archive_entry_set_pathname_utf8(en, e.name.c_str());
#else
        archive_entry_set_pathname(en, e.name.c_str());
#endif
        // The size has to be known before the header is written. Special entries get 0, and any
        // data they carry is ignored.
        if (e.kind == ZipEntry::File || special(e.kind)) {
            archive_entry_set_filetype(en, AE_IFREG);
            archive_entry_set_perm(en, e.mode);
            archive_entry_set_size(en, static_cast<la_int64_t>(e.kind == ZipEntry::File ? e.data.size() : 0));
        } else if (e.kind == ZipEntry::Dir) {
            archive_entry_set_filetype(en, AE_IFDIR);
            archive_entry_set_perm(en, e.mode);
        } else {
            // A link's data is its target and goes in with the header, so no content is written
            // for it below.
            archive_entry_set_filetype(en, AE_IFLNK);
            archive_entry_set_perm(en, 0777);
#ifdef _WIN32
            archive_entry_set_symlink_utf8(en, e.data.c_str());
#else
            archive_entry_set_symlink(en, e.data.c_str());
#endif
        }
        // An mtime of 0 means not given, so the entry's time is left unset.
        if (e.mtime != 0) archive_entry_set_mtime(en, e.mtime, 0);
        ASSERT_EQ(archive_write_header(a, en), ARCHIVE_OK) << e.name;
        if (e.kind == ZipEntry::File && !e.data.empty()) {
            ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()), static_cast<la_ssize_t>(e.data.size()));
        }
        archive_entry_free(en);
    }
    // Closing writes the central directory, so it has to come before the patching, which reads the
    // file back.
    ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
    // One call patches all special entries, so the loop ends at the first one found. Without any,
    // the file stays as libarchive wrote it.
    for (const auto& e : entries)
        if (special(e.kind)) return mark_special_entries(out, entries);
}

// Reads the whole file into memory and throws std::runtime_error when the digest cannot be
// computed.
std::string file_sha256(const std::filesystem::path& file) {
    auto digest = platform::sha256(read_text(file));
    if (!digest) throw std::runtime_error(digest.error());
    return core::hex_lower(digest->data(), digest->size());
}

// The standard fixes the output of mt19937, and only its low 8 bits are taken, with no
// distribution in between, so a seed gives the same bytes with every standard library.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

}  // namespace gl::test
