#pragma once
// Every call into the operating system that the launcher's modules need, as
// free functions grouped by capability. linux/ and windows/ implement them for
// each system, common/ holds what both share. Text crossing this header is
// UTF-8 on every system; on Windows the layer converts to and from UTF-16 at
// each system call.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <array>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gl::platform {

// ---- errors ------------------------------------------------------------------

// "<the system's message> (os error <code>)"; `code` is an errno value on
// Linux and a GetLastError value on Windows.
std::string os_error_text(int code);
// The same shape for an errno value of the C library (fopen, fwrite,
// libarchive), which on Windows is not a GetLastError code.
std::string c_error_text(int code);

// ---- the system, the user, the launcher itself ---------------------------------

// Name of the running system as it appears in messages ("Linux").
const char* system_name();
// Suffix of executable files on this system ("" here, ".exe" on Windows).
const char* exe_suffix();
// Full path of the running executable, when it can be determined.
std::optional<std::filesystem::path> executable_path();
// The user's home folder: $HOME, else the password database; on Windows the
// profile folder the system reports (the known folder Profile).
std::optional<std::filesystem::path> home_dir();
// The folder that holds the launcher's data folder: LOCALAPPDATA when it is
// set, whatever its value (an empty one gives an empty path); else, on Linux,
// the user's local data folder ($XDG_DATA_HOME, else ~/.local/share); else
// the folder of the running executable; else ".".
std::filesystem::path data_base_dir();

// Makes a write to a pipe or socket whose reading end is closed fail with
// the system's "broken pipe" error instead of ending the process: Linux
// ignores SIGPIPE for the whole process. Programs started with start_child
// still begin with the default action. Windows has no such signal: nothing.
void ignore_broken_pipe();

// Environment variables a program started by another program needs to reach
// the user's graphical session (display, session bus), named so that an MCP
// client that passes only a few variables to the servers it starts can be
// told to pass these on. DISPLAY, WAYLAND_DISPLAY, XAUTHORITY,
// XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS on Linux; none on Windows,
// where a started program reaches the desktop without them.
std::vector<std::string> gui_session_variables();

// The value of an environment variable as UTF-8 text (Windows keeps the
// environment in UTF-16; the C library's narrow copy there is in the ANSI code
// page); nothing when it is unset. A value that is not valid UTF-16 on
// Windows gives nothing too.
std::optional<std::string> env_value(const std::string& name);

// Every variable of the process's environment as name and value, in the
// system's order (UTF-8 on Windows; bytes as they are on Linux). Windows'
// hidden per-drive entries ("=C:=C:\\work") and entries that are not valid
// UTF-16 are left out.
std::vector<std::pair<std::string, std::string>> environment();

// A path from UTF-8 text and back. Paths are UTF-16 inside on Windows, where
// constructing one from a narrow string would not read it as UTF-8. Text that
// is not valid UTF-8 gives nothing; a path that cannot be written as UTF-8
// (unpaired UTF-16 surrogates) gives nothing.
std::optional<std::filesystem::path> path_from_utf8(std::string_view text);
std::optional<std::string> path_to_utf8(const std::filesystem::path& path);

// ---- files ---------------------------------------------------------------------

// Reads a whole regular file (links followed) without ever blocking on a
// FIFO or a device; anything else fails with "<path> is not a regular file".
// Other errors are the system's text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Why open_regular_file or read_regular_file failed: callers decide by the
// kind, the message is the text for people.
struct FileError {
    enum class Kind {
        system,       // the system's text
        not_regular,  // "not a regular file": a folder, a FIFO, a device
        too_large,    // "larger than <limit> bytes"
    };
    Kind kind = Kind::system;
    std::string message;
};

// A regular file open for reading; closed when the record goes.
struct RegularFile {
    std::intptr_t handle = -1;  // the descriptor on Linux, the HANDLE on Windows
    std::uint64_t size = 0;
    RegularFile() = default;
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();
};
// Opens `path` for reading without ever blocking: the open does not wait on
// a FIFO or a device, and anything but a regular file (links followed) is
// refused as not_regular.
std::expected<RegularFile, FileError> open_regular_file(const std::filesystem::path& path);
// Reads exactly `size` bytes at `offset`; false when they are not all there.
bool read_at(const RegularFile& file, std::uint64_t offset, std::size_t size, void* out);
// A whole regular file of at most `limit` bytes; a longer one (also one that
// grows while read) is refused as too_large.
std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path, std::size_t limit);
// Writes `bytes` to a temporary file beside `path`, flushes it to the disk
// and renames it over `path`, so a reader sees either the old or the new
// content. The error is the system's text; no temporary file stays. Windows
// refuses to replace a file another program holds open: the rename is tried
// up to five times, 200 ms apart, while it fails that way.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes);
// Flushes a written file's data to the disk; the error is the system's text.
std::expected<void, std::string> sync_file(const std::filesystem::path& path);
// Puts the file `replacement` in place of the executable `target`, which may
// be running (the launcher's own), both in one folder. Linux renames it over
// `target` in one step; a running program goes on from the old file. Windows
// refuses to replace or delete a running executable but lets it be renamed:
// `target` is renamed to `aside` (in the same folder, a name that must not
// exist), then `replacement` to `target`, each rename written through; when
// the second rename fails the first is undone. A missing `target` is not an
// error: `replacement` takes its name. The file left at `aside` is for the
// caller to remove once nothing runs from it. The error is the system's text.
std::expected<void, std::string> replace_executable(const std::filesystem::path& target,
                                                    const std::filesystem::path& replacement,
                                                    const std::filesystem::path& aside);

// Sets the last-modified time of the file or folder at `path` (links
// followed). Windows opens a folder for it as its backup semantics allow,
// which the C library's call there does not. The error is the system's text.
std::expected<void, std::string> set_modified_time(const std::filesystem::path& path,
                                                   std::filesystem::file_time_type time);

// Creates `path`, which must not exist yet, with exactly the permission bits
// `mode` (0600 and the like; the umask does not widen or narrow it) before a
// byte is written, writes `bytes` and flushes them to the disk. On failure the
// new file is removed again. The error is the system's text; an existing
// `path` fails with the system's "File exists" text. Windows has no
// permission bits: there every `mode` argument of this section is ignored and
// a new file or folder takes the access rules of the folder it is made in.
std::expected<void, std::string> create_file_with_mode(const std::filesystem::path& path, std::string_view bytes,
                                                       unsigned mode);

// Whether the file or folder at `path` (links followed) belongs to the user
// the launcher runs as. Linux: its owner is the effective user. Windows: its
// owner is the user of the process's token or a group enabled in that token
// (an elevated administrator's new files may belong to Administrators). The
// error is the system's text.
std::expected<bool, std::string> owned_by_current_user(const std::filesystem::path& path);

// Creates or truncates `path` readable and writable by the user alone (also
// when it existed with wider permissions; on Windows, as the folder allows)
// and writes `bytes`. The error is the system's text.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Creates `dir` (not its parents) accessible by the user alone. Answers false
// when it existed already; an existing folder of the user's that others may
// enter is narrowed to the user alone. The error is the system's text.
std::expected<bool, std::string> create_private_dir(const std::filesystem::path& dir);

// The process umask, read without changing it (changing it to read it races
// with every thread that creates a file meanwhile). 022 when it cannot be
// read, and on Windows, which has none.
unsigned current_umask();

// The longest path the system's calls take, terminating zero included
// (MAX_PATH on Windows, whose plain paths are limited to it).
std::size_t path_max();

// Creates or truncates `path` for writing with exactly the permission bits
// `mode`, independent of the umask; the file never carries more than `mode`.
// Null with errno set on failure (the C library's code on every system).
std::FILE* open_file_for_writing(const std::filesystem::path& path, unsigned mode);
// Opens an existing file for writing at its end, its permissions as they
// are. Null with errno set on failure (a missing file included).
std::FILE* open_file_for_appending(const std::filesystem::path& path);

// Creates `dir` (not its parents) with exactly the permission bits `mode`.
// Answers false when it existed already; the error is the system's text.
std::expected<bool, std::string> create_dir_with_mode(const std::filesystem::path& dir, unsigned mode);
// Creates `dir` and every missing folder above it with exactly the
// permission bits `mode`; folders that exist are left as they are. The error
// is the system's text.
std::expected<void, std::string> create_dirs_with_mode(const std::filesystem::path& dir, unsigned mode);

// Removes `path` and, when it is a folder, everything in it, whatever the
// modes of what it holds: a folder its owner may not list, enter or change
// (0555, 0000) is opened up first, and on Windows the read-only attribute is
// cleared from each entry. Links (on Windows also junctions and other
// reparse points) are removed as links: nothing they point at is entered or
// changed. A missing `path` is not an error. The removal goes on past an
// entry that cannot go; the error names the first one, "<entry>: <the
// system's text>".
std::expected<void, std::string> remove_tree(const std::filesystem::path& path);

// ---- file locks ------------------------------------------------------------------

// Why a lock could not be taken.
struct LockError {
    enum class Kind {
        timed_out,  // another holder kept the lock for the whole wait
        system,     // the file could not be opened or locked: the system's text
    };
    Kind kind = Kind::system;
    // For people: "timed out waiting for the lock on <path>" or the system's text.
    std::string message;
};

// An exclusive lock on a lock file, held until the object goes or the process
// ends (also by force: the system lets go of it then). Move-only; a
// moved-from object holds nothing.
class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();
    bool held() const { return handle_ != -1; }

private:
    friend std::expected<FileLock, LockError> lock_file(const std::filesystem::path& path, int timeout_ms);
    friend std::expected<std::optional<FileLock>, LockError> try_lock_file(const std::filesystem::path& path);
    std::intptr_t handle_ = -1;  // the descriptor on Linux, the HANDLE on Windows
};
// Opens `path` (created when missing, readable and writable by the user
// alone; on Windows as its folder allows; its folder is not created) and
// takes an exclusive lock on it, trying again every 20 ms for at most
// `timeout_ms` (0 or less: once). A second lock on the same file is refused
// also within one process. Windows locks the file's bytes too: others cannot
// read or write it meanwhile. The file stays when the lock goes: removing it
// would let two processes hold locks on two files of one name. Fails with
// timed_out when another holder kept it, or system when the file cannot be
// opened or locked.
std::expected<FileLock, LockError> lock_file(const std::filesystem::path& path, int timeout_ms);
// The same lock, tried once: nothing when another holder has it, so that a
// caller can tell a lock that is taken from a file that cannot be opened
// (the error, always of kind system).
std::expected<std::optional<FileLock>, LockError> try_lock_file(const std::filesystem::path& path);

// ---- processes -------------------------------------------------------------------

// The id of the running process.
std::uint32_t current_pid();

struct ProcessEntry {
    int pid = 0;
    // Last component of the executable's path; the process name when the
    // executable cannot be read.
    std::string image_name;
    // The executable, when it can be read; a replaced or deleted file still
    // names the running image.
    std::optional<std::filesystem::path> image_path;
    bool own_user = false;  // runs as the launcher's own user
    int parent_pid = 0;
};
// Every live process (zombies left out; on Windows every process whose exit
// code is not the still-active 259) but the launcher itself. The error is the
// system's text.
std::expected<std::vector<ProcessEntry>, std::string> process_snapshot();

// The processes that are instances of `program`: live, of the launcher's own
// user, with `program` as their executable (both paths resolved, so links
// and relative forms match; on Windows compared ignoring ASCII case), never
// the launcher or its web view's helper processes. The error is the system's
// text.
std::expected<std::vector<ProcessEntry>, std::string> processes_running(const std::filesystem::path& program);
// The same for several programs from one look at the process table: the
// processes of each, in the order of `programs`.
std::expected<std::vector<std::vector<ProcessEntry>>, std::string> processes_running_each(
    const std::vector<std::filesystem::path>& programs);

// Live processes of the launcher's own user whose executable or working
// folder lies inside `folder` (resolved). Windows does not tell another
// process's working folder, so there only the executable counts (and Windows
// itself refuses to remove a folder that a process works in). The error is
// the system's text.
std::expected<std::vector<ProcessEntry>, std::string> processes_inside(const std::filesystem::path& folder);

// The executable of a process, as in ProcessEntry::image_path.
std::optional<std::filesystem::path> process_image_path(int pid);

// Asks a process to end, or ends it at once with `force`. Linux sends
// SIGTERM, or SIGKILL with `force`. Windows asks by posting WM_CLOSE to each
// of the process's top-level windows (a process without one fails with
// "process <pid> has no window to close; it can only be ended by force"), and
// ends it by force with TerminateProcess and exit code 1. A process that is
// already gone is not an error. The error is the system's text.
std::expected<void, std::string> signal_process(int pid, bool force);

// Why end_processes ended nothing.
struct EndError {
    enum class Kind {
        not_running,  // nothing to end, and the system said no more than that
        system,       // the message says why
    };
    Kind kind = Kind::system;
    std::string message;
};
// Ends the processes `pids` as the system's own tool for it does: asks them
// to close, or ends them at once with `force`. Windows runs taskkill (from
// the system folder) with "/pid <p>" for each and "/f" with force, its
// output captured, and waits for it: when it cannot be started or waited for
// the message is "Windows refused to run taskkill: " + the error text; when
// it exits with another code than 0, its standard error (invalid UTF-8
// replaced, white space around it trimmed), or not_running when that is
// empty. Without /f taskkill asks each process to close its windows. Linux
// has no such tool: each process gets signal_process, and the outcome is an
// error only when none of them could be signalled (the last error's text, or
// not_running when there was nobody to signal).
std::expected<void, EndError> end_processes(const std::vector<int>& pids, bool force);

// Waits up to `timeout_ms` for a process to end (gone, a zombie, or on
// Windows no longer reporting the still-active exit code 259); answers
// whether it ended.
bool wait_process_end(int pid, int timeout_ms);

// Whether the process shows a viewable top-level window (X11 client list and
// _NET_WM_PID; on Windows a top-level window that IsWindowVisible reports).
// True whenever that cannot be told: no display, no client list.
bool process_has_visible_window(int pid);

// ---- sockets ---------------------------------------------------------------------

// Waits until the connected socket `handle` (a native socket handle) can be
// read, or written with `for_write`, for at most `timeout_ms` (negative: no
// limit). Answers false only when the time ran out: an error or a hang-up
// counts as ready, so that the next read or write reports it.
bool wait_socket(std::intptr_t handle, bool for_write, int timeout_ms);

// Closes a native socket handle that no socket object holds.
void close_socket(std::intptr_t handle);

// ---- threads and randomness ----------------------------------------------------------

// Fills `out` with `size` bytes from the system's cryptographic random source.
// The error is the system's text.
std::expected<void, std::string> random_bytes(unsigned char* out, std::size_t size);

// SHA-256 of `bytes`. The system's hashing refusing to run is not
// recoverable: the error is its text.
std::expected<std::array<unsigned char, 32>, std::string> sha256(std::string_view bytes);

// A SHA-256 digest taken piece by piece, as the bytes of a download or a
// file arrive: OpenSSL's EVP on Linux, the system's CNG provider on Windows.
// Move-only. A hasher the system refused to start takes bytes without effect
// and reports the refusal from finish().
class Sha256Stream {
public:
    Sha256Stream();
    Sha256Stream(Sha256Stream&& other) noexcept;
    Sha256Stream& operator=(Sha256Stream&& other) noexcept;
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    ~Sha256Stream();
    void add(std::string_view bytes);
    // The digest of everything added so far; the hasher takes no more bytes
    // afterwards (a later add or finish reports an error). The error is the
    // system's text.
    std::expected<std::array<unsigned char, 32>, std::string> finish();

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Base64 of `bytes` in the standard alphabet, with padding and no line breaks.
std::string base64_encode(std::string_view bytes);

// Whether `a` and `b` hold the same bytes, taking as long for a difference in
// the first byte as in the last (for comparing secrets). Texts of different
// lengths differ at once: the length is not the secret.
bool equal_constant_time(std::string_view a, std::string_view b);

// Names the calling thread for debuggers and process listings; Linux keeps
// at most 15 bytes, so longer names are cut there.
void set_thread_name(std::string_view name);

// ---- starting programs -------------------------------------------------------------

// The end of a started child process, as seen by its reaper thread.
struct ChildExit {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    int code = 0;  // once ended: the exit status, or (Linux) 128 + the signal that ended it
};
// Blocks until the child behind `exit` has ended and been reaped.
void wait_child_exit(ChildExit& exit);
// Waits at most `timeout_ms`; answers the child's `code` when it ended.
std::optional<int> wait_child_exit_for(ChildExit& exit, int timeout_ms);

struct StartRequest {
    std::filesystem::path program;                         // full path unless search_path
    std::vector<std::string> args;                         // after argv[0]
    std::filesystem::path working_dir;                     // empty: the launcher's own
    std::vector<std::pair<std::string, std::string>> env;  // set on top of the launcher's environment
    bool search_path = false;                              // look `program` up on PATH
    // The child's standard streams; by default it shares the launcher's.
    bool null_input = false;           // standard input from the null device (reads end at once)
    bool null_output = false;          // standard output to the null device
    std::filesystem::path error_file;  // not empty: standard error to this file (see start_child)
    std::filesystem::path output_file;  // not empty: standard output to this file, as error_file
};
struct StartedChild {
    int pid = 0;
    std::shared_ptr<ChildExit> exit;  // becomes `ended` once the child is reaped
};
// Sets an environment variable for the launcher's own libraries unless the
// user has set it already. Children never inherit a variable set this way.
void set_launcher_variable(const std::string& name, const std::string& value);

// Starts a program directly (no shell) without waiting, with the launcher's
// environment (less what set_launcher_variable added) plus `env`, and no open descriptor
// beyond standard input, output and error. On Linux the child runs in a
// session of its own, with every signal at its default action and none
// blocked, whatever the launcher ignores or blocks. An `error_file` or
// `output_file` (a relative one from the launcher's working folder) is created or truncated
// before anything starts, readable and writable by the user alone, also when
// it existed with wider permissions (on Windows, as its folder allows); one
// that cannot be opened, or is not a regular file, fails the start. A thread
// reaps the child when it ends, so no zombie stays; the child outlives the
// launcher. The error is the system's text. On Windows the arguments become
// one command line quoted so that the child's parser (CommandLineToArgvW, the
// C runtime's) gives back exactly `args`; a program path holding a quotation
// mark, or any text holding a NUL character, is refused before anything
// starts.
std::expected<StartedChild, std::string> start_child(const StartRequest& request);

// ---- the desktop ---------------------------------------------------------------------

// Hands one argument to the desktop's opener, directly. Linux starts
// xdg-open (found on PATH) and waits a few seconds for it: one that ends with
// a failure (no handler for the target) is an error; one still running has
// handed the target on. Windows hands the target to ShellExecuteExW, which
// opens a folder in the file manager and a link with the default browser.
std::expected<void, std::string> open_with_desktop(const std::string& target);

// Shows a folder in the system's file manager without waiting for it.
// Windows starts explorer (from the Windows folder) with the path as its one
// argument; Linux hands the path to open_with_desktop. The error is the
// system's text.
std::expected<void, std::string> open_folder(const std::filesystem::path& folder);

// An installed program as the system describes it: one uninstall record of
// the registry on Windows, one desktop entry on Linux.
struct UninstallRecord {
    std::string display_name;                     // DisplayName; Name
    std::optional<std::string> install_location;  // InstallLocation; Path
    std::optional<std::string> display_icon;      // DisplayIcon; program of Exec, quotes removed
};
// Windows: the subkeys of HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall,
// then of the same key under SOFTWARE\WOW6432Node, then of the HKCU one, in
// the order the registry lists them; values that are not strings (REG_SZ,
// REG_EXPAND_SZ, taken as written) or not valid UTF-16 are left out, and so are
// records without a DisplayName. Linux: desktop entries of each
// $XDG_DATA_DIRS folder + /applications in order, then
// $XDG_DATA_HOME/applications; files in name order. Unreadable files, files
// that are not UTF-8 and entries without a Name are left out.
std::vector<UninstallRecord> uninstall_records();
// The program of a desktop entry's Exec value: the first word, quotes removed.
std::string desktop_exec_program(std::string_view exec);

// The file version in an executable's version resource (its fixed file
// information): the four 16-bit parts, most significant first, joined with
// "." ("1.4.0.212"). Nothing when the file has no readable version resource.
// Windows asks GetFileVersionInfoW; Linux reads the PE file with the portable
// reader of platform/common/pe_version.hpp.
std::optional<std::string> file_version(const std::filesystem::path& path);

// ---- standard streams of a line protocol ----------------------------------------------

// Keeps the process's standard output for write_reserved_output alone: a
// private copy of it is made (not inherited by started programs), and
// standard output then leads to standard error, so that nothing else that
// writes there (a library, a started program) can break into what the
// program writes. Once per process; the error is the system's text.
std::expected<void, std::string> reserve_standard_output();
// Writes every byte to the output reserve_standard_output kept (where
// standard output went); once it failed (the reader went away) later writes
// fail at once. Callers write whole lines under one lock.
std::expected<void, std::string> write_reserved_output(std::string_view bytes);
// Reads what standard input has, at most `size` bytes, waiting until some
// come: the count, 0 at its end (a closed pipe included). Unbuffered, so a
// thread blocked here holds no lock of the C library.
std::expected<std::size_t, std::string> read_standard_input(char* buffer, std::size_t size);

// ---- text ------------------------------------------------------------------------------

// Decodes `bytes` from the charset named `charset` (a name or alias as an
// HTTP Content-Type gives it, compared ignoring ASCII case) into UTF-8. Each
// byte that starts an invalid or cut-off sequence becomes one U+FFFD and the
// decoding goes on after it. UTF-16LE, UTF-16BE and UTF-16 (a byte order mark
// first, else big-endian) are decoded alike on every system, where a 16-bit
// unit that is half of no pair is one U+FFFD; the rest goes through iconv on
// Linux and the system's code pages (MultiByteToWideChar) on Windows.
// Nothing when the system knows no such charset.
std::optional<std::string> decode_charset(std::string_view bytes, std::string_view charset);

// Full Unicode lower-casing of UTF-8 text (İ becomes i + U+0307, a final Σ
// becomes ς); invalid UTF-8 gives nothing.
std::optional<std::string> utf8_lower(std::string_view text);

}  // namespace gl::platform
