#include "mcp/clients.hpp"
#include "platform/platform.hpp"

#include <algorithm>
#include <stdexcept>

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

McpPaths::McpPaths() : places(coding_clients().size()) {}

McpPaths::McpPaths(std::initializer_list<ClientPlace> first) : places(first) {
    if (places.size() > coding_clients().size()) throw std::invalid_argument("more places than coding clients");
    places.resize(coding_clients().size());
}

ClientPlace& McpPaths::place(std::string_view id) { return places.at(client_index(id)); }
const ClientPlace& McpPaths::place(std::string_view id) const { return places.at(client_index(id)); }

const ClientStatus& McpStatus::client(std::string_view id) const { return clients.at(client_index(id)); }

namespace {

// `base` joined with a relative path whose parts are split by '/'.
fs::path under(fs::path base, std::string_view relative) {
    while (!relative.empty()) {
        const auto slash = relative.find('/');
        base /= core::path_from_text(relative.substr(0, slash));
        relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    }
    return base;
}

}  // namespace

std::expected<McpPaths, std::string> resolve_mcp_paths() {
    const auto clients = coding_clients();
    McpPaths paths;
    std::optional<fs::path> home;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const CodingClient& client = clients[i];
        if (auto dir = core::env_var(client.env_var); dir && !dir->empty()) {
            paths.places[i] = {under(core::path_from_text(*dir), client.env_file), true};
            continue;
        }
        if (!home) home = platform::home_dir();
        if (!home) return std::unexpected(std::string("Could not determine the home directory."));
        paths.places[i] = {under(*home, client.home_file), false};
    }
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

void to_json(Json& j, const McpUpdate& update) {
    j = Json::object();
    const auto clients = coding_clients();
    for (std::size_t i = 0; i < clients.size() && i < update.paths.size(); ++i)
        j[std::string(clients[i].id) + "Path"] = update.paths[i];
    j["added"] = update.added;
    j["removed"] = update.removed;
    j["files"] = update.files;
    j["backups"] = update.backups;
    j["skipped"] = update.skipped;
}

Json mcp_status_to_json(const McpStatus& s) {
    Json j = Json::object();
    const auto clients = coding_clients();
    for (std::size_t i = 0; i < clients.size() && i < s.clients.size(); ++i) {
        const std::string id(clients[i].id);
        j[id + "Path"] = s.clients[i].path;
        j[id + "Exists"] = s.clients[i].exists;
        j[id + "Keys"] = s.clients[i].keys;
    }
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
// with nothing to remove). Asked of every client before any file changes.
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
    std::vector<ClientFile> clients;
    const auto rows = coding_clients();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const CodingClient& row = rows[i];
        const ClientPlace& place = paths.places.at(i);
        const std::string shown = core::path_text(place.file);
        summary.paths.push_back(shown);
        if (!row.present(place)) {
            summary.skipped.emplace_back(row.id);
            continue;
        }
        clients.push_back({place.file,
                           [&plan, &row, shown](const std::optional<std::string>& previous) {
                               return row.edit(previous ? std::optional<std::string_view>(*previous) : std::nullopt,
                                               plan, shown);
                           },
                           row.delete_when_blank});
    }

    // The files are written one after the other, in client order; any
    // failure stops the update there. A link that cannot be written through
    // is known before anything is written, so it stops them all.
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
    const auto rows = coding_clients();
    for (std::size_t i = 0; i < rows.size() && i < paths.places.size(); ++i) {
        const fs::path& file = paths.places[i].file;
        ClientStatus& client = status.clients.emplace_back();
        client.path = core::path_text(file);
        client.exists = path_exists(file);
        if (auto text = platform::read_file(file)) client.keys = rows[i].launcher_keys(*text);
    }
    if (auto exe = find_bridge_exe(search)) status.serverExe = core::path_text(*exe);
    return status;
}

}  // namespace gl::mcp
