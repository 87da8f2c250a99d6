/*
 * Answers the basic questions about a Linux host: its name, where the program and the user's
 * folders are, and whether a path is valid UTF-8. The folder lookups fall back on one another,
 * with data_base_dir ending at the current folder, so it always has an answer.
 */
#include "platform/platform.hpp"

#include <cstdlib>
#include <glib.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace gl::platform {

const char* system_name() { return "Linux"; }

const char* exe_suffix() { return ""; }

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

std::optional<std::filesystem::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
    // sysconf gives -1 when it knows no limit; 16384 bytes are used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    // A user without a record gives 0 with a null result, so both are tested. pw_dir points into
    // `buf`, so the path is copied out before returning.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        *result->pw_dir)
        return std::filesystem::path(result->pw_dir);
    return std::nullopt;
}

std::filesystem::path data_base_dir() {
    if (const char* local = std::getenv("LOCALAPPDATA")) return std::filesystem::path(local);
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::filesystem::path(xdg);
    if (auto home = home_dir()) return *home / ".local" / "share";
    if (auto exe = executable_path()) return exe->parent_path();
    return ".";
}

// Paths are bytes here; the launcher keeps them UTF-8.
std::optional<std::filesystem::path> path_from_utf8(std::string_view text) {
    // With a length given, GLib also rejects embedded null bytes.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
    return std::filesystem::path(std::string(text));
}

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
    return text;
}

}  // namespace gl::platform
