// Errors, whole-file reads, and replacing writes through a temporary file.
#include "platform/platform.hpp"
#include "platform/common/shared.hpp"
#include "platform/linux/posix.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace gl::platform {

std::string os_error_text(int code) { return detail::coded_error_text(std::system_category().message(code), code); }

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

namespace {

std::unexpected<FileError> system_error(int code) {
    return std::unexpected(FileError{FileError::Kind::system, os_error_text(code)});
}

std::unexpected<FileError> too_large_error(std::size_t limit) {
    return std::unexpected(FileError{FileError::Kind::too_large, "larger than " + std::to_string(limit) + " bytes"});
}

// Reads an open file to its end; more than `limit` bytes fail as too large.
std::expected<std::string, FileError> read_to_end(int fd, std::size_t limit) {
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error(errno);
        }
        if (n == 0) break;
        if (data.size() + static_cast<std::size_t>(n) > limit) return too_large_error(limit);
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

}  // namespace

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    auto f = open_regular_file(path);
    if (!f) {
        if (f.error().kind == FileError::Kind::not_regular)
            return std::unexpected(path.string() + " is not a regular file");
        return std::unexpected(f.error().message);
    }
    auto data = read_to_end(static_cast<int>(f->handle), std::string().max_size());
    if (!data) return std::unexpected(data.error().message);
    return std::move(*data);
}

std::expected<RegularFile, FileError> open_regular_file(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer; the
    // type is then checked on the descriptor, so a swap after a check by
    // path cannot slip through.
    RegularFile f;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return system_error(errno);
    f.handle = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return system_error(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(FileError{FileError::Kind::not_regular, "not a regular file"});
    // Reads of a regular file never block; clear the flag for plain reads.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    f.size = static_cast<std::uint64_t>(st.st_size);
    return f;
}

bool read_at(const RegularFile& file, std::uint64_t offset, std::size_t size, void* out) {
    auto* p = static_cast<char*>(out);
    while (size > 0) {
        ssize_t n = ::pread(static_cast<int>(file.handle), p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
    auto f = open_regular_file(path);
    if (!f) return std::unexpected(f.error());
    if (f->size > limit) return too_large_error(limit);
    // The size is only a hint (files under /proc report 0): read to the end,
    // one byte past the limit at most.
    return read_to_end(static_cast<int>(f->handle), limit);
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path tmp = path;
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // Owner-only at creation, then exactly 0644: the umask (which another
    // thread may hold at 0 for a moment) never decides the file's mode.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    if (::fchmod(fd, 0644) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(os_error_text(err));
    }
    if (const int err = write_all(fd, bytes)) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(os_error_text(err));
    }
    int err = ::fsync(fd) == 0 ? 0 : errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return std::unexpected(os_error_text(err));
    }
    return {};
}

std::expected<void, std::string> replace_executable(const std::filesystem::path& target,
                                                    const std::filesystem::path& replacement,
                                                    const std::filesystem::path&) {
    // One step: the running program keeps the old file open until it ends.
    if (::rename(replacement.c_str(), target.c_str()) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

std::expected<bool, std::string> owned_by_current_user(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
    return st.st_uid == ::geteuid();
}

std::expected<void, std::string> sync_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (err != 0) return std::unexpected(os_error_text(err));
    return {};
}

}  // namespace gl::platform
