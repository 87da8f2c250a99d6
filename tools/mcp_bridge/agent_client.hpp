#pragma once
// Finding one agent server: its discovery record, through the shared
// discovery module of src/agent (requests go through agent/loopback.hpp).
#include "agent/discovery.hpp"
#include "agent/loopback.hpp"
#include "core/util.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace gl::mcp_bridge {

// A server's discovery record: tool, pid, port and token (and the rest).
using agent::DiscoveryRecord;

// The discovery file of `name` in `agent_dir`: tool_folder_name(name) + ".json".
fs::path discovery_path(const fs::path& agent_dir, const std::string& name);

// Reads a discovery file strictly (agent::read_discovery).
std::expected<DiscoveryRecord, std::string> read_discovery(const fs::path& file);

// The discovery record of `name` while its process runs (agent::find_live).
// A record whose process is gone has its file deleted; an unreadable or
// unparsable file is left alone. No request is made: a busy, slow or
// refusing server keeps its record.
std::optional<DiscoveryRecord> live_record(const fs::path& agent_dir, const std::string& name);

}  // namespace gl::mcp_bridge
