#pragma once
// The launcher's side of a suite tool's agent server: reading a tool's
// discovery file and probing the server it names.
#include "core/json.hpp"
#include "core/util.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gl::agent {

// A discovery record as read back from a file.
struct Handshake {
    std::uint32_t schema = 1;
    std::uint32_t protocol = 1;
    std::string tool;
    std::string version;
    std::uint32_t pid = 0;
    std::uint16_t port = 0;
    std::string token;
    std::string started;
};

// <agent dir>/<tool_folder_name(name)>.json
fs::path discovery_file(const fs::path& agent_dir, std::string_view name);

// Reads a discovery record: `tool`, `pid`, `port` and `token` must be there
// (a string, an unsigned 32-bit number, a port number and a string);
// `schema` and `protocol` default to 1, `version` and `started` to "".
// Other members are ignored. The error says what is wrong.
std::expected<Handshake, std::string> parse_handshake(std::string_view text);

// The body a server at 127.0.0.1:port answers to GET /health with the
// token: connect within 1 s, each read and write within 2 s, at most 65537
// bytes read. Nothing when the exchange fails. The text is the part after
// the head, decoded as UTF-8 with invalid bytes replaced, not trimmed.
std::optional<std::string> probe_health(std::uint16_t port, const std::string& token);

// Whether the record's server is live: non-zero pid and port, the process
// still running, and its /health answering the record's pid.
bool handshake_is_live(const Handshake& record);

// The record of `name` when a live server answers for it. A file that
// cannot be read or parsed is left alone; one that fails the liveness check
// is deleted.
std::optional<Handshake> live_handshake(const fs::path& agent_dir, std::string_view name);

// {"tool", "live"} and, when live, "port" and "pid".
Json handshake_entry(const fs::path& agent_dir, std::string_view name);

}  // namespace gl::agent
