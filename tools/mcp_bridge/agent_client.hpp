#pragma once
// Talking to one agent server on loopback: its discovery record, plain
// requests and the event stream, over the shared discovery module and
// loopback client of src/agent.
#include "agent/discovery.hpp"
#include "agent/loopback.hpp"
#include "core/json.hpp"
#include "core/util.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace gl::bridge {

// A server's discovery record: tool, pid, port and token (and the rest).
using Endpoint = agent::DiscoveryRecord;

// The discovery file of `name` in `agent_dir`: tool_folder_name(name) + ".json".
fs::path discovery_path(const fs::path& agent_dir, const std::string& name);

// Reads a discovery file strictly (agent::read_discovery).
std::expected<Endpoint, std::string> read_discovery(const fs::path& file);

// The discovery record of `name` while its process runs (agent::find_live).
// A record whose process is gone has its file deleted; an unreadable or
// unparsable file is left alone. No request is made: a busy, slow or
// refusing server keeps its record.
std::optional<Endpoint> live_endpoint(const fs::path& agent_dir, const std::string& name);

struct HttpReply {
    long status = 0;
    std::string body;
};

// How long a request waits for its connection.
inline constexpr long kConnectTimeoutMs = 2000;

// One request to the endpoint with its bearer token. `timeout_ms` 0: no
// limit on the answer. `abandon`, when given, drops the request as soon as
// it holds (the error is then "abandoned"). The error says what failed.
std::expected<HttpReply, std::string> request(const Endpoint& ep, const std::string& method, const std::string& path,
                                              const std::optional<std::string>& json_body, long timeout_ms,
                                              const std::atomic<bool>* abandon = nullptr);

// Follows /events?since=<since>: `on_open` runs once, when the stream is
// open or could not be opened (so a waiter never waits for a stream that
// will not come); `on_event` for each event object. Returns when the stream
// ends or fails, or once `stop` holds (checked every 20 ms); the events that
// have arrived by then are still handed on, without waiting for more.
void follow_events(const Endpoint& ep, std::uint64_t since, const std::atomic<bool>& stop,
                   const std::function<void()>& on_open, const std::function<void(const Json&)>& on_event);

}  // namespace gl::bridge
