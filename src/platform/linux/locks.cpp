// Lock files: flock on a descriptor of our own. The lock belongs to the open
// file description, so the kernel lets go of it when the last descriptor
// closes, also when the process is killed.
#include "platform/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace gl::platform {

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (handle_ != -1) ::close(static_cast<int>(handle_));
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    if (handle_ != -1) ::close(static_cast<int>(handle_));
}

std::expected<FileLock, std::string> lock_file(const std::filesystem::path& path, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    // Read-only is enough for flock, and opens a lock file that someone made
    // read-only; O_NONBLOCK keeps a FIFO put in its place from holding us up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    FileLock lock;
    lock.handle_ = fd;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
        const int err = errno;
        if (err != EWOULDBLOCK && err != EINTR) return std::unexpected(os_error_text(err));
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                                  std::chrono::milliseconds(20)));
    }
    return std::unexpected("timed out waiting for the lock on " + path_to_utf8(path).value_or(path.string()));
}

}  // namespace gl::platform
