// Removing a folder tree whatever modes its entries carry. Every step works
// on descriptors opened without following links, so a link inside the tree
// is removed as a link and what it points at is never entered or changed.
#include "platform/common/owned.hpp"
#include "platform/platform.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace gl::platform {

namespace {

using Descriptor = OwnedValue<int, ::close, -1>;
using DirStream = Owned<DIR, ::closedir>;

constexpr mode_t kOwnerAll = S_IRWXU;

// The first failure met: the entry it concerns and the system's text.
struct FirstFailure {
    std::optional<std::string> text;
    void note(const std::filesystem::path& where, int code) {
        if (!text) text = where.string() + ": " + os_error_text(code);
    }
};

// Lets the owner list, enter and change the folder behind `dir` (a
// descriptor opened with O_PATH on the folder itself, never through a link).
// Only the folder's own modes change; the kernel resolves the descriptor's
// /proc entry to exactly that folder.
int open_up(int dir) {
    struct stat st {};
    if (::fstat(dir, &st) != 0) return errno;
    if ((st.st_mode & kOwnerAll) == kOwnerAll) return 0;
    const std::string self = "/proc/self/fd/" + std::to_string(dir);
    if (::chmod(self.c_str(), (st.st_mode & 07777) | kOwnerAll) != 0) return errno;
    return 0;
}

void remove_inside(int parent, const std::filesystem::path& where, FirstFailure& failure);

// Removes the entry `name` of the folder `parent`; a folder with all it holds.
void remove_entry(int parent, const char* name, const std::filesystem::path& where, FirstFailure& failure) {
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) failure.note(where, errno);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        Descriptor dir(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) {
            // Replaced by something else since it was looked at: unlinked below.
            if (errno != ENOTDIR && errno != ELOOP) {
                failure.note(where, errno);
                return;
            }
        } else {
            if (int err = open_up(dir.get())) {
                failure.note(where, err);
                return;
            }
            remove_inside(dir.get(), where, failure);
            if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) failure.note(where, errno);
            return;
        }
    }
    if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT) failure.note(where, errno);
}

// Removes every entry of the folder behind `dir` (an O_PATH descriptor).
void remove_inside(int dir, const std::filesystem::path& where, FirstFailure& failure) {
    Descriptor listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) {
        failure.note(where, errno);
        return;
    }
    DirStream stream(::fdopendir(listing.get()));
    if (!stream) {
        failure.note(where, errno);
        return;
    }
    listing.release();  // the stream closes it
    // Names first, removals after: a folder's listing is not stable while it
    // changes.
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
        if (!entry) {
            if (errno != 0) failure.note(where, errno);
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    // The listing is closed before going deeper, so that each level of a
    // deep tree holds one descriptor only.
    stream.reset();
    for (const auto& name : names) remove_entry(dir, name.c_str(), where / name, failure);
}

}  // namespace

std::expected<void, std::string> remove_tree(const std::filesystem::path& given) {
    FirstFailure failure;
    const std::filesystem::path path = given.has_filename() ? given : given.parent_path();
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    Descriptor folder(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        if (errno == ENOENT) return {};
        failure.note(parent, errno);
        return std::unexpected(*failure.text);
    }
    remove_entry(folder.get(), path.filename().c_str(), path, failure);
    if (failure.text) return std::unexpected(*failure.text);
    return {};
}

}  // namespace gl::platform
