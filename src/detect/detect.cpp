#include "detect/detect.hpp"

#include "core/text.hpp"
#include "core/util.hpp"
#include "install/install.hpp"
#include "platform/common/pe_version.hpp"

#include <cstdlib>

namespace gl::detect {

namespace {

// Only regular files (links followed) count as programs: a FIFO, a device
// or a folder at a candidate's place is no copy of a tool.
bool is_file(const fs::path& p) {
    // The error_code overload does not throw: a path that is missing or cannot be examined simply
    // answers false.
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

std::string_view strip_quotes(std::string_view s) { return core::trim(s, "\""); }

}  // namespace

Json detection_to_json(const std::optional<Detection>& d) {
    if (!d) return Json(nullptr);
    auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json j = Json::object();
    j["exe"] = opt(d->exe);
    j["version"] = opt(d->version);
    j["dataDir"] = opt(d->dataDir);
    j["source"] = d->source;
    return j;
}

std::string exe_file_name(std::string_view exe) {
    std::string name = core::path_text(core::path_from_text(exe).filename());
    return name.empty() ? std::string(exe) : name;
}

std::optional<std::string> expand_env_refs(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t open = text.find('%', i);
        if (open == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, open - i));
        size_t close = text.find('%', open + 1);
        if (close == std::string_view::npos) return std::nullopt;
        std::string name(text.substr(open + 1, close - open - 1));
        // The system's own text of the variable: UTF-16 on Windows, where the C
        // library's narrow copy is in the ANSI code page.
        const auto value = name.empty() ? std::nullopt : platform::env_value(name);
        if (!value || !core::utf8_valid(*value)) return std::nullopt;
        out.append(*value);
        i = close + 1;
    }
    return out;
}

bool display_name_matches(std::string_view display_name, const std::vector<std::string>& names) {
    auto lower = platform::utf8_lower(display_name);
    if (!lower) return false;
    for (const auto& n : names) {
        auto needle = platform::utf8_lower(n);
        if (needle && lower->find(*needle) != std::string::npos) return true;
    }
    return false;
}

std::optional<fs::path> record_executable(const platform::UninstallRecord& record, const std::string& exe_name) {
    if (record.install_location) {
        std::string_view folder = strip_quotes(*record.install_location);
        // An empty location names no folder; joining would look in the
        // launcher's current directory instead.
        if (!folder.empty()) {
            fs::path candidate = core::path_from_text(folder) / core::path_from_text(exe_name);
            if (is_file(candidate)) return candidate;
        }
    }
    if (record.display_icon) {
        std::string_view icon = *record.display_icon;
        icon = strip_quotes(icon.substr(0, icon.find(',')));
        fs::path candidate = core::path_from_text(icon);
        if (!icon.empty() && is_file(candidate) && candidate.extension() == ".exe") return candidate;
    }
    return std::nullopt;
}

std::optional<Detection> detect_tool(const catalog::CatalogTool& tool) {
    if (!tool.detect) return std::nullopt;
    const catalog::Detect& hints = *tool.detect;
    const std::string exe_name = exe_file_name(tool.exe);

    Detection d;
    std::optional<fs::path> exe;
    for (const auto& record : platform::uninstall_records()) {
        if (!display_name_matches(record.display_name, hints.registry)) continue;
        if ((exe = record_executable(record, exe_name))) {
            d.source = "registry";
            break;
        }
    }
    if (!exe) {
        for (const auto& candidate : hints.paths) {
            auto expanded = expand_env_refs(candidate);
            if (expanded && is_file(core::path_from_text(*expanded))) {
                exe = core::path_from_text(*expanded);
                d.source = "path";
                break;
            }
        }
    }
    for (const auto& candidate : hints.dataDirs) {
        auto expanded = expand_env_refs(candidate);
        if (expanded && is_folder(core::path_from_text(*expanded))) {
            d.dataDir = *expanded;
            break;
        }
    }
    if (exe) {
        d.exe = core::path_text(*exe);
        d.version = platform::pe_file_version_of_file(*exe);
        return d;
    }
    if (d.dataDir) {
        d.source = "data";
        return d;
    }
    return std::nullopt;
}

std::expected<core::InstalledTool, std::string> adopt_tool(const fs::path& data_dir, const catalog::CatalogTool& tool,
                                                     const std::string& path,
                                                     const std::optional<std::string>& version) {
    // In the tool's turn, so that an install or an uninstall of the same tool
    // does not interleave with it; the file is looked at once it is held.
    auto turn = install::take_tool_turn(core::data_paths_in(data_dir), core::tool_folder_name(tool.id),
                                        install::ChangeKind::adoption);
    if (!turn) return std::unexpected(turn.error());
    // Stored absolute: the record must not depend on the launcher's current folder.
    std::error_code abs_ec;
    const fs::path given = core::path_from_text(path);
    fs::path file = path.empty() ? fs::path() : fs::absolute(given, abs_ec).lexically_normal();
    if (abs_ec || !is_file(file)) return std::unexpected(std::string("That file does not exist"));
    if (!given.has_parent_path()) return std::unexpected(std::string("That file is not inside a folder"));
    if (!file.has_filename()) return std::unexpected(std::string("That is not a file"));

    core::InstalledTool rec;
    rec.id = tool.id;
    // The copy's own version: the caller's word, else the file's version
    // resource; empty (unknown) when neither tells, never the catalog's
    // version, which says nothing about this copy.
    rec.version = version ? *version : platform::pe_file_version_of_file(file).value_or("");
    rec.path = core::path_text(file.parent_path());
    rec.exe = core::path_text(file.filename());
    rec.installedAt = core::now_unix_seconds();
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    rec.sizeOnDisk = ec ? 0 : size;
    rec.args = tool.args;
    rec.external = true;
    if (auto saved = core::put_installed(data_dir, rec); !saved) return std::unexpected(saved.error());
    return rec;
}

}  // namespace gl::detect
