// Processes from /proc, their windows from the X server's client list, and
// ending a process and waiting for it.
#include "platform/common/owned.hpp"
#include "platform/platform.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace gl::platform {

namespace {

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// The fields of /proc/<pid>/stat after the process name: "S ppid ...".
// Empty when the process is gone. The name in parentheses may hold spaces
// and parentheses, so the fields start after the last ")".
std::string stat_tail(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return {};
    return line.substr(close + 2);
}

// The state letter, or 0 when the process is gone.
char process_state(int pid) {
    std::string tail = stat_tail(pid);
    return tail.empty() ? 0 : tail[0];
}

// Xlib reports errors (for example a window that vanished between listing
// and querying) through a process-wide handler whose default ends the
// program; this one ignores them: a failed query reads as "no value".
int ignore_x_error(Display*, XErrorEvent*) { return 0; }
std::mutex g_x_mutex;

using DisplayConnection = Owned<Display, XCloseDisplay>;

// A 32-bit-format property as a list of longs; empty when absent.
std::vector<unsigned long> long_property(Display* d, Window w, Atom prop, Atom type, bool* present) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    int rc = XGetWindowProperty(d, w, prop, 0, 1L << 20, False, type, &actual, &format, &count, &after, &data);
    if (present) *present = rc == Success && actual != None && format == 32;
    if (rc == Success && data && format == 32) {
        auto* values = reinterpret_cast<unsigned long*>(data);
        out.assign(values, values + count);
    }
    if (data) XFree(data);
    return out;
}

// The parent's id, 0 when it cannot be read.
int parent_of(int pid) {
    std::string tail = stat_tail(pid);
    return tail.size() > 2 ? std::atoi(tail.c_str() + 2) : 0;
}

}  // namespace

std::expected<std::vector<ProcessEntry>, std::string> process_snapshot() {
    DIR* dir = ::opendir("/proc");
    if (!dir) return std::unexpected(os_error_text(errno));
    const int self = static_cast<int>(::getpid());
    std::vector<ProcessEntry> out;
    while (dirent* e = ::readdir(dir)) {
        if (!all_digits(e->d_name)) continue;
        ProcessEntry p;
        p.pid = std::atoi(e->d_name);
        if (p.pid <= 0 || p.pid == self) continue;
        char state = process_state(p.pid);
        if (state == 0 || state == 'Z' || state == 'X') continue;  // gone meanwhile, or a zombie
        p.image_path = process_image_path(p.pid);
        struct stat st {};
        if (::stat(("/proc/" + std::to_string(p.pid)).c_str(), &st) != 0) continue;  // gone meanwhile
        p.own_user = st.st_uid == ::getuid();
        p.parent_pid = parent_of(p.pid);
        if (p.image_path) {
            p.image_name = p.image_path->filename().string();
        } else {
            std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
            if (!comm || !std::getline(comm, p.image_name) || p.image_name.empty()) continue;
        }
        out.push_back(std::move(p));
    }
    ::closedir(dir);
    return out;
}

namespace {

// A path with its links and "." / ".." resolved, as far as it exists.
std::filesystem::path resolved(const std::filesystem::path& p) {
    std::error_code ec;
    auto r = std::filesystem::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : r;
}

bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

// The web view's helper programs, started by the launcher itself.
bool is_own_helper(const ProcessEntry& p, int self) {
    return p.parent_pid == self && p.image_name.starts_with("WebKit");
}

}  // namespace

std::expected<std::vector<std::vector<ProcessEntry>>, std::string> processes_running_each(
    const std::vector<std::filesystem::path>& programs) {
    auto all = process_snapshot();
    if (!all) return std::unexpected(all.error());
    std::vector<std::filesystem::path> wanted;
    for (const auto& program : programs) wanted.push_back(resolved(program));
    const auto own_exe = executable_path();
    const auto own = own_exe ? std::optional(resolved(*own_exe)) : std::nullopt;
    const int self = static_cast<int>(::getpid());
    std::vector<std::vector<ProcessEntry>> out(programs.size());
    for (auto& p : *all) {
        if (!p.own_user || !p.image_path || is_own_helper(p, self)) continue;
        auto exe = resolved(*p.image_path);
        if (own && exe == *own) continue;
        for (std::size_t i = 0; i < wanted.size(); ++i)
            if (exe == wanted[i]) out[i].push_back(p);
    }
    return out;
}

std::expected<std::vector<ProcessEntry>, std::string> processes_inside(const std::filesystem::path& folder) {
    auto all = process_snapshot();
    if (!all) return std::unexpected(all.error());
    const auto root = resolved(folder);
    std::vector<ProcessEntry> out;
    for (auto& p : *all) {
        if (!p.own_user) continue;
        bool in = p.image_path && inside(resolved(*p.image_path), root);
        if (!in) {
            std::error_code ec;
            auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(p.pid) + "/cwd", ec);
            in = !ec && inside(resolved(cwd), root);
        }
        if (in) out.push_back(std::move(p));
    }
    return out;
}

std::optional<std::filesystem::path> process_image_path(int pid) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec || target.empty()) return std::nullopt;
    // A replaced or deleted executable still names the running image.
    std::string text = target.string();
    const std::string_view deleted = " (deleted)";
    if (text.size() > deleted.size() && text.ends_with(deleted)) text.resize(text.size() - deleted.size());
    return std::filesystem::path(text);
}

std::expected<void, std::string> signal_process(int pid, bool force) {
    if (::kill(pid, force ? SIGKILL : SIGTERM) != 0 && errno != ESRCH) return std::unexpected(os_error_text(errno));
    return {};
}

// Process id of the X client that created `w`, from the X resource
// extension; -1 when the server cannot tell (no extension, remote client).
static long client_pid_of_window(Display* d, Window w) {
    int event_base = 0, error_base = 0;
    if (!XResQueryExtension(d, &event_base, &error_base)) return -1;
    XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(d, 1, &spec, &count, &values) != Success) return -1;
    long pid = -1;
    for (long i = 0; i < count; ++i) {
        if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) {
            pid = XResGetClientPid(&values[i]);
            break;
        }
    }
    XResClientIdsDestroy(count, values);
    return pid;
}

bool process_has_visible_window(int pid) {
    std::lock_guard lock(g_x_mutex);
    Display* d = XOpenDisplay(nullptr);
    if (!d) return true;
    DisplayConnection closer(d);
    auto old_handler = XSetErrorHandler(ignore_x_error);

    bool visible = false;
    Atom client_list = XInternAtom(d, "_NET_CLIENT_LIST", True);
    Atom wm_pid = XInternAtom(d, "_NET_WM_PID", False);
    Atom wm_state = XInternAtom(d, "WM_STATE", False);
    bool listed = false;
    std::vector<unsigned long> clients;
    if (client_list != None)
        clients = long_property(d, DefaultRootWindow(d), client_list, XA_WINDOW, &listed);
    if (!listed) {
        // A window manager that manages no window yet may not publish the
        // list at all: its check window says it is there.
        Atom wm_check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
        bool has_wm = false;
        if (wm_check != None) long_property(d, DefaultRootWindow(d), wm_check, XA_WINDOW, &has_wm);
        listed = has_wm;
    }
    if (!listed || wm_pid == None) {
        // No window manager publishes its clients: nothing can be told.
        visible = true;
    } else {
        for (unsigned long w : clients) {
            bool has_pid = false;
            auto pids = long_property(d, static_cast<Window>(w), wm_pid, XA_CARDINAL, &has_pid);
            bool shown = false;
            XWindowAttributes attrs{};
            if (XGetWindowAttributes(d, static_cast<Window>(w), &attrs) && attrs.map_state == IsViewable) {
                shown = true;
            } else if (wm_state != None) {
                // A minimised window is unmapped but still the user's window.
                bool has_state = false;
                auto state = long_property(d, static_cast<Window>(w), wm_state, wm_state, &has_state);
                shown = has_state && !state.empty() && state[0] == 3 /* IconicState */;
            }
            if (!shown) continue;
            if (!has_pid || pids.empty()) {
                // The window does not name its process: ask the X server which
                // local process owns the client that made it.
                long owner = client_pid_of_window(d, static_cast<Window>(w));
                if (owner < 0) {
                    // Whose window it is cannot be told, so it may be this
                    // process's: never end a process on a guess.
                    visible = true;
                    break;
                }
                pids.assign(1, static_cast<unsigned long>(owner));
            }
            if (static_cast<long>(pids[0]) == pid) {
                visible = true;
                break;
            }
        }
    }
    XSync(d, False);
    XSetErrorHandler(old_handler);
    return visible;
}

bool wait_process_end(int pid, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
#ifdef SYS_pidfd_open
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        bool ended = false;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd pfd{fd, POLLIN, 0};
            int rc = ::poll(&pfd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
            if (rc > 0) { ended = true; break; }
            if (rc == 0) break;
            if (errno != EINTR) break;
        }
        ::close(fd);
        if (ended) return true;
        char s = process_state(pid);
        return s == 0 || s == 'Z' || s == 'X';
    }
    if (errno == ESRCH) return true;
#endif
    for (;;) {
        char s = process_state(pid);
        if (s == 0 || s == 'Z' || s == 'X') return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace gl::platform
