// The standard streams of a line protocol: input read straight from its
// descriptor, output kept on a descriptor of its own.
#include "platform/platform.hpp"
#include "platform/linux/posix.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace gl::platform {

namespace {
// Passes the original standard output from the reserving call to later writes through g_reserved,
// so reserving must come first: writes fail while it is -1. Reading input shares none of this
// state.
std::atomic<int> g_reserved{-1};
std::atomic<bool> g_reserved_failed{false};
}  // namespace

std::expected<void, std::string> reserve_standard_output() {
    if (g_reserved.load() >= 0) return std::unexpected(std::string("standard output is already reserved"));
    // The minimum of 3 keeps the copy off the standard numbers: with descriptor 0 closed, a plain
    // dup would return 0.
    int copy = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return std::unexpected(os_error_text(errno));
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        // Saved first, since close may overwrite errno.
        int err = errno;
        ::close(copy);
        return std::unexpected(os_error_text(err));
    }
    g_reserved.store(copy);
    return {};
}

std::expected<void, std::string> write_reserved_output(std::string_view bytes) {
    const int fd = g_reserved.load();
    if (fd < 0) return std::unexpected(std::string("standard output was not reserved"));
    if (g_reserved_failed.load()) return std::unexpected(std::string("standard output is closed"));
    if (int err = write_all(fd, bytes); err != 0) {
        // Nothing clears this flag, so one failed write ends output for good.
        g_reserved_failed.store(true);
        return std::unexpected(os_error_text(err));
    }
    return {};
}

std::expected<std::size_t, std::string> read_standard_input(char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer, size);
        // A `size` of 0 also gives 0, which looks like the end of input.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(os_error_text(errno));
    }
}

}  // namespace gl::platform
