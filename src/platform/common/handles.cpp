// Ownership of the descriptors (Linux) and handles (Windows) that FileLock
// and RegularFile hold as integers; each system closes its own kind.
#include "platform/common/shared.hpp"
#include "platform/platform.hpp"

#include <utility>

namespace gl::platform {

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (handle_ != -1) detail::close_native_handle(handle_);
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    // Closing the descriptor or handle releases its lock.
    if (handle_ != -1) detail::close_native_handle(handle_);
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : handle(std::exchange(other.handle, -1)), size(other.size) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        if (handle != -1) detail::close_native_handle(handle);
        handle = std::exchange(other.handle, -1);
        size = other.size;
    }
    return *this;
}

RegularFile::~RegularFile() {
    if (handle != -1) detail::close_native_handle(handle);
}

}  // namespace gl::platform
