#pragma once
// The launcher's side of a suite tool's agent server: finding a tool's live
// discovery record and probing the server it names.
#include "agent/discovery.hpp"
#include "core/json.hpp"
#include "core/util.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gl::agent_tools {

// The body a server at 127.0.0.1:port answers to GET /health with the token
// when it answers 200: connect within 1 s, the whole answer within 3 s, at
// most 64 KiB. Nothing when the exchange fails or the status is another.
// The text is decoded as UTF-8 with invalid bytes replaced, not trimmed. A
// failed probe says nothing about whether the record is stale.
std::optional<std::string> probe_health(std::uint16_t port, const std::string& token);

// Whether the record's server is live: its pid names a running process (the
// rule of discovery_is_stale; no HTTP exchange is made).
bool handshake_is_live(const agent::DiscoveryRecord& record);

// The record of `name` while its process runs (find_live): a file that
// cannot be read or parsed is left alone; one whose process is gone is
// deleted.
std::optional<agent::DiscoveryRecord> live_handshake(const fs::path& agent_dir, std::string_view name);

// {"tool", "live"} and, when live, "port" and "pid".
Json handshake_entry(const fs::path& agent_dir, std::string_view name);

}  // namespace gl::agent_tools
