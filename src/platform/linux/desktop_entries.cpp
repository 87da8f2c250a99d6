// Installed programs as the desktop lists them (freedesktop desktop entries)
// and Unicode lower-casing, both through GLib.
#include "platform/platform.hpp"

#include <algorithm>
#include <cstdlib>
#include <glib.h>

namespace gl::platform {

namespace fs = std::filesystem;

// The text is validated first because g_utf8_strdown expects valid UTF-8. The result can differ
// from the input in byte length.
std::optional<std::string> utf8_lower(std::string_view text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
    gchar* lower = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    if (!lower) return std::nullopt;
    std::string out(lower);
    g_free(lower);
    return out;
}

namespace {

// 1 MiB, the most that is read of one entry.
constexpr std::size_t kMaxEntryBytes = 1 << 20;

// An unset variable and an empty one look the same to callers.
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The folders searched, in order: each data dir's applications folder, then
// the user's own.
std::vector<fs::path> application_folders() {
    std::vector<fs::path> out;
    std::string dirs = env_text("XDG_DATA_DIRS");
    if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
    size_t start = 0;
    // `<=` lets the part after the last colon through: "/a:/b" gives parts at 0 and 3, then start
    // becomes 6, past the size of 5.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string part = dirs.substr(start, end - start);
        // Empty and relative parts are dropped, so the result does not depend on the working
        // directory.
        if (!part.empty() && part.front() == '/') out.push_back(fs::path(part) / "applications");
        start = end + 1;
    }
    std::string home_data = env_text("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME counts as unset and leads to the home folder.
    if (!home_data.empty() && home_data.front() == '/') {
        out.push_back(fs::path(home_data) / "applications");
    } else if (auto home = home_dir()) {
        out.push_back(*home / ".local" / "share" / "applications");
    }
    return out;
}

// Every *.desktop file below `folder`, sorted by their path inside it.
std::vector<fs::path> desktop_files(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    // A folder that is missing or cannot be opened yields an empty list, not an error.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return files;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        // Kept apart from the walk's own error, so a failed type check leaves out just this file.
        std::error_code sec;
        if (p.extension() == ".desktop" && it->is_regular_file(sec)) files.push_back(p);
    }
    // Directory order is unspecified; sorting makes the order of the records repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

// Reads the unlocalized value with its escapes resolved. A missing key gives nothing, while a key
// with an empty value gives an empty string. GLib hands over both the value and the error, so each
// is freed here.
std::optional<std::string> entry_string(GKeyFile* kf, const char* key) {
    GError* error = nullptr;
    gchar* value = g_key_file_get_string(kf, G_KEY_FILE_DESKTOP_GROUP, key, &error);
    if (!value) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    std::string out(value);
    g_free(value);
    return out;
}

}  // namespace

// Turns each readable entry that has a name into one record, in folder order and then path order.
// Nothing is merged: the same entry in two folders gives two records.
std::vector<UninstallRecord> uninstall_records() {
    std::vector<UninstallRecord> records;
    for (const auto& folder : application_folders()) {
        for (const auto& file : desktop_files(folder)) {
            // Entries are small; anything but a regular file of modest size
            // (a FIFO, a link into /proc, a huge sparse file) is left out.
            auto text = read_regular_file(file, kMaxEntryBytes);
            if (!text) continue;
            GKeyFile* kf = g_key_file_new();
            GError* error = nullptr;
            // Text that does not parse skips this entry alone; the key file is freed here because
            // `continue` bypasses the release at the end.
            if (!g_key_file_load_from_data(kf, text->data(), text->size(), G_KEY_FILE_NONE, &error)) {
                if (error) g_error_free(error);
                g_key_file_free(kf);
                continue;
            }
            auto name = entry_string(kf, G_KEY_FILE_DESKTOP_KEY_NAME);
            if (name && !name->empty()) {
                UninstallRecord rec;
                rec.display_name = *name;
                rec.install_location = entry_string(kf, G_KEY_FILE_DESKTOP_KEY_PATH);
                if (auto exec = entry_string(kf, G_KEY_FILE_DESKTOP_KEY_EXEC)) {
                    // The icon field gets the program from Exec, not the entry's Icon value.
                    // `"/opt/my app/run" %U` becomes /opt/my app/run; an empty program leaves the
                    // field unset.
                    std::string program = desktop_exec_program(*exec);
                    if (!program.empty()) rec.display_icon = program;
                }
                records.push_back(std::move(rec));
            }
            g_key_file_free(kf);
        }
    }
    return records;
}

}  // namespace gl::platform
