#pragma once
// Talking to one agent server on loopback: the discovery file, the live
// check, plain requests and the event stream.
#include "core/json.hpp"
#include "core/util.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace gl::bridge {

struct Endpoint {
    std::string tool;
    std::uint32_t pid = 0;
    std::uint16_t port = 0;
    std::string token;
};

// The discovery file of `name` in `agent_dir`: tool_folder_name(name) + ".json".
fs::path discovery_path(const fs::path& agent_dir, const std::string& name);

// Reads and parses a discovery file; `tool`, `pid`, `port` and `token` are required.
std::expected<Endpoint, std::string> read_discovery(const fs::path& file);

// The discovery record when its process runs and its /health answers that
// pid behind its token; a record that fails the check has its file deleted.
// An unreadable or unparsable file is left alone.
std::optional<Endpoint> live_endpoint(const fs::path& agent_dir, const std::string& name);

struct HttpReply {
    long status = 0;
    std::string body;
};

// One request to the endpoint with its bearer token. `timeout_ms` 0: no
// limit on the whole exchange. The error is the transfer's reason.
std::expected<HttpReply, std::string> request(const Endpoint& ep, const std::string& method, const std::string& path,
                                              const std::optional<std::string>& json_body, long timeout_ms);

// Follows /events?since=<since>: `on_open` runs once the stream's header
// arrived, `on_event` for each event. Returns when the stream ends or fails,
// or soon after `stop` becomes true.
void follow_events(const Endpoint& ep, std::uint64_t since, const std::atomic<bool>& stop,
                   const std::function<void()>& on_open, const std::function<void(const Json&)>& on_event);

}  // namespace gl::bridge
