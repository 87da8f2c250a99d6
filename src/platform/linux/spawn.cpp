// Starting child programs directly (posix_spawn, never a shell) and reaping them.
#include "platform/common/owned.hpp"
#include "platform/platform.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <system_error>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace gl::platform {

namespace {

// Waits for the child on a thread of its own, so it never stays a zombie
// whether or not anybody watches it.
void start_reaper(pid_t pid, std::shared_ptr<ChildExit> exit) {
    auto reap = [pid, exit] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        {
            std::lock_guard lock(exit->mutex);
            exit->ended = true;
            exit->code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 0;
        }
        exit->cv.notify_all();
    };
    try {
        std::thread(reap).detach();
    } catch (const std::system_error&) {
        // No thread to spare: wait here rather than leave a zombie behind.
        reap();
    }
}

std::mutex g_env_mutex;
// Variables the launcher set for its own libraries; children never see them.
std::vector<std::string> g_own_variables;

// NAME=VALUE entries of the user's environment with `extra` set on top.
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> own;
    {
        std::lock_guard lock(g_env_mutex);
        own = g_own_variables;
    }
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [k, v] : extra)
            if (name == k) replaced = true;
        for (const auto& k : own)
            if (name == k) replaced = true;
        if (!replaced) out.emplace_back(entry);
    }
    for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
    return out;
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        // The child starts with default signal dispositions and an empty mask,
        // whatever the launcher's threads block or ignore, and in a session of
        // its own so that it outlives the launcher's terminal or process group.
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// A descriptor that closes when the start is over.
using Descriptor = OwnedValue<int, ::close, -1>;

// Opens the child's error file in the launcher, so that a failure is known
// before anything starts and an existing file is narrowed to the user alone.
// O_NONBLOCK keeps a FIFO without a reader from holding the start up; such
// a thing, or a device, is refused.
std::expected<void, std::string> open_error_file(const std::filesystem::path& path, Descriptor& out) {
    out.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
    if (!out) return std::unexpected(os_error_text(errno));
    if (out.get() < 3) {
        // A launcher started with a standard stream closed gets that number
        // back here; the child's own streams are set up over it, so move it.
        const int moved = ::fcntl(out.get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0) return std::unexpected(os_error_text(errno));
        out.reset(moved);
    }
    struct stat st {};
    if (::fstat(out.get(), &st) != 0) return std::unexpected(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(path.string() + " is not a regular file");
    if ((st.st_mode & 0777) != 0600 && ::fchmod(out.get(), 0600) != 0) return std::unexpected(os_error_text(errno));
    if (::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) & ~O_NONBLOCK) != 0)
        return std::unexpected(os_error_text(errno));
    return {};
}

}  // namespace

void set_launcher_variable(const std::string& name, const std::string& value) {
    if (std::getenv(name.c_str())) return;  // the user's own setting stands, and children keep it
    std::lock_guard lock(g_env_mutex);
    ::setenv(name.c_str(), value.c_str(), 1);
    g_own_variables.push_back(name);
}

std::expected<StartedChild, std::string> start_child(const StartRequest& request) {
    std::vector<std::string> argv_items;
    argv_items.push_back(request.program.string());
    for (const auto& a : request.args) argv_items.push_back(a);
    std::vector<std::string> env_items = merged_environment(request.env);
    auto argv = c_strings(argv_items);
    auto envp = c_strings(env_items);

    Descriptor error_file, output_file;
    if (!request.error_file.empty())
        if (auto opened = open_error_file(request.error_file, error_file); !opened)
            return std::unexpected(opened.error());
    if (!request.output_file.empty())
        if (auto opened = open_error_file(request.output_file, output_file); !opened)
            return std::unexpected(opened.error());

    // The actions run in this order in the child: the standard streams are
    // in place before the closing sweep, which would take the error file's
    // descriptor with it otherwise.
    SpawnSetup setup;
    auto add = [](int rc) -> std::expected<void, std::string> {
        if (rc != 0) return std::unexpected(os_error_text(rc));
        return {};
    };
    std::expected<void, std::string> actions;
    if (actions && !request.working_dir.empty())
        actions = add(posix_spawn_file_actions_addchdir_np(&setup.actions, request.working_dir.c_str()));
    if (actions && request.null_input)
        actions = add(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0));
    if (actions && request.null_output && !output_file)
        actions = add(posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0));
    if (actions && output_file)
        actions = add(posix_spawn_file_actions_adddup2(&setup.actions, output_file.get(), 1));
    if (actions && error_file)
        actions = add(posix_spawn_file_actions_adddup2(&setup.actions, error_file.get(), 2));
    // Descriptors the libraries opened without close-on-exec stay here.
    if (actions) actions = add(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));
    if (!actions) return std::unexpected(actions.error());

    pid_t pid = 0;
    int rc = request.search_path
                 ? ::posix_spawnp(&pid, request.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data())
                 : ::posix_spawn(&pid, request.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(os_error_text(rc));
    StartedChild child;
    child.pid = static_cast<int>(pid);
    child.exit = std::make_shared<ChildExit>();
    start_reaper(pid, child.exit);
    return child;
}

}  // namespace gl::platform
