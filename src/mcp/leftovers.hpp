#pragma once
#include <filesystem>

namespace gl::mcp {

// Deletes leftover copies of the MCP bridge program from `folder`: every entry
// whose name, ASCII-lower-cased, starts with "gearloft-mcp.old" and ends with
// the system's executable suffix. Errors are ignored. Answers how many went.
int remove_leftover_bridge_copies(const std::filesystem::path& folder);

}  // namespace gl::mcp
