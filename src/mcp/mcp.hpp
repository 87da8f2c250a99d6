#pragma once
// Registration of the MCP bridge program in the configuration files of the
// two MCP clients: Claude Code's ".claude.json" ("mcpServers" members) and
// Codex's "config.toml" ("[mcp_servers.<key>]" tables). Only the launcher's
// own keys ("gearloft" and "gearloft-*") are ever added, replaced or removed;
// each file is backed up before it changes and replaced through a temporary
// file and a rename. A file kept as a symbolic link is changed at the end of
// its links, so the link stays (see detail::write_target).
#include "core/json.hpp"
#include "core/program.hpp"
#include "core/util.hpp"

#include <expected>
#include <functional>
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

struct McpPaths {
    fs::path claude;  // .claude.json
    fs::path codex;   // config.toml
    // CLAUDE_CONFIG_DIR was set (and not empty) when the paths were resolved;
    // the Claude Code presence rule depends on it.
    bool claude_dir_from_env = false;
};

// CLAUDE_CONFIG_DIR/.claude.json or <home>/.claude.json; CODEX_HOME/config.toml
// or <home>/.codex/config.toml. The home folder is asked for only when one of
// the variables is missing.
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
    std::string claudePath;
    std::string codexPath;
    std::vector<std::string> added;
    std::vector<std::string> removed;
    std::vector<std::string> files;
    std::vector<std::string> backups;
    std::vector<std::string> skipped;
};
GL_JSON_WRITER(McpUpdate, claudePath, codexPath, added, removed, files, backups, skipped)

struct McpStatus {
    std::string claudePath;
    bool claudeExists = false;
    std::vector<std::string> claudeKeys;
    std::string codexPath;
    bool codexExists = false;
    std::vector<std::string> codexKeys;
    std::optional<std::string> serverExe;
};
// Written by hand: serverExe is written as null when there is none.
Json mcp_status_to_json(const McpStatus& s);

// Knobs for tests. `before_replace` runs after the new content is staged and
// before the file is read again and replaced; `attempts` bounds how often an
// update is redone when the file changed under it.
struct UpdateOptions {
    std::function<void(const fs::path& file)> before_replace;
    int attempts = 4;
};

// Writes the keys `write` (in order) and removes the launcher keys in `remove`
// (and, with `prune`, every launcher key not in `write`) in both clients'
// files. `bridge` may be empty when nothing is written.
std::expected<McpUpdate, std::string> update_mcp_clients(const McpPaths& paths, const fs::path& bridge,
                                                         const std::vector<std::string>& write,
                                                         const std::vector<std::string>& remove, bool prune,
                                                         const UpdateOptions& options = {});

// "gearloft" and the tool's key, nothing removed, no pruning.
std::expected<McpUpdate, std::string> register_tool_keys(const McpPaths& paths, const fs::path& bridge,
                                                         std::string_view tool_id);
// Removes the tool's key only.
std::expected<McpUpdate, std::string> unregister_tool_key(const McpPaths& paths, std::string_view tool_id);

// What the two files carry now; never fails.
McpStatus read_mcp_status(const McpPaths& paths, const BridgeSearch& search);

// Copies `file` to "<name>.gearloft-bak-<YYYYMMDD-HHMMSS UTC>" beside it, with
// the file's permission bits. Answers the backup's path.
std::expected<fs::path, std::string> back_up_file(const fs::path& file);

}  // namespace gl::mcp
