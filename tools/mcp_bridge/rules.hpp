#pragma once
// The bridge's pure rules: protocol versions, tool names as coding clients
// accept them, and the translation of agent answers into tool results.
#include "core/json.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gl::mcp_bridge {

// Protocol versions this bridge speaks, newest first.
inline const std::vector<std::string> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// The client's version when the bridge speaks it, else the newest.
std::string choose_protocol_version(const Json& requested);

// Longest tool name coding clients accept.
inline constexpr std::size_t kMaxToolName = 64;

// Both directions of the name table for one /describe answer: every
// character but ASCII letters, digits, "_" and "-" becomes "_", the result is
// cut to 64 bytes, and a name already taken gets "_2", "_3", ... (within 64).
struct NameTable {
    std::map<std::string, std::string> to_agent;  // client name -> agent tool name
    std::map<std::string, std::string> to_client; // agent tool name -> client name
};
std::string client_tool_name(std::string_view agent_name);
NameTable build_name_table(const std::vector<std::string>& agent_names);

// One /describe tool as a tools/list entry under `client_name`.
Json list_entry(const Json& described, const std::string& client_name);

// A /call answer (the agent's CallResult) as an MCP tools/call result.
Json call_result(const Json& answer);

// A tools/call result that reports a failure the model can read.
Json error_call_result(const std::string& text);

}  // namespace gl::mcp_bridge
