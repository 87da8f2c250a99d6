/*
 * Keeps the table of supported coding clients and answers lookups from it. Each row joins a
 * client's names and file locations with the functions that detect it, edit its file and read its
 * launcher keys, so other code can loop over clients without knowing their formats. A row's
 * position doubles as the client's index, which build_agent_state uses to match statuses and
 * places.
 */
#include "mcp/clients.hpp"

#include <array>
#include <stdexcept>

namespace gl::mcp {

namespace {

const std::array kClients{
    CodingClient{
        .id = "claude",
        .display_name = "Claude Code",
        .env_var = "CLAUDE_CONFIG_DIR",
        .env_file = ".claude.json",
        .home_file = ".claude.json",
        .present = detail::claude_present,
        .edit = detail::edit_claude,
        .launcher_keys = detail::claude_launcher_keys,
        .delete_when_blank = false,
    },
    CodingClient{
        .id = "codex",
        .display_name = "Codex",
        .env_var = "CODEX_HOME",
        .env_file = "config.toml",
        .home_file = ".codex/config.toml",
        .present = detail::folder_present,
        .edit = detail::edit_codex,
        .launcher_keys = detail::codex_launcher_keys,
        .delete_when_blank = true,
    },
};

}  // namespace

// The view points into the constant table, so it stays valid while the program runs.
std::span<const CodingClient> coding_clients() { return kClients; }

std::size_t client_index(std::string_view id) {
    for (std::size_t i = 0; i < kClients.size(); ++i)
        if (kClients[i].id == id) return i;
    // An unknown id throws instead of returning an index that would pick the wrong row.
    throw std::out_of_range("no coding client has the id " + std::string(id));
}

std::string coding_client_names() {
    std::string text;
    for (std::size_t i = 0; i < kClients.size(); ++i) {
        // The last name is joined by "and", earlier ones by commas: two rows give "Claude Code and
        // Codex", three would give "A, B and C".
        if (i > 0) text += i + 1 == kClients.size() ? " and " : ", ";
        text += kClients[i].display_name;
    }
    return text;
}

namespace detail {

bool folder_present(const ClientPlace& place) {
    std::error_code ec;
    // Looks at the folder alone, so a client without a configuration file yet counts as present.
    // With the error code, a folder that cannot be examined answers false instead of throwing.
    return fs::is_directory(place.file.parent_path(), ec);
}

}  // namespace detail

}  // namespace gl::mcp
