// Unpacking a zip package with libarchive: a survey of the entry list
// refuses what breaks the package rules before anything is written, then
// readers write the entries side by side.
#include "install/install.hpp"
#include "install/package_rules.hpp"

#include <archive.h>
#include <archive_entry.h>

#include "core/text.hpp"
#include "core/util.hpp"
#include "platform/common/owned.hpp"
#include "platform/platform.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>
#include <memory>
#include <mutex>

namespace gl::install {

namespace {

using ArchiveReader = Owned<archive, archive_read_free>;
using ArchiveWriter = Owned<archive, archive_write_free>;

// The library's own text, without the line break some of its messages end in.
std::string archive_error(archive* a, const char* fallback) {
    const char* e = archive_error_string(a);
    const std::string_view text = e ? core::trim(e) : std::string_view();
    return text.empty() ? std::string(fallback) : std::string(text);
}

// A write failure with the system's reason ("No space left on device") kept.
std::string write_error(archive* a, const char* fallback) {
    std::string text = archive_error(a, fallback);
    int err = archive_errno(a);
    if (err > 0) {
        std::string reason = core::c_error_text(err);
        if (text.find(reason) == std::string::npos) text += ": " + reason;
    }
    return text;
}

std::mutex g_free_space_mutex;
std::optional<std::uint64_t> g_free_space_override;

std::uint64_t free_space(const fs::path& folder) {
    {
        std::lock_guard lock(g_free_space_mutex);
        if (g_free_space_override) return *g_free_space_override;
    }
    std::error_code ec;
    auto info = fs::space(folder, ec);
    return ec ? UINT64_MAX : info.available;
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

// Paths are bytes on Linux and UTF-16 on Windows: there the archive is opened,
// and its entries named and written, through libarchive's wide calls, and
// every name is read as UTF-8. A name the system's paths cannot hold (one
// that is not UTF-8 there) is refused by the survey before anything is
// written.
#ifdef _WIN32
int open_archive(archive* a, const fs::path& file, std::size_t block) {
    return archive_read_open_filename_w(a, file.c_str(), block);
}
const char* entry_name(archive_entry* e) { return archive_entry_pathname_utf8(e); }
const char* entry_symlink(archive_entry* e) { return archive_entry_symlink_utf8(e); }
const char* entry_hardlink(archive_entry* e) { return archive_entry_hardlink_utf8(e); }
void set_entry_path(archive_entry* e, const fs::path& p) { archive_entry_copy_pathname_w(e, p.c_str()); }
void set_entry_hardlink(archive_entry* e, const fs::path& p) { archive_entry_copy_hardlink_w(e, p.c_str()); }
std::optional<fs::path> name_path(std::string_view name) { return platform::path_from_utf8(name); }
#else
int open_archive(archive* a, const fs::path& file, std::size_t block) {
    return archive_read_open_filename(a, file.c_str(), block);
}
const char* entry_name(archive_entry* e) { return archive_entry_pathname(e); }
const char* entry_symlink(archive_entry* e) { return archive_entry_symlink(e); }
const char* entry_hardlink(archive_entry* e) { return archive_entry_hardlink(e); }
void set_entry_path(archive_entry* e, const fs::path& p) { archive_entry_set_pathname(e, p.c_str()); }
void set_entry_hardlink(archive_entry* e, const fs::path& p) { archive_entry_set_hardlink(e, p.c_str()); }
std::optional<fs::path> name_path(std::string_view name) { return fs::path(name); }
#endif

EntryType entry_type(archive_entry* entry) {
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG: return EntryType::File;
        case AE_IFDIR: return EntryType::Folder;
        case AE_IFLNK: return EntryType::Link;
        default: return EntryType::Other;
    }
}

// What one pass over the entry list learns and refuses before anything is
// written, so that neither the outcome nor its message depends on how many
// readers unpack or which of them is faster: the rules of package_rules.hpp,
// names too long for the system's path calls (libarchive would reach such
// paths by changing the process's working folder, which every other thread
// shares), and the unpacked total the archive declares.
struct Survey {
    std::uint64_t declared = 0;
    std::vector<std::size_t> names;  // a hash of every entry's name, in archive order
    std::vector<bool> dropped;       // entries the rules leave out
};

std::size_t name_hash(const char* raw) { return std::hash<std::string_view>{}(raw ? raw : ""); }

std::expected<Survey, std::string> survey(const fs::path& archive_path, const fs::path& dest) {
    ArchiveReader in(archive_read_new());
    if (!in) return std::unexpected(std::string("Out of memory"));
    archive_read_support_format_zip_seekable(in.get());
    if (open_archive(in.get(), archive_path, 64 * 1024) != ARCHIVE_OK)
        return std::unexpected(archive_error(in.get(), "Cannot open the package"));
    const std::size_t limit = platform::path_max();
    const std::size_t prefix = dest.native().size() + 1;
    Survey s;
    PackageNames rules;
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return std::unexpected(archive_error(in.get(), "Cannot read the package"));
        const char* raw = entry_name(entry);
        if (!raw && archive_entry_pathname(entry))
            return std::unexpected("Entry " + core::utf8_sanitize(archive_entry_pathname(entry)) +
                                   " has a name that is not UTF-8, which this system cannot unpack");
        std::string name = raw ? raw : "";
        const char* link = entry_symlink(entry);
        const char* hard = entry_hardlink(entry);
        if ((!link && archive_entry_symlink(entry)) || (!hard && archive_entry_hardlink(entry)))
            return std::unexpected("Entry " + core::utf8_sanitize(name) +
                                   " links to a name that is not UTF-8, which this system cannot unpack");
        for (const char* text : {raw, link, hard}) {
            if (text && !name_path(text))
                return std::unexpected("Entry " + core::utf8_sanitize(name) + " names a path that is not UTF-8 (" +
                                       core::utf8_sanitize(text) + "), which this system cannot unpack");
        }
        const std::size_t units = raw ? name_path(name)->native().size() : 0;
        if (units >= limit || prefix + units >= limit)
            return std::unexpected("Entry " + name.substr(0, 60) + "... has a name of " + std::to_string(name.size()) +
                                   " characters, too long to unpack");
        if (auto problem = rules.add({.name = name,
                                      .type = entry_type(entry),
                                      .link = link ? link : "",
                                      .hardlink = hard ? hard : ""}))
            return std::unexpected(std::move(*problem));
        s.names.push_back(name_hash(raw));
        s.dropped.push_back(rules.last_dropped());
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
            auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
            s.declared = size > UINT64_MAX - s.declared ? UINT64_MAX : s.declared + size;
        }
    }
    return s;
}

// libarchive's disk writer sets the process umask to 0 and back while it
// creates a writer and while it writes each header. Two writers doing that
// at once can leave the process with a umask of 0 for good (the second reads
// the first's 0 and restores it), so every writer of the process takes turns
// here for those calls.
std::mutex g_disk_umask_turn;

// What the readers of one extraction share.
struct Unpack {
    fs::path dest;
    std::uint64_t declared = 0;
    unsigned mask = 022;
    std::atomic<std::size_t> next{0};  // the next entry index nobody claimed yet
    std::atomic<std::uint64_t> written{0};
    std::atomic<bool> stop{false};
    const std::function<bool()>* cancelled = nullptr;  // the caller's; may be empty
    std::mutex mutex;
    std::size_t failed_at = SIZE_MAX;
    std::string failure;
    // What the survey accepted: each entry's name (hashed: a package may
    // hold a hundred thousand) and whether it is left out. A reader that
    // meets another name stops.
    std::vector<std::size_t> names;
    std::vector<bool> dropped;
    // The folder entries' modes and times, set again once every reader has
    // finished: a folder that another reader made first (as the parent of a
    // file it wrote) gets them at once from libarchive, and files written
    // into it afterwards would move its time on.
    struct Folder {
        fs::path path;
        fs::perms perms;
        std::optional<fs::file_time_type> mtime;
    };
    std::vector<Folder> folders;

    // Keeps the failure of the earliest entry, as a single reader would meet it.
    void fail(std::size_t index, std::string text) {
        std::lock_guard lock(mutex);
        if (index < failed_at) {
            failed_at = index;
            failure = std::move(text);
        }
        stop = true;
    }

    // Stops every reader once the caller has cancelled; answers whether it did.
    bool cancel_seen(std::size_t index) {
        if (!cancelled || !*cancelled || !(*cancelled)()) return false;
        fail(index, "Unpacking was cancelled");
        return true;
    }
};

// Writes one entry through `out`, the survey having accepted its name;
// answers the failure.
std::optional<std::string> write_entry(Unpack& u, std::size_t index, archive* in, archive* out,
                                       archive_entry* entry) {
    const fs::path& dest = u.dest;
    const char* raw = entry_name(entry);
    const std::string name = raw ? raw : "";
    const auto type = archive_entry_filetype(entry);
    // The survey refused names the system's paths cannot hold.
    const auto relative = name_path(name);
    if (!relative) return "Entry " + core::utf8_sanitize(name) + " has a name this system cannot unpack";
    const fs::path target = (dest / *relative).lexically_normal();
    // The survey refused such names; this guards the one place that writes.
    if (!within(dest, target)) return "Entry " + name + " would be written outside the install folder";
    if (const char* hard = entry_hardlink(entry)) {
        auto link = name_path(hard);
        if (!link) return "Entry " + core::utf8_sanitize(name) + " has a link this system cannot unpack";
        set_entry_hardlink(entry, dest / *link);
    }
    set_entry_path(entry, target);
    // The archive's permission bits, masked here with the user's umask; with
    // ARCHIVE_EXTRACT_PERM the writer applies exactly these, so its files'
    // modes never depend on the umask it reads.
    if (type != AE_IFLNK) archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777 & ~u.mask);

    {
        std::lock_guard turn(g_disk_umask_turn);
        if (archive_write_header(out, entry) < ARCHIVE_WARN) return write_error(out, "Cannot write a file");
    }

    if (archive_entry_size(entry) > 0 || type == AE_IFREG) {
        const void* buf = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            if (u.stop) return std::nullopt;  // another reader failed: its message counts
            if (u.cancel_seen(index)) return std::nullopt;
            int rd = archive_read_data_block(in, &buf, &size, &offset);
            if (rd == ARCHIVE_EOF) break;
            // A warning here is the reader's CRC check failing: refuse.
            if (rd != ARCHIVE_OK) return archive_error(in, "Cannot read the package");
            if (u.written.fetch_add(size) + size > u.declared)
                return "The package unpacks to more than the " + std::to_string(u.declared) + " bytes it declares";
            if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_OK)
                return write_error(out, "Cannot write a file");
        }
    }
    if (archive_write_finish_entry(out) < ARCHIVE_WARN) return write_error(out, "Cannot finish a file");
    if (type == AE_IFDIR) {
        Unpack::Folder folder{target, static_cast<fs::perms>(archive_entry_perm(entry)), std::nullopt};
        if (archive_entry_mtime_is_set(entry)) {
            auto since_epoch = std::chrono::seconds(archive_entry_mtime(entry)) +
                               std::chrono::nanoseconds(archive_entry_mtime_nsec(entry));
            folder.mtime = std::chrono::time_point_cast<fs::file_time_type::duration>(
                fs::file_time_type::clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(since_epoch)));
        }
        std::lock_guard lock(u.mutex);
        u.folders.push_back(std::move(folder));
    }
    return std::nullopt;
}

// Gives the folder entries their modes and times once nothing is written
// into them any more. A name that is no longer a folder (a later entry
// replaced it) is left alone.
std::expected<void, std::string> settle_folders(const Unpack& u) {
    for (const auto& folder : u.folders) {
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(folder.path, ec))) continue;
        fs::permissions(folder.path, folder.perms, fs::perm_options::replace, ec);
        if (!ec && folder.mtime) fs::last_write_time(folder.path, *folder.mtime, ec);
        if (ec) return std::unexpected("Cannot finish the folder " + core::path_text(folder.path.filename()) + ": " +
                                       core::os_error_text(ec));
    }
    return {};
}

// One reader: walks the archive in order and writes the entries it claims,
// skipping the rest (the central directory gives their places).
void read_entries(Unpack& u, const fs::path& archive_path, archive* out) {
    ArchiveReader in(archive_read_new());
    if (!in) return u.fail(0, "Out of memory");
    archive_read_support_format_zip_seekable(in.get());
    if (open_archive(in.get(), archive_path, 1024 * 1024) != ARCHIVE_OK)
        return u.fail(0, archive_error(in.get(), "Cannot open the package"));
    std::size_t claimed = u.next.fetch_add(1);
    for (std::size_t index = 0;; ++index) {
        if (u.stop) return;
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) return;
        if (r < ARCHIVE_WARN) return u.fail(index, archive_error(in.get(), "Cannot read the package"));
        if (index != claimed) continue;
        if (index >= u.names.size() || u.names[index] != name_hash(entry_name(entry)))
            return u.fail(index, "The package changed while it was unpacked");
        if (!u.dropped[index]) {
            if (u.cancel_seen(index)) return;
            if (auto failed = write_entry(u, index, in.get(), out, entry)) return u.fail(index, std::move(*failed));
        }
        claimed = u.next.fetch_add(1);
    }
}

int default_readers() {
    unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores, 1u, 4u));
}

}  // namespace

std::expected<void, std::string> extract_zip(const fs::path& archive_path, const fs::path& dest_in, int readers,
                                             const std::function<bool()>& cancelled) {
    std::error_code ec;
    // The folder's own path is resolved first, so that links above it (a
    // home folder that is a link) are not taken for links in the package:
    // only the archive's names are checked.
    fs::path dest = fs::canonical(dest_in, ec);
    if (ec) return std::unexpected(core::os_error_text(ec));

    // A package whose entry list breaks a rule, or that declares more than
    // the disk holds, is refused before anything is written; one that
    // writes more than it declares is stopped.
    auto surveyed = survey(archive_path, dest);
    if (!surveyed) return std::unexpected(surveyed.error());
    if (std::uint64_t free = free_space(dest); surveyed->declared > free)
        return std::unexpected("Not enough disk space: the package unpacks to " + std::to_string(surveyed->declared) +
                               " bytes and " + std::to_string(free) + " bytes are free");

    Unpack u;
    u.dest = dest;
    u.declared = surveyed->declared;
    u.names = std::move(surveyed->names);
    u.dropped = std::move(surveyed->dropped);
    u.mask = platform::current_umask();
    u.cancelled = &cancelled;
    if (readers <= 0) readers = default_readers();

    // One disk writer per reader. Each keeps the folders it made and sets
    // their times and modes when it is closed, which waits until every
    // reader has finished, so no later file changes a folder's time again.
    std::vector<ArchiveWriter> writers;
    for (int i = 0; i < readers; ++i) {
        std::lock_guard turn(g_disk_umask_turn);
        writers.emplace_back(archive_write_disk_new());
        if (!writers.back()) return std::unexpected(std::string("Out of memory"));
        // The entry names are checked by the survey and prefixed here;
        // libarchive additionally refuses to write through a link and any
        // remaining "..".
        archive_write_disk_set_options(writers.back().get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                                 ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    }
    {
        std::vector<std::jthread> others;
        for (int i = 1; i < readers; ++i)
            others.emplace_back([&u, &archive_path, out = writers[i].get()] {
                platform::set_thread_name("gl-unpack");
                read_entries(u, archive_path, out);
            });
        read_entries(u, archive_path, writers[0].get());
    }
    if (u.stop) return std::unexpected(u.failure);
    for (auto& out : writers)
        if (archive_write_close(out.get()) < ARCHIVE_WARN)
            return std::unexpected(write_error(out.get(), "Cannot finish the files"));
    return settle_folders(u);
}

void set_free_space_override(std::optional<std::uint64_t> bytes) {
    std::lock_guard lock(g_free_space_mutex);
    g_free_space_override = bytes;
}

std::optional<std::string> exe_path_problem(std::string_view exe) {
    const std::string refused = "The catalog entry's exe must name a file inside the tool folder: " + std::string(exe);
    if (exe.empty()) return std::nullopt;
    if (exe[0] == '/' || exe[0] == '\\' || (exe.size() >= 2 && exe[1] == ':')) return refused;
    std::size_t start = 0;
    while (start <= exe.size()) {
        std::size_t end = exe.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = exe.size();
        if (exe.substr(start, end - start) == "..") return refused;
        start = end + 1;
    }
    return std::nullopt;
}

std::expected<void, std::string> check_links_inside(const fs::path& folder) {
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return std::unexpected(core::os_error_text(ec));
    fs::recursive_directory_iterator it(root, ec), end;
    if (ec) return std::unexpected(core::os_error_text(ec));
    for (; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(core::os_error_text(ec));
        const fs::path link = it->path();
        std::error_code e;
        if (!fs::is_symlink(fs::symlink_status(link, e))) continue;
        // The link's own name: fs::relative would follow the link itself.
        const std::string name = link.lexically_relative(root).generic_string();
        // The target as the system would follow it: every link on the way,
        // chains included, resolved on disk; a missing rest taken as written.
        fs::path to = fs::read_symlink(link, e);
        fs::path resolved;
        if (!e) resolved = fs::weakly_canonical(to.is_absolute() ? to : link.parent_path() / to, e);
        if (e) return std::unexpected("Link " + name + " cannot be resolved: " + core::os_error_text(e));
        if (!within(root, resolved)) return std::unexpected("Link " + name + " points outside the tool folder");
    }
    return {};
}

namespace {

// What the top of an unpacked package that was left as it is holds, when
// the exe is only found inside one of its folders: the hint of the refusal.
std::string exe_elsewhere_hint(const fs::path& folder, std::string_view exe) {
    std::error_code ec;
    std::vector<std::string> top;
    std::string holder;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        top.push_back(core::path_text(it->path().filename()));
        std::error_code e;
        if (holder.empty() && fs::is_directory(fs::symlink_status(it->path(), e)) &&
            fs::exists(fs::symlink_status(it->path() / core::path_from_text(exe), e)))
            holder = top.back();
    }
    if (ec || holder.empty() || top.size() < 2) return "";
    std::sort(top.begin(), top.end());
    std::string beside;
    for (const auto& name : top) {
        if (name == holder) continue;
        beside += (beside.empty() ? "" : ", ") + name;
    }
    return " (it is at " + holder + "/" + std::string(exe) + ", but " + holder +
           " is not moved up because the package also holds " + beside + " at its top)";
}

}  // namespace

std::expected<void, std::string> unpack_package(const fs::path& archive_path, const fs::path& folder,
                                                std::string_view exe, int readers,
                                                const std::function<bool()>& cancelled) {
    if (auto unpacked = extract_zip(archive_path, folder, readers, cancelled); !unpacked)
        return std::unexpected("Unpack failed: " + unpacked.error());
    flatten_single_top_folder(folder);
    if (auto links = check_links_inside(folder); !links) return std::unexpected("Unpack failed: " + links.error());
    if (exe.empty()) return {};
    const fs::path staged_exe = folder / core::path_from_text(exe);
    std::error_code ec;
    if (!fs::exists(staged_exe, ec))
        return std::unexpected("Package does not contain " + std::string(exe) + exe_elsewhere_hint(folder, exe));
    // Zips made on systems without Unix modes carry none: the exe (and only
    // the exe) is made runnable.
    if (fs::is_regular_file(staged_exe, ec)) {
        fs::permissions(staged_exe, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add, ec);
        if (ec) return std::unexpected("Cannot make " + std::string(exe) + " executable: " + core::os_error_text(ec));
    }
    return {};
}

}  // namespace gl::install
