#pragma once
// The coding clients the launcher registers its bridge with, one row each.
// Everything that differs between two clients is a field of its row:
// resolving the paths, the presence check, the edit, the status report, the
// agent state and the texts that name the clients all go through the list.
#include "mcp/edit.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace gl::mcp {

struct CodingClient {
    // Names the client in the answers: "<id>Path", "<id>Exists", "<id>Keys"
    // and its entry in "skipped".
    std::string_view id;
    // Names it to people: the page, the agent state, tool descriptions.
    std::string_view display_name;
    // The file lies at <$env_var>/<env_file> when the variable is set and not
    // empty, else at <home>/<home_file>; both relative, parts split by '/'.
    const char* env_var;
    std::string_view env_file;
    std::string_view home_file;
    // Whether the client is installed for this user; one that is not is
    // left alone and reported in "skipped".
    bool (*present)(const ClientPlace& place);
    // The edit of the file's content (nothing: there is no file). `shown`
    // names the file in messages.
    std::expected<detail::Edit, std::string> (*edit)(std::optional<std::string_view> previous,
                                                     const detail::KeyPlan& plan, const std::string& shown);
    // The launcher keys a file's text holds, in file order, for the status.
    std::vector<std::string> (*launcher_keys)(std::string_view text);
    // An edit that leaves only white space deletes the file (a file kept as
    // a symbolic link is written empty instead).
    bool delete_when_blank = false;
};

// Every client, in the order their files are written and reported.
std::span<const CodingClient> coding_clients();

// The position of the client `id` in coding_clients(); throws
// std::out_of_range for an id no client has.
std::size_t client_index(std::string_view id);

// The display names for a sentence: "A", "A and B", "A, B and C".
std::string coding_client_names();

}  // namespace gl::mcp
