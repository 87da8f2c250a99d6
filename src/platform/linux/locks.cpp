// Lock files: flock on a descriptor of our own. The lock belongs to the open
// file description, so the kernel lets go of it when the last descriptor
// closes, also when the process is killed.
#include "platform/platform.hpp"
#include "platform/common/shared.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace gl::platform {

void detail::close_native_handle(std::intptr_t handle) noexcept { ::close(static_cast<int>(handle)); }

namespace {

// Read-only is enough for flock, and opens a lock file that someone made
// read-only; O_NONBLOCK keeps a FIFO put in its place from holding us up.
int open_lock_file(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
}

// One try: 0 when the lock is taken, else the errno value (EWOULDBLOCK while
// another holder has it).
int try_flock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; }

std::unexpected<LockError> system_failure(std::string text) {
    return std::unexpected(LockError{LockError::Kind::system, std::move(text)});
}

std::unexpected<LockError> timed_out(const std::string& path_text) {
    return std::unexpected(LockError{LockError::Kind::timed_out, "timed out waiting for the lock on " + path_text});
}

}  // namespace

std::expected<FileLock, LockError> lock_file(const std::filesystem::path& path, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    const int fd = open_lock_file(path);
    if (fd < 0) return system_failure(os_error_text(errno));
    FileLock lock;
    lock.handle_ = fd;
    for (;;) {
        const int err = try_flock(fd);
        if (err == 0) return lock;
        if (err != EWOULDBLOCK && err != EINTR) return system_failure(os_error_text(err));
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                                  std::chrono::milliseconds(20)));
    }
    return timed_out(path_to_utf8(path).value_or(path.string()));
}

std::expected<std::optional<FileLock>, LockError> try_lock_file(const std::filesystem::path& path) {
    const int fd = open_lock_file(path);
    if (fd < 0) return system_failure(os_error_text(errno));
    FileLock lock;
    lock.handle_ = fd;
    int err = try_flock(fd);
    while (err == EINTR) err = try_flock(fd);
    if (err == 0) return std::optional<FileLock>(std::move(lock));
    if (err == EWOULDBLOCK) return std::optional<FileLock>();
    return system_failure(os_error_text(err));
}

}  // namespace gl::platform
