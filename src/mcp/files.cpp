// Backups and whole-file replacement of the MCP clients' configuration files.
// Both keep the permission bits of the file they copy or replace: the Claude
// Code file holds the user's sign-in session and must not become readable by
// other accounts through a rewrite or a backup.
#include "mcp/edit.hpp"
#include "platform/platform.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace gl::mcp {

namespace {

constexpr unsigned kNewFileMode = 0600;

std::string two(unsigned v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// UTC "YYYYMMDD-HHMMSS".
std::string backup_stamp() {
    using namespace std::chrono;
    auto now = floor<seconds>(system_clock::now());
    auto day = floor<days>(now);
    year_month_day ymd{day};
    hh_mm_ss hms{now - day};
    std::string year = std::to_string(static_cast<int>(ymd.year()));
    while (year.size() < 4) year.insert(year.begin(), '0');
    return year + two(static_cast<unsigned>(ymd.month())) + two(static_cast<unsigned>(ymd.day())) + "-" +
           two(static_cast<unsigned>(hms.hours().count())) + two(static_cast<unsigned>(hms.minutes().count())) +
           two(static_cast<unsigned>(hms.seconds().count()));
}

// Permission bits of an existing file, or those of a new private file.
unsigned mode_of(const fs::path& file) {
    std::error_code ec;
    auto st = fs::status(file, ec);
    if (ec || !fs::exists(st)) return kNewFileMode;
    return static_cast<unsigned>(st.permissions() & fs::perms::mask) & 0777u;
}

// Creates a temporary file in `folder` holding `content` with `mode`. The name
// is ".gearloft-tmp-<pid>-<seconds>"; should two writers of this process meet
// in the same second, the later one adds "-1", "-2", ...
std::expected<fs::path, std::string> create_temp(const fs::path& folder, std::string_view content, unsigned mode) {
    const std::string base = ".gearloft-tmp-" + std::to_string(platform::current_pid()) + "-" +
                             std::to_string(core::now_unix_seconds());
    std::string last_error;
    for (int n = 0; n < 16; ++n) {
        fs::path temp = folder / (n == 0 ? base : base + "-" + std::to_string(n));
        std::error_code ec;
        if (fs::symlink_status(temp, ec).type() != fs::file_type::not_found && !ec) {
            last_error = "Failed to write " + core::path_text(temp) + ": " + core::c_error_text(EEXIST);
            continue;
        }
        auto made = platform::create_file_with_mode(temp, content, mode);
        if (made) return temp;
        last_error = "Failed to write " + core::path_text(temp) + ": " + made.error();
        // Only a name taken in the meantime is worth another try.
        if (!fs::exists(fs::symlink_status(temp, ec))) return std::unexpected(last_error);
    }
    return std::unexpected(last_error);
}

}  // namespace

std::expected<fs::path, std::string> back_up_file(const fs::path& file) {
    if (!file.has_filename()) return std::unexpected("Invalid path: " + core::path_text(file));
    const auto name = platform::path_to_utf8(file.filename());
    if (!name) return std::unexpected("Invalid path: " + core::path_text(file));
    const fs::path backup = file.parent_path() / core::path_from_text(*name + ".gearloft-bak-" + backup_stamp());
    auto fail = [&](const std::string& error) {
        return std::unexpected("Failed to back up " + core::path_text(file) + " to " + core::path_text(backup) + ": " + error);
    };
    auto bytes = platform::read_file(file);
    if (!bytes) return fail(bytes.error());
    fs::path folder = backup.parent_path().empty() ? fs::path(".") : backup.parent_path();
    auto temp = create_temp(folder, *bytes, mode_of(file));
    if (!temp) return fail(temp.error());
    std::error_code ec;
    fs::rename(*temp, backup, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(*temp, ignored);
        return fail(core::os_error_text(ec));
    }
    return backup;
}

namespace detail {

std::expected<WriteTarget, std::string> write_target(const fs::path& file) {
    // As many links as Linux follows in one path before it gives up.
    constexpr int kMostLinks = 40;
    fs::path at = file;
    int links = 0;
    for (;;) {
        std::error_code ec;
        if (fs::symlink_status(at, ec).type() != fs::file_type::symlink) break;
        if (++links > kMostLinks)
            return std::unexpected(core::path_text(file) + " is a symbolic link that leads through more than " +
                                   std::to_string(kMostLinks) + " links (a loop?), so nothing was changed.");
        fs::path to = fs::read_symlink(at, ec);
        if (ec) return std::unexpected("Failed to read the link " + core::path_text(at) + ": " + core::os_error_text(ec));
        // A relative target is read from the folder that holds the link.
        at = to.is_absolute() ? to : at.parent_path() / to;
    }
    if (links == 0) return WriteTarget{file, false};

    std::error_code ec;
    fs::path shown_target = fs::weakly_canonical(at, ec);
    if (ec) shown_target = at;
    auto refuse = [&](const std::string& why) {
        return std::unexpected(core::path_text(file) + " is a symbolic link to " + core::path_text(shown_target) +
                               ", which " + why + ", so nothing was changed.");
    };
    auto st = fs::status(at, ec);
    if (st.type() == fs::file_type::not_found) return refuse("does not exist");
    if (ec) return refuse("cannot be read (" + core::os_error_text(ec) + ")");
    if (fs::is_directory(st)) return refuse("is a folder, not a file");
    if (!fs::is_regular_file(st)) return refuse("is not a regular file");
    // A link must not carry the launcher's write into another account's file
    // (a link planted by someone else, or the launcher run as root over
    // another user's dotfiles).
    auto own = platform::owned_by_current_user(at);
    if (!own) return refuse("cannot be read (" + own.error() + ")");
    if (!*own) return refuse("belongs to another user");
    fs::path real = fs::canonical(at, ec);
    return WriteTarget{ec ? at : real, true};
}

std::expected<Staged, std::string> stage_replacement(const fs::path& file, std::string_view content) {
    if (!file.has_parent_path()) return std::unexpected("Invalid path with no parent: " + core::path_text(file));
    const fs::path folder = file.parent_path();
    if (auto made = platform::create_dirs_with_mode(folder, 0755); !made)
        return std::unexpected("Failed to create " + core::path_text(folder) + ": " + made.error());
    auto temp = create_temp(folder, content, mode_of(file));
    if (!temp) return std::unexpected(temp.error());
    return Staged{*temp, file};
}

std::expected<void, std::string> commit_replacement(const Staged& staged) {
    std::error_code ec;
    fs::rename(staged.temp, staged.target, ec);
    if (ec) {
        discard_replacement(staged);
        return std::unexpected("Failed to move " + core::path_text(staged.target) + " into place: " + core::os_error_text(ec));
    }
    return {};
}

void discard_replacement(const Staged& staged) {
    std::error_code ignored;
    fs::remove(staged.temp, ignored);
}

std::expected<void, std::string> replace_keeping_mode(const fs::path& file, std::string_view content) {
    auto staged = stage_replacement(file, content);
    if (!staged) return std::unexpected(staged.error());
    return commit_replacement(*staged);
}

}  // namespace detail

}  // namespace gl::mcp
