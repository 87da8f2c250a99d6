#include "platform/platform.hpp"
#include "platform/linux/posix.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace gl::platform {


std::expected<void, std::string> create_file_with_mode(const std::filesystem::path& path, std::string_view bytes,
                                                       unsigned mode) {
    const mode_t bits = static_cast<mode_t>(mode & 0777);
    // O_EXCL: never write through a file (or link) that someone else put there.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    auto fail = [&](int err) -> std::expected<void, std::string> {
        ::close(fd);
        ::unlink(path.c_str());
        return std::unexpected(os_error_text(err));
    };
    // The umask may have narrowed the bits at creation; set them exactly while
    // the file is still empty.
    if (::fchmod(fd, bits) != 0) return fail(errno);
    if (const int err = write_all(fd, bytes)) return fail(err);
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        return std::unexpected(os_error_text(err));
    }
    return {};
}

}  // namespace gl::platform
