// FileLock's ownership; each system closes its own kind of handle.
#include "platform/common/shared.hpp"
#include "platform/platform.hpp"

#include <utility>

namespace gl::platform {

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (handle_ != -1) detail::close_lock_handle(handle_);
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    // Closing the descriptor or handle releases its lock.
    if (handle_ != -1) detail::close_lock_handle(handle_);
}

}  // namespace gl::platform
