#pragma once
// Shared test helpers: temporary folders, environment overrides, and paths of
// the programs the build produces.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace gl::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed at the end.
struct TempDir {
    fs::path path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    fs::path operator/(const std::string& name) const { return path / name; }
};

// Sets (or unsets, with nullopt) an environment variable for one scope.
struct ScopedEnv {
    std::string name;
    std::optional<std::string> old;
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
};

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

void write_text(const fs::path& path, const std::string& text);

// Hostile JSON values for the tables of every JSON reader. Each is one value
// to put where a reader skips unknown content (an extra member), so that only
// its shape decides whether the document is accepted. `wrapper_depth` is the
// nesting the reader's document adds around it (1 for a top-level member).
struct HostileJson {
    std::string name;
    std::string value;
    bool accepted;      // whether the document stays readable with it
    bool repeats_keys;  // holds one key many times over (refused where any repeat is)
};
std::vector<HostileJson> hostile_json_values(int wrapper_depth);
std::string read_text(const fs::path& path);

}  // namespace gl::test
