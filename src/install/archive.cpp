// Unpacking a zip package with libarchive, refusing anything that would
// write outside the target folder.
#include "install/install.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace gl::install {

namespace {

struct ReaderCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_error(archive* a, const char* fallback) {
    const char* e = archive_error_string(a);
    return e && *e ? std::string(e) : std::string(fallback);
}

// True when `p` (relative) has a ".." component or is absolute in any
// spelling a package could carry.
bool escapes(const std::string& name) {
    if (name.empty()) return false;
    if (name[0] == '/' || name[0] == '\\') return true;
    if (name.size() >= 2 && name[1] == ':') return true;  // drive letter
    fs::path p(name);
    for (const auto& part : p)
        if (part == "..") return true;
    return false;
}

// Whether `inside` (already lexically normal) lies within `root`.
bool within(const fs::path& root, const fs::path& inside) {
    auto r = root.begin();
    auto i = inside.begin();
    for (; r != root.end(); ++r, ++i) {
        if (r->empty()) continue;
        if (i == inside.end() || *r != *i) return false;
    }
    return true;
}

}  // namespace

std::expected<void, std::string> extract_zip(const fs::path& archive_path, const fs::path& dest_in) {
    std::error_code ec;
    fs::path dest = fs::absolute(dest_in, ec).lexically_normal();
    if (ec) return std::unexpected(core::os_error_text(ec));
    // Trailing separator gives an empty last component; drop it.
    if (!dest.has_filename()) dest = dest.parent_path();

    std::unique_ptr<archive, ReaderCloser> in(archive_read_new());
    std::unique_ptr<archive, WriterCloser> out(archive_write_disk_new());
    if (!in || !out) return std::unexpected(std::string("Out of memory"));
    archive_read_support_format_zip(in.get());
    // The entry names are checked and prefixed here; libarchive additionally
    // refuses to write through a link and any remaining "..".
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT);

    if (archive_read_open_filename(in.get(), archive_path.c_str(), 1024 * 1024) != ARCHIVE_OK)
        return std::unexpected(archive_error(in.get(), "Cannot open the package"));

    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return std::unexpected(archive_error(in.get(), "Cannot read the package"));

        const char* raw = archive_entry_pathname(entry);
        std::string name = raw ? raw : "";
        if (name.empty()) return std::unexpected(std::string("Package holds an entry without a name"));
        if (escapes(name)) return std::unexpected("Entry " + name + " would be written outside the install folder");

        auto type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            return std::unexpected("Entry " + name + " is not a file, folder or link");

        fs::path target = (dest / fs::path(name)).lexically_normal();
        if (!within(dest, target) || target == dest)
            return std::unexpected("Entry " + name + " would be written outside the install folder");

        if (type == AE_IFLNK) {
            const char* link = archive_entry_symlink(entry);
            std::string to = link ? link : "";
            fs::path resolved = (target.parent_path() / fs::path(to)).lexically_normal();
            if (to.empty() || fs::path(to).is_absolute() || to[0] == '\\' || !within(dest, resolved))
                return std::unexpected("Link " + name + " points outside the install folder");
        }
        if (const char* hard = archive_entry_hardlink(entry)) {
            std::string h = hard;
            if (escapes(h)) return std::unexpected("Link " + name + " points outside the install folder");
            archive_entry_set_hardlink(entry, (dest / fs::path(h)).c_str());
        }
        archive_entry_set_pathname(entry, target.c_str());

        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            return std::unexpected(archive_error(out.get(), "Cannot write a file"));

        if (archive_entry_size(entry) > 0 || type == AE_IFREG) {
            const void* buf = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                int rd = archive_read_data_block(in.get(), &buf, &size, &offset);
                if (rd == ARCHIVE_EOF) break;
                // A warning here is the reader's CRC check failing: refuse.
                if (rd != ARCHIVE_OK) return std::unexpected(archive_error(in.get(), "Cannot read the package"));
                if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_OK)
                    return std::unexpected(archive_error(out.get(), "Cannot write a file"));
            }
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            return std::unexpected(archive_error(out.get(), "Cannot finish a file"));
    }
    if (archive_write_close(out.get()) < ARCHIVE_WARN)
        return std::unexpected(archive_error(out.get(), "Cannot finish the files"));
    return {};
}

}  // namespace gl::install
