#include "install/package_rules.hpp"

#include "core/text.hpp"
#include "platform/platform.hpp"

#include <filesystem>

namespace gl::install {

namespace fs = std::filesystem;

namespace {

// Whether names that differ only in case name one file. Windows' file
// systems fold case (they also drop trailing dots and spaces, which a
// Windows build would have to fold here as well); Linux's do not.
#if defined(_WIN32)
constexpr bool kNamesFoldCase = true;
#else
constexpr bool kNamesFoldCase = false;
#endif

// True when `name` has a ".." component or is absolute in any spelling a
// package could carry.
bool escapes(std::string_view name) {
    if (name.empty()) return false;
    if (name[0] == '/' || name[0] == '\\') return true;
    if (name.size() >= 2 && name[1] == ':') return true;  // drive letter
    for (const auto& part : fs::path(std::string(name)))
        if (part == "..") return true;
    return false;
}

// Whether a link at `normal` (a normal entry name) pointing to `to` would
// lead out of the tool folder, read as written (chains of links are looked
// at once they are on disk: check_links_inside).
bool link_leaves(std::string_view normal, std::string_view to) {
    if (to.empty() || to[0] == '/' || to[0] == '\\') return true;
    const fs::path target(std::string{to});
    if (target.is_absolute() || target.has_root_name()) return true;
    const fs::path resolved = (fs::path(std::string(normal)).parent_path() / target).lexically_normal();
    return !resolved.empty() && *resolved.begin() == "..";
}

bool mac_metadata(std::string_view normal, EntryType type) {
    const std::size_t first_end = normal.find('/');
    if (normal.substr(0, first_end) == "__MACOSX") return true;
    const std::size_t last_start = normal.rfind('/');
    const std::string_view last = last_start == std::string_view::npos ? normal : normal.substr(last_start + 1);
    return type != EntryType::Folder && last == ".DS_Store";
}

std::string clash(const std::string& earlier, const std::string& later, std::string_view name, bool link) {
    return "Entries " + earlier + " and " + later + " clash: " + std::string(name) + " would be both " +
           (link ? "a link" : "a file") + " and a folder";
}

std::string twice(const std::string& entry, const std::string& earlier) {
    std::string text = "Entry " + entry + " appears twice in the package";
    if (earlier != entry) text += " (first as " + earlier + ")";
    return text;
}

}  // namespace

std::string normal_entry_name(std::string_view name) {
    std::string text = fs::path(std::string(name)).lexically_normal().generic_string();
    while (!text.empty() && text.back() == '/') text.pop_back();
    if (text == ".") text.clear();
    return text;
}

std::string name_key(std::string_view normal_name) {
    if constexpr (kNamesFoldCase) {
        if (auto folded = platform::utf8_lower(normal_name)) return *folded;
        return core::ascii_lower(normal_name);
    }
    return std::string(normal_name);
}

std::optional<std::string> PackageNames::add(const PackageEntry& entry) {
    last_dropped_ = false;
    const std::string raw(entry.name);
    if (raw.empty()) return std::string("Package holds an entry without a name");
    if (escapes(raw)) return "Entry " + raw + " would be written outside the install folder";
    if (entry.type == EntryType::Other) return "Entry " + raw + " is not a file, folder or link";
    const std::string normal = normal_entry_name(raw);
    const bool folder = entry.type == EntryType::Folder;
    const bool link = entry.type == EntryType::Link;
    if (normal.empty()) {
        // "./", which some zip writers list first: the tool folder itself,
        // whose mode and time are the launcher's.
        if (folder) {
            last_dropped_ = true;
            return std::nullopt;
        }
        return "Entry " + raw + " would be written outside the install folder";
    }
    if (link && link_leaves(normal, entry.link)) return "Link " + raw + " points outside the install folder";
    if (!entry.hardlink.empty() && escapes(entry.hardlink)) return "Link " + raw + " points outside the install folder";
    if (mac_metadata(normal, entry.type)) {
        last_dropped_ = true;
        return std::nullopt;
    }

    // Every folder above the entry is a folder for the whole package: no
    // entry of it may be a file or a link, before or after this one.
    for (std::size_t at = normal.find('/'); at != std::string::npos; at = normal.find('/', at + 1)) {
        const std::string above = normal.substr(0, at);
        auto [it, made] = seen_.try_emplace(name_key(above));
        if (made) {
            it->second.folder = true;
            it->second.entry = raw;
        } else if (!it->second.folder) {
            return clash(it->second.entry, raw, above, it->second.link);
        }
    }
    auto [it, made] = seen_.try_emplace(name_key(normal));
    Seen& seen = it->second;
    if (!made) {
        if (seen.folder && folder && !seen.listed) {
            // A folder listed after what it holds, as many writers do.
            seen.listed = true;
            return std::nullopt;
        }
        if (seen.folder != folder) return clash(seen.entry, raw, normal, folder ? seen.link : link);
        return twice(raw, seen.entry);
    }
    seen.folder = folder;
    seen.listed = true;
    seen.link = link;
    seen.entry = raw;
    return std::nullopt;
}

}  // namespace gl::install
