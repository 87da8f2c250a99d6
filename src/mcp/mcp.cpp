#include "mcp/edit.hpp"
#include "platform/platform.hpp"

#include <algorithm>

namespace gl::mcp {

namespace {

// What each installed tool's key starts with: the launcher's name and "-".
const std::string kToolKeyPrefix = std::string(core::kProgramName) + "-";

}  // namespace

bool is_launcher_key(std::string_view key) { return key == core::kProgramName || key.starts_with(kToolKeyPrefix); }

std::string tool_key(std::string_view tool_id) { return kToolKeyPrefix + core::tool_folder_name(tool_id); }

std::vector<std::string> bridge_args(std::string_view key) {
    std::string target = key.starts_with(kToolKeyPrefix) ? std::string(key.substr(kToolKeyPrefix.size()))
                                                         : std::string(core::kProgramName);
    std::vector<std::string> args{"--tool", target, "--autostart"};
    if (target != core::kProgramName) args.emplace_back("--background");
    return args;
}

std::string toml_quote(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            // DEL is a control character that TOML does not allow raw either.
            if (c < 0x20 || c == 0x7F) {
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
            } else {
                out.push_back(ch);
            }
        }
    }
    return out + "\"";
}

std::expected<McpPaths, std::string> resolve_mcp_paths() {
    auto claude_dir = core::env_var("CLAUDE_CONFIG_DIR");
    auto codex_home = core::env_var("CODEX_HOME");
    const bool claude_set = claude_dir && !claude_dir->empty();
    const bool codex_set = codex_home && !codex_home->empty();
    std::optional<fs::path> home;
    if (!claude_set || !codex_set) {
        home = platform::home_dir();
        if (!home) return std::unexpected(std::string("Could not determine the home directory."));
    }
    McpPaths paths;
    paths.claude = claude_set ? core::path_from_text(*claude_dir) / ".claude.json" : *home / ".claude.json";
    paths.codex = codex_set ? core::path_from_text(*codex_home) / "config.toml" : *home / ".codex" / "config.toml";
    paths.claude_dir_from_env = claude_set;
    return paths;
}

namespace {

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool is_link(const fs::path& p) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(p, ec));
}

}  // namespace

std::expected<fs::path, std::string> find_bridge_exe(const BridgeSearch& search) {
    if (auto named = core::env_var("GEARLOFT_MCP_EXE"); named && !named->empty()) {
        fs::path p = core::path_from_text(*named);
        if (is_file(p)) {
            std::error_code ec;
            fs::path full = fs::absolute(p, ec);
            return ec ? p : full;
        }
        return std::unexpected("GEARLOFT_MCP_EXE names " + *named + ", which does not exist, so nothing was registered.");
    }
    const std::string name = std::string("gearloft-mcp") + platform::exe_suffix();
    std::vector<fs::path> candidates;
    if (search.executable && search.executable->has_parent_path()) {
        const fs::path dir = search.executable->parent_path();
        candidates.push_back(dir / name);
        candidates.push_back(dir / "resources" / name);
        candidates.push_back(dir / "agent" / name);
    }
    if (search.dev_dir && !search.dev_dir->empty()) candidates.push_back(*search.dev_dir / "agent" / "dist" / name);
    std::string tried;
    for (const auto& c : candidates) {
        if (is_file(c)) return c;
        tried += (tried.empty() ? "" : ", ") + core::path_text(c);
    }
    return std::unexpected(name + " was not found, so nothing was registered. Looked in: " + tried + ".");
}

Json mcp_status_to_json(const McpStatus& s) {
    Json j = Json::object();
    j["claudePath"] = s.claudePath;
    j["claudeExists"] = s.claudeExists;
    j["claudeKeys"] = s.claudeKeys;
    j["codexPath"] = s.codexPath;
    j["codexExists"] = s.codexExists;
    j["codexKeys"] = s.codexKeys;
    j["serverExe"] = s.serverExe ? Json(*s.serverExe) : Json(nullptr);
    return j;
}

namespace detail {

bool KeyPlan::in_write(std::string_view key) const { return std::find(write.begin(), write.end(), key) != write.end(); }
bool KeyPlan::in_remove(std::string_view key) const {
    return std::find(remove.begin(), remove.end(), key) != remove.end();
}
bool KeyPlan::dropped(std::string_view key) const {
    return is_launcher_key(key) && (in_remove(key) || (prune && !in_write(key)));
}

}  // namespace detail

namespace {

using detail::Edit;

// The file's bytes, or nothing when it does not exist.
std::expected<std::optional<std::string>, std::string> read_current(const fs::path& file, const std::string& shown) {
    // A missing file, or a link to nothing, reads as no file.
    std::error_code ec;
    auto st = fs::status(file, ec);
    if (st.type() == fs::file_type::not_found) return std::optional<std::string>();
    auto bytes = platform::read_file(file);
    if (!bytes) return std::unexpected("Failed to read " + shown + ": " + bytes.error());
    return std::optional<std::string>(std::move(*bytes));
}

void note_unique(std::vector<std::string>& list, const std::string& item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

using MakeEdit = std::function<std::expected<Edit, std::string>(const std::optional<std::string>&)>;

// One client's file and its edit, made from the file's content (nothing for
// no file).
struct ClientFile {
    fs::path file;
    MakeEdit make;
    bool delete_when_blank = false;
};

// Why a client's file kept as a symbolic link cannot take this update: the
// link leads nowhere, to a folder or another user's file. Nothing when the
// file is no such link, or the update would leave it as it is (a switch-off
// with nothing to remove). Asked of both clients before either file changes.
std::optional<std::string> link_refusal(const ClientFile& client) {
    auto target = detail::write_target(client.file);
    if (target) return std::nullopt;
    // Reading follows links: one to nothing reads as no file.
    auto previous = read_current(client.file, core::path_text(client.file));
    if (previous) {
        auto edit = client.make(*previous);
        if (edit && !edit->changed) return std::nullopt;
    }
    return target.error();
}

// Reads one client's file, edits it and replaces (or, for an empty result,
// deletes) it. A file kept as a symbolic link is read, backed up and
// replaced at the end of its links, so the link stays a link; it is never
// deleted, an empty result is written into it. The file is read again just
// before it is replaced; when the client changed it (or the link was turned
// elsewhere) in the meantime, the edit is redone from the new content, so
// nothing the client wrote is lost.
std::expected<void, std::string> apply_edit(const ClientFile& client, const UpdateOptions& options,
                                            McpUpdate& summary) {
    const std::string shown = core::path_text(client.file);
    std::vector<std::string> backups;
    for (int attempt = 0; attempt < std::max(1, options.attempts); ++attempt) {
        auto target = detail::write_target(client.file);
        if (!target) {
            // A link not to write through, which this update need not write.
            if (auto why = link_refusal(client)) return std::unexpected(*why);
            return {};
        }
        const fs::path& real = target->path;
        auto previous = read_current(real, shown);
        if (!previous) return std::unexpected(previous.error());
        auto edit = client.make(*previous);
        if (!edit) return std::unexpected(edit.error());
        if (!edit->changed) return {};

        if (previous->has_value()) {
            auto backup = back_up_file(real);
            if (!backup) return std::unexpected(backup.error());
            note_unique(backups, core::path_text(*backup));
        }
        const bool remove = client.delete_when_blank && !target->linked && detail::only_white_space(edit->text);
        std::optional<detail::Staged> staged;
        if (!remove) {
            auto s = detail::stage_replacement(real, edit->text);
            if (!s) return std::unexpected(s.error());
            staged = *s;
        }
        if (options.before_replace) options.before_replace(client.file);
        auto again = detail::write_target(client.file);
        if (!again || again->path != real) {
            if (staged) detail::discard_replacement(*staged);
            continue;
        }
        auto now = read_current(real, shown);
        if (!now) {
            if (staged) detail::discard_replacement(*staged);
            return std::unexpected(now.error());
        }
        if (*now != *previous) {
            if (staged) detail::discard_replacement(*staged);
            continue;
        }
        if (remove) {
            std::error_code ec;
            if (previous->has_value() && !fs::remove(real, ec) && ec)
                return std::unexpected("Failed to remove " + shown + ": " + core::os_error_text(ec));
        } else if (auto done = detail::commit_replacement(*staged); !done) {
            return std::unexpected(done.error());
        }
        for (const auto& b : backups) summary.backups.push_back(b);
        summary.files.push_back(shown);
        summary.added.insert(summary.added.end(), edit->written.begin(), edit->written.end());
        summary.removed.insert(summary.removed.end(), edit->removed.begin(), edit->removed.end());
        return {};
    }
    return std::unexpected(shown + " kept changing while it was being updated, so nothing was changed.");
}

void sort_unique(std::vector<std::string>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

std::expected<McpUpdate, std::string> update_mcp_clients(const McpPaths& paths, const fs::path& bridge,
                                                         const std::vector<std::string>& write,
                                                         const std::vector<std::string>& remove, bool prune,
                                                         const UpdateOptions& options) {
    detail::KeyPlan plan{core::path_text(bridge), write, remove, prune, platform::gui_session_variables()};
    McpUpdate summary;
    summary.claudePath = core::path_text(paths.claude);
    summary.codexPath = core::path_text(paths.codex);

    std::vector<ClientFile> clients;
    // Claude Code: present when its file exists (a link to nothing counts, so
    // that it is refused rather than passed over), or a ".claude" folder sits
    // beside the file's place, or its folder was named and exists.
    const fs::path claude_dir = paths.claude.parent_path();
    const bool claude_present = path_exists(paths.claude) || is_link(paths.claude) ||
                                is_folder(claude_dir / ".claude") ||
                                (paths.claude_dir_from_env && is_folder(claude_dir));
    if (claude_present) {
        const std::string shown = core::path_text(paths.claude);
        clients.push_back({paths.claude,
                           [&plan, shown](const std::optional<std::string>& previous) {
                               return detail::edit_claude(
                                   previous ? std::optional<std::string_view>(*previous) : std::nullopt, plan, shown);
                           },
                           /*delete_when_blank=*/false});
    } else {
        summary.skipped.emplace_back("claude");
    }

    // Codex: present when its folder exists.
    if (is_folder(paths.codex.parent_path())) {
        const std::string shown = core::path_text(paths.codex);
        clients.push_back({paths.codex,
                           [&plan, shown](const std::optional<std::string>& previous) {
                               return detail::edit_codex(previous ? std::string_view(*previous) : std::string_view(),
                                                         plan, shown);
                           },
                           /*delete_when_blank=*/true});
    } else {
        summary.skipped.emplace_back("codex");
    }

    // The files are written one after the other, Claude Code's first; any
    // failure stops the update there. A link that cannot be written through
    // is known before anything is written, so it stops both.
    for (const auto& client : clients)
        if (auto why = link_refusal(client)) return std::unexpected(*why);
    for (const auto& client : clients)
        if (auto done = apply_edit(client, options, summary); !done) return std::unexpected(done.error());

    sort_unique(summary.added);
    sort_unique(summary.removed);
    return summary;
}

std::expected<McpUpdate, std::string> register_tool_keys(const McpPaths& paths, const fs::path& bridge,
                                                         std::string_view tool_id) {
    return update_mcp_clients(paths, bridge, {core::kProgramName, tool_key(tool_id)}, {}, false);
}

std::expected<McpUpdate, std::string> unregister_tool_key(const McpPaths& paths, std::string_view tool_id) {
    return update_mcp_clients(paths, {}, {}, {tool_key(tool_id)}, false);
}

McpStatus read_mcp_status(const McpPaths& paths, const BridgeSearch& search) {
    McpStatus status;
    status.claudePath = core::path_text(paths.claude);
    status.claudeExists = path_exists(paths.claude);
    if (auto text = platform::read_file(paths.claude)) status.claudeKeys = detail::claude_launcher_keys(*text);
    status.codexPath = core::path_text(paths.codex);
    status.codexExists = path_exists(paths.codex);
    if (auto text = platform::read_file(paths.codex)) status.codexKeys = detail::codex_launcher_keys(*text);
    if (auto exe = find_bridge_exe(search)) status.serverExe = core::path_text(*exe);
    return status;
}

}  // namespace gl::mcp
