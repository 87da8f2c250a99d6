#pragma once
// Registration of the MCP bridge program in the configuration files of the
// coding clients (listed in mcp/clients.hpp): Claude Code's ".claude.json"
// ("mcpServers" members) and Codex's "config.toml" ("[mcp_servers.<key>]"
// tables). Only the launcher's
// own keys ("gearloft" and "gearloft-*") are ever added, replaced or removed;
// each file is backed up before it changes and replaced through a temporary
// file and a rename. A file kept as a symbolic link is changed at the end of
// its links, so the link stays (see detail::write_target).
#include "core/json.hpp"
#include "core/program.hpp"
#include "core/util.hpp"

#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gl::mcp {

// "gearloft" or anything starting with "gearloft-" (byte comparison).
bool is_launcher_key(std::string_view key);

// The launcher's key of one installed tool: "gearloft-" + tool_folder_name(id).
std::string tool_key(std::string_view tool_id);

// Arguments the bridge gets for a key: "--tool", target, "--autostart", and
// "--background" for every target but the launcher itself.
std::vector<std::string> bridge_args(std::string_view key);

// A TOML basic string holding `text`.
std::string toml_quote(std::string_view text);

// Where one coding client's file lies.
struct ClientPlace {
    fs::path file;
    // The client's variable named the folder (set and not empty) when the
    // place was resolved; a presence rule may depend on it.
    bool from_env = false;
};

// The places of every coding client, in the order of coding_clients().
struct McpPaths {
    McpPaths();  // one empty place per client
    // The first places in client order; the clients after them get empty ones.
    McpPaths(std::initializer_list<ClientPlace> first);
    std::vector<ClientPlace> places;
    // The place of the client with this id (std::out_of_range for another).
    ClientPlace& place(std::string_view id);
    const ClientPlace& place(std::string_view id) const;
};

// Each client's file under the folder its variable names, or under the home
// folder (CLAUDE_CONFIG_DIR/.claude.json or <home>/.claude.json,
// CODEX_HOME/config.toml or <home>/.codex/config.toml). The home folder is
// asked for only when one of the variables is missing.
std::expected<McpPaths, std::string> resolve_mcp_paths();

// Where the launcher looks for the bridge program besides GEARLOFT_MCP_EXE.
struct BridgeSearch {
    std::optional<fs::path> executable;  // the launcher's own executable
    std::optional<fs::path> dev_dir;     // development folder (a build setting)
};

// GEARLOFT_MCP_EXE alone when set; else the first existing file of: beside the
// launcher, its "resources" and "agent" folders, the development folder's
// "agent/dist".
std::expected<fs::path, std::string> find_bridge_exe(const BridgeSearch& search);

struct McpUpdate {
    std::vector<std::string> paths;  // each client's file, in client order
    std::vector<std::string> added;
    std::vector<std::string> removed;
    std::vector<std::string> files;
    std::vector<std::string> backups;
    std::vector<std::string> skipped;  // ids of the clients not present
};
// "<id>Path" of each client, then the lists in the order above.
void to_json(Json& j, const McpUpdate& update);

// One client's file as it is now.
struct ClientStatus {
    std::string path;
    bool exists = false;
    std::vector<std::string> keys;  // the launcher keys it holds
};

struct McpStatus {
    std::vector<ClientStatus> clients;  // in client order
    std::optional<std::string> serverExe;
    // The status of the client with this id (std::out_of_range for another).
    const ClientStatus& client(std::string_view id) const;
};
// "<id>Path", "<id>Exists", "<id>Keys" of each client, then serverExe (null
// when there is none).
Json mcp_status_to_json(const McpStatus& s);

// Knobs for tests. `before_replace` runs after the new content is staged and
// before the file is read again and replaced; `attempts` bounds how often an
// update is redone when the file changed under it.
struct UpdateOptions {
    std::function<void(const fs::path& file)> before_replace;
    int attempts = 4;
};

// Writes the keys `write` (in order) and removes the launcher keys in `remove`
// (and, with `prune`, every launcher key not in `write`) in the file of every
// client that is present. `bridge` may be empty when nothing is written.
std::expected<McpUpdate, std::string> update_mcp_clients(const McpPaths& paths, const fs::path& bridge,
                                                         const std::vector<std::string>& write,
                                                         const std::vector<std::string>& remove, bool prune,
                                                         const UpdateOptions& options = {});

// "gearloft" and the tool's key, nothing removed, no pruning.
std::expected<McpUpdate, std::string> register_tool_keys(const McpPaths& paths, const fs::path& bridge,
                                                         std::string_view tool_id);
// Removes the tool's key only.
std::expected<McpUpdate, std::string> unregister_tool_key(const McpPaths& paths, std::string_view tool_id);

// What the clients' files carry now; never fails.
McpStatus read_mcp_status(const McpPaths& paths, const BridgeSearch& search);

// Copies `file` to "<name>.gearloft-bak-<YYYYMMDD-HHMMSS UTC>" beside it, with
// the file's permission bits. Answers the backup's path.
std::expected<fs::path, std::string> back_up_file(const fs::path& file);

}  // namespace gl::mcp
