#pragma once
// Shared test helpers: temporary folders, environment overrides, and paths of
// the programs the build produces.
#include <filesystem>
#include <optional>
#include <string>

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

void write_text(const fs::path& path, const std::string& text);
std::string read_text(const fs::path& path);

}  // namespace gl::test
