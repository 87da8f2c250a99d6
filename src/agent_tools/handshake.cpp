/*
 * Finds a named tool's agent server through its discovery record and asks a server for its health
 * text; the two are separate, since a record counts as live by its process alone, even if nothing
 * answers on its port.
 */
#include "agent_tools/handshake.hpp"

#include "agent/loopback.hpp"

#include <chrono>

namespace gl::agent_tools {

namespace {
constexpr std::size_t kHealthBodyLimit = 65536;
}  // namespace

std::optional<std::string> probe_health(std::uint16_t port, const std::string& token) {
    using namespace std::chrono_literals;
    auto reply = agent::loopback_request(port, token, "GET", "/health", std::nullopt, 1000ms, 3000ms, nullptr,
                                  kHealthBodyLimit);
    if (!reply || reply->status != 200) return std::nullopt;
    // Invalid bytes do not turn a 200 into a failure; the caller still gets text.
    return core::utf8_sanitize(reply->body);
}

bool handshake_is_live(const agent::DiscoveryRecord& record) { return !agent::discovery_is_stale(record); }

std::optional<agent::DiscoveryRecord> live_handshake(const fs::path& agent_dir, std::string_view name) {
    return agent::find_live(agent_dir, name);
}

Json handshake_entry(const fs::path& agent_dir, std::string_view name) {
    Json entry = Json::object();
    entry["tool"] = std::string(name);
    // This lookup can delete the record of a process that is gone, so building an entry may change
    // the folder.
    auto record = live_handshake(agent_dir, name);
    entry["live"] = record.has_value();
    if (record) {
        entry["port"] = record->port;
        entry["pid"] = record->pid;
    }
    return entry;
}

}  // namespace gl::agent_tools
