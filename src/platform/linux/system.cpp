#include "platform/platform.hpp"
#include "platform/linux/posix.hpp"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/random.h>
#include <system_error>

namespace gl::platform {

std::expected<void, std::string> random_bytes(unsigned char* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::getrandom(out + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    return {};
}

void set_thread_name(std::string_view name) {
    std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

void ignore_broken_pipe() {
    // Children get the default action back at their start (see start_child).
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace gl::platform

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gl::platform {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
    if (err == 0) err = write_all(fd, bytes);
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return std::unexpected(os_error_text(err));
    return {};
}

std::expected<bool, std::string> create_private_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) {
        ::chmod(dir.c_str(), 0700);  // in case the umask took bits away from the owner
        return true;
    }
    int err = errno;
    struct stat st {};
    if (err != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(os_error_text(err));
    // A folder of ours that was made (or opened up) earlier with room for
    // others is narrowed to the user alone.
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && ::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected(os_error_text(errno));
    return false;
}

std::vector<std::string> gui_session_variables() {
    // X11 and Wayland displays, the X cookie file when it is not the default
    // one, the runtime folder Wayland's socket lives in, and the session bus
    // a window's toolkit talks to.
    return {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};
}

}  // namespace gl::platform
