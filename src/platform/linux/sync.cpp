/*
 * Flushes an existing file through a short-lived descriptor of its own, so data already written
 * through other descriptors reaches the disk too.
 */
#include "platform/platform.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace gl::platform {

namespace {
std::string sync_error(int code) {
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}
}  // namespace

std::expected<void, std::string> sync_file(const std::filesystem::path& path) {
    // Read access is enough for fsync on Linux; without O_CREAT a missing path is an error.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(sync_error(errno));
    // The code is saved here because close may overwrite errno.
    int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (err != 0) return std::unexpected(sync_error(err));
    return {};
}

}  // namespace gl::platform
