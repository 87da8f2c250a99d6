// Files and folders created with exact permission bits, and the limits and
// masks that unpacking needs, without ever changing the process umask.
#include "platform/platform.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace gl::platform {

unsigned current_umask() {
    // umask() can only be read by setting it, which races with every other
    // thread that creates a file; the kernel reports it here instead.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("Umask:")) continue;
        try {
            return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
        } catch (...) {
            break;
        }
    }
    return 022;
}

std::size_t path_max() { return PATH_MAX; }

std::FILE* open_file_for_writing(const std::filesystem::path& path, unsigned mode) {
    // Created owner-only, then widened to exactly `mode`: at no moment does
    // the file carry more than was asked, whatever the umask is just then.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    if (::fchmod(fd, static_cast<mode_t>(mode & 0777)) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}

std::FILE* open_file_for_appending(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "ab");
    if (!f) {
        int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}

std::expected<bool, std::string> create_dir_with_mode(const std::filesystem::path& dir, unsigned mode) {
    if (::mkdir(dir.c_str(), 0700) != 0) {
        if (errno == EEXIST) return false;
        return std::unexpected(os_error_text(errno));
    }
    if (::chmod(dir.c_str(), static_cast<mode_t>(mode & 0777)) != 0) return std::unexpected(os_error_text(errno));
    return true;
}

std::expected<void, std::string> create_dirs_with_mode(const std::filesystem::path& dir, unsigned mode) {
    std::filesystem::path made;
    for (const auto& part : dir) {
        made /= part;
        if (part.empty() || part == made.root_path()) continue;
        auto r = create_dir_with_mode(made, mode);
        if (!r) return std::unexpected(r.error());
        if (*r) continue;
        struct stat st {};
        if (::stat(made.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
        if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(ENOTDIR));
    }
    return {};
}

}  // namespace gl::platform
