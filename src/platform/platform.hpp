#pragma once
// Every call into the operating system that the launcher's modules need, as
// free functions. linux/ holds the implementation built here; a windows/
// folder provides the same functions on that system.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace gl::platform {

// Name of the running system as it appears in messages ("Linux").
const char* system_name();

// Full path of the running executable, when it can be determined.
std::optional<std::filesystem::path> executable_path();

// The user's home folder ($HOME, else the password database).
std::optional<std::filesystem::path> home_dir();

// Suffix of executable files on this system ("" here, ".exe" on Windows).
const char* exe_suffix();

}  // namespace gl::platform

// --- starting programs, desktop entries, opening links (launch/detect) ------
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace gl::platform {

// The end of a started child process, as seen by its reaper thread.
struct ChildExit {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
};
// Blocks until the child behind `exit` has ended and been reaped.
void wait_child_exit(ChildExit& exit);

struct StartRequest {
    std::filesystem::path program;                          // full path unless search_path
    std::vector<std::string> args;                          // after argv[0]
    std::filesystem::path working_dir;                      // empty: the launcher's own
    std::vector<std::pair<std::string, std::string>> env;   // set on top of the launcher's environment
    bool search_path = false;                               // look `program` up on PATH
};
struct StartedChild {
    int pid = 0;
    std::shared_ptr<ChildExit> exit;  // becomes `ended` once the child is reaped
};
// Starts a program directly (no shell) without waiting. A thread reaps the
// child when it ends, so no zombie stays; the child outlives the launcher.
// The error is the system's text.
std::expected<StartedChild, std::string> start_child(const StartRequest& request);

// Hands one argument to the desktop's opener (xdg-open, found on PATH),
// directly and without waiting.
std::expected<void, std::string> open_with_desktop(const std::string& target);

// Sends SIGTERM (or SIGKILL with `force`) to every live process whose image
// name (last component of its executable, else its process name) is `image`.
// Answers how many processes were signalled; the error is the system's text
// when every signal failed.
std::expected<int, std::string> signal_processes_named(const std::string& image, bool force);

// An installed program as the desktop describes it: one desktop entry.
struct UninstallRecord {
    std::string display_name;                  // Name
    std::optional<std::string> install_location;  // Path
    std::optional<std::string> display_icon;      // program of Exec, quotes removed
};
// Desktop entries of each $XDG_DATA_DIRS folder + /applications in order, then
// $XDG_DATA_HOME/applications; files in name order. Unreadable files, files
// that are not UTF-8 and entries without a Name are left out.
std::vector<UninstallRecord> uninstall_records();
// The program of a desktop entry's Exec value: the first word, quotes removed.
std::string desktop_exec_program(std::string_view exec);

// Full Unicode lower-casing of UTF-8 text; invalid UTF-8 gives nothing.
std::optional<std::string> utf8_lower(std::string_view text);

}  // namespace gl::platform

// --- files of the launcher's self-update (update) ------------------------------
#include <expected>

namespace gl::platform {

// Flushes a written file's data to the disk; the error is the system's text.
std::expected<void, std::string> sync_file(const std::filesystem::path& path);

}  // namespace gl::platform

// --- processes and their windows (install) -------------------------------------
namespace gl::platform {

struct ProcessEntry {
    int pid = 0;
    // Last component of the executable's path; the process name when the
    // executable link cannot be read.
    std::string image_name;
};
// Every process visible in /proc. The error is the system's text.
std::expected<std::vector<ProcessEntry>, std::string> process_snapshot();

// Full path of a process's executable, when it can be read.
std::optional<std::filesystem::path> process_image_path(int pid);

// Whether the process shows a viewable top-level window (X11 client list and
// _NET_WM_PID). True whenever that cannot be told: no display, no client list.
bool process_has_visible_window(int pid);

// Ends a process at once (SIGKILL). The error is the system's text.
std::expected<void, std::string> kill_process(int pid);

// Waits up to `timeout_ms` for a process to end (gone or a zombie); answers
// whether it ended.
bool wait_process_end(int pid, int timeout_ms);

}  // namespace gl::platform

// --- random bytes and thread names (agent) -------------------------------------
#include <cstddef>
#include <string_view>

namespace gl::platform {

// Fills `out` with `size` bytes from the system's cryptographic random source.
// The error is the system's text.
std::expected<void, std::string> random_bytes(unsigned char* out, std::size_t size);

// Names the calling thread for debuggers and process listings; the system
// keeps at most 15 bytes, so longer names are cut.
void set_thread_name(std::string_view name);

}  // namespace gl::platform

// --- the agent's discovery file (agent) ------------------------------------------
namespace gl::platform {

// The id of the running process.
std::uint32_t current_pid();

// Creates or truncates `path` readable and writable by the user alone (also
// when it existed with wider permissions) and writes `bytes`. The error is
// the system's text.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Creates `dir` (not its parents) accessible by the user alone. Answers false
// when it existed already; the error is the system's text.
std::expected<bool, std::string> create_private_dir(const std::filesystem::path& dir);

}  // namespace gl::platform
