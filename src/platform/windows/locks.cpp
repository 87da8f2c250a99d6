// Lock files: LockFileEx on a handle of our own. Windows lets go of a
// handle's locks when it closes, and of a process's when the process ends.
#include "platform/platform.hpp"
#include "platform/common/shared.hpp"
#include "platform/windows/text.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace gl::platform {

void detail::close_native_handle(std::intptr_t handle) noexcept { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

namespace {

// Shared for reading, writing and deleting: the lock, not the sharing mode,
// keeps the other processes out.
HANDLE open_lock_file(const std::filesystem::path& path) {
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// One try: 0 when the lock is taken, else the error code
// (ERROR_LOCK_VIOLATION or ERROR_IO_PENDING while another holder has it).
DWORD try_lock(HANDLE h) {
    // The whole range a file can have: it conflicts with any other lock on
    // the file, whichever bytes that one covers.
    OVERLAPPED at{};
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at)) return 0;
    return GetLastError();
}

bool held_elsewhere(DWORD err) { return err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING; }

std::unexpected<LockError> system_failure(std::string text) {
    return std::unexpected(LockError{LockError::Kind::system, std::move(text)});
}

std::unexpected<LockError> timed_out(const std::string& path_text) {
    return std::unexpected(LockError{LockError::Kind::timed_out, "timed out waiting for the lock on " + path_text});
}

}  // namespace

std::expected<FileLock, LockError> lock_file(const std::filesystem::path& path, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    HANDLE h = open_lock_file(path);
    if (h == INVALID_HANDLE_VALUE) return system_failure(win::last_error_text());
    FileLock lock;
    lock.handle_ = reinterpret_cast<std::intptr_t>(h);
    for (;;) {
        const DWORD err = try_lock(h);
        if (err == 0) return lock;
        if (!held_elsewhere(err)) return system_failure(os_error_text(static_cast<int>(err)));
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                                  std::chrono::milliseconds(20)));
    }
    return timed_out(path_to_utf8(path).value_or("(a path that is not UTF-8)"));
}

std::expected<std::optional<FileLock>, LockError> try_lock_file(const std::filesystem::path& path) {
    HANDLE h = open_lock_file(path);
    if (h == INVALID_HANDLE_VALUE) return system_failure(win::last_error_text());
    FileLock lock;
    lock.handle_ = reinterpret_cast<std::intptr_t>(h);
    const DWORD err = try_lock(h);
    if (err == 0) return std::optional<FileLock>(std::move(lock));
    if (held_elsewhere(err)) return std::optional<FileLock>();
    return system_failure(os_error_text(static_cast<int>(err)));
}

}  // namespace gl::platform
