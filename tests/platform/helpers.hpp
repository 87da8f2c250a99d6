#pragma once
// Helpers of the platform tests, built for Linux and for Windows alike (the
// shared test support of the other modules needs libraries the Windows build
// does not have).
#include "platform/platform.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace gl::test {

namespace fs = std::filesystem;

// The exit code of a child ended by force, and the code that error texts
// about a missing folder on the way end with, on each system.
#ifdef _WIN32
inline constexpr int kForcedExit = 1;    // TerminateProcess with exit code 1
inline constexpr int kPathNotFound = 3;  // ERROR_PATH_NOT_FOUND
#else
inline constexpr int kForcedExit = 128 + 9;  // SIGKILL
inline constexpr int kPathNotFound = 2;      // ENOENT
#endif

// A fresh folder under the system's temporary folder, removed at the end.
struct TempFolder {
    fs::path path;
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    fs::path operator/(std::string_view utf8_name) const;
};

// Sets (or unsets, with nullopt) an environment variable of this process for
// one scope, where the system's own calls and started children see it.
struct EnvOverride {
    std::string name;
    std::optional<std::string> old;
    EnvOverride(std::string name, std::optional<std::string> value);
    ~EnvOverride();
};
std::optional<std::string> env_text(const std::string& name);

// A path from UTF-8 text; the test fails at once on invalid text.
fs::path u8(std::string_view text);
std::string text_of(const fs::path& path);

void write_bytes(const fs::path& path, const std::string& bytes);
std::string read_bytes(const fs::path& path);
// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder);

// The reporting child program beside this test program (tests/platform/child).
fs::path child_program();

// What the child wrote in "report" mode.
struct ChildReport {
    std::vector<std::string> args;
    std::string cwd;
    std::map<std::string, std::optional<std::string>> env;  // nullopt: unset
    std::optional<std::string> input;                       // "streams" mode: what standard input gave
};
std::optional<ChildReport> read_report(const fs::path& file);

// A started child that is ended by force and waited for when the test ends,
// whatever the test did with it.
struct Running {
    platform::StartedChild child;
    explicit Running(platform::StartedChild c) : child(std::move(c)) {}
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running();
    int pid() const { return child.pid; }
    // The exit code once the child has ended; nothing while it still runs
    // after a generous hang guard.
    std::optional<int> exit_code() const;
};
// Starts `program` with `args`; the test fails at once when it cannot start.
platform::StartedChild start(const fs::path& program, std::vector<std::string> args,
                             std::vector<std::pair<std::string, std::string>> env = {},
                             const fs::path& working_dir = {});

// Polls `done` until it holds or a generous deadline passes. The deadline is
// a hang guard only; no test depends on how long anything takes.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// Points this process's standard input at a file holding `input` and its
// standard output and error at two fresh files, for one scope: what children
// inherit by default. Read the files once the object is gone.
struct RedirectedStreams {
    fs::path input, output, error;
    RedirectedStreams(const TempFolder& dir, const std::string& input_text);
    ~RedirectedStreams();
    RedirectedStreams(const RedirectedStreams&) = delete;
    RedirectedStreams& operator=(const RedirectedStreams&) = delete;

private:
    std::intptr_t saved_[3];
    std::intptr_t opened_[3];
};

// Whether two paths name the same existing file or folder.
bool same_file(const fs::path& a, const fs::path& b);

}  // namespace gl::test
