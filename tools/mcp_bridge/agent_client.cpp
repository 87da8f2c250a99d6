/*
 * Forwards each lookup unchanged to the agent discovery module and keeps no state, so naming,
 * parsing and liveness rules live in one place.
 */
#include "agent_client.hpp"

namespace gl::mcp_bridge {

fs::path discovery_path(const fs::path& agent_dir, const std::string& name) {
    return agent::discovery_file(agent_dir, name);
}

std::expected<DiscoveryRecord, std::string> read_discovery(const fs::path& file) { return agent::read_discovery(file); }

std::optional<DiscoveryRecord> live_record(const fs::path& agent_dir, const std::string& name) {
    return agent::find_live(agent_dir, name);
}

}  // namespace gl::mcp_bridge
