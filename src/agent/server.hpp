#pragma once
// The agent server: a loopback HTTP endpoint with a bearer token, its
// discovery file, the checks every request passes, and the process-wide slot
// that holds the running server.
#include "agent/calls.hpp"
#include "agent/capture.hpp"
#include "agent/discovery.hpp"
#include "agent/events.hpp"
#include "agent/tools.hpp"
#include "core/data.hpp"
#include "core/program.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace gl::agent {

enum class AgentStartReason { Settings, Env, Flag, Off };
const char* start_reason_text(AgentStartReason reason);

// Why the server should run: the agentServer setting, else GEARLOFT_AGENT
// being exactly "1" (its value is passed in), else an argument "--agent".
AgentStartReason agent_start_reason(bool agent_server_setting, const std::optional<std::string>& env_agent,
                                    const std::vector<std::string>& args);

// GEARLOFT_AGENT_DIR (passed in) when set and not empty, else <data>/agent.
fs::path agent_dir(const core::DataPaths& paths, const std::optional<std::string>& env_agent_dir);

inline constexpr std::uint64_t kMaxBodyBytes = 8388608;

struct ServerOptions {
    // The program the server speaks for: the name its discovery file is
    // written under (<agent dir>/<name>.json) and that the file, /describe
    // and /health carry, and the version the file and /describe carry.
    std::string name = core::kProgramName;
    std::string version;
    fs::path agent_dir;
    // The tools /describe publishes and /call runs, in their published order.
    std::vector<ToolDef> tools;
    CaptureSource capture;  // empty: there is no window to capture
    std::uint64_t default_timeout_ms = kDefaultCallTimeoutMs;
    // Connections held open at once. One more closes a connection that waits
    // for a request (the least needed first); when every connection is in a
    // request or a stream, it is answered 503 and closed.
    std::size_t max_connections = 384;
    // Event streams open at once; one more is answered 503.
    std::size_t max_streams = 64;
    // A connection's first request head must arrive within this, and so must
    // every next one until a request carried the token.
    std::chrono::milliseconds head_deadline{2000};
    // Request bodies buffered at once across connections; past it a body
    // is answered "busy", to be sent again.
    std::uint64_t body_budget = 64ull << 20;
    // Request heads of a client that showed the token, request bodies and
    // every write must complete within this.
    std::chrono::milliseconds io_deadline{30000};
    // An idle event stream sends a keep-alive comment this often.
    std::chrono::milliseconds keepalive_interval{15000};
    // How often the server looks at its discovery file and writes it again
    // when it is gone or names a server that has ended.
    std::chrono::milliseconds discovery_check{2000};
    // When the discovery file is first written: 0 within start_server (a
    // failed write fails the start), later on the server's own thread after
    // this long (a failed write is reported on the standard error), or,
    // without a value, never: the server is then not announced at all.
    std::optional<std::chrono::milliseconds> announce_after{std::chrono::milliseconds{0}};
};

struct Transport;  // the listener and its thread's I/O context

struct AgentServer : std::enable_shared_from_this<AgentServer> {
    std::string name;
    std::string version;
    std::string token;
    std::string started;
    fs::path agent_dir;
    fs::path discovery_file;
    std::shared_ptr<EventHub> hub;
    std::shared_ptr<CallRegistry> calls;
    std::vector<ToolDef> tools;
    std::string describe_body;  // fixed for the server's life
    CaptureSource capture;
    std::uint64_t default_timeout_ms = kDefaultCallTimeoutMs;
    std::uint32_t pid = 0;
    std::uint16_t port = 0;
    std::size_t max_connections = 384;
    std::size_t max_streams = 64;
    std::chrono::milliseconds head_deadline{2000};
    std::uint64_t body_budget = 64ull << 20;
    std::chrono::milliseconds io_deadline{30000};
    std::chrono::milliseconds keepalive_interval{15000};
    std::chrono::milliseconds discovery_check{2000};
    std::atomic<bool> stopped{false};
    std::mutex discovery_mutex;  // the periodic check and the removal at shutdown
    std::atomic<std::size_t> open_connections{0};
    std::atomic<std::size_t> open_streams{0};
    std::atomic<std::uint64_t> body_bytes{0};  // request bodies held now
    std::atomic<std::size_t> serving{0};  // requests being handled (checked, routed, answered)
    bool wrote_discovery = false;  // under discovery_mutex
    std::unique_ptr<Transport> transport;

    AgentServer();
    ~AgentServer();
    AgentServer(const AgentServer&) = delete;
    AgentServer& operator=(const AgentServer&) = delete;
};

// The server's discovery record.
DiscoveryRecord discovery_record(const AgentServer& server);

// Binds 127.0.0.1 on a free port, makes the token, writes the discovery file
// (or has it written later, as `announce_after` says) and starts accepting.
// Does not touch the slot.
std::expected<std::shared_ptr<AgentServer>, std::string> start_server(ServerOptions options);

// Sets the stop flag once, deletes the discovery file while it is still the
// server's own (same pid and token), ends open event
// streams and stops accepting. Requests in progress and admitted calls finish.
void shutdown_server(AgentServer& server);

// After shutdown_server: waits until `deadline` for the requests being
// handled and the calls they admitted (which may outlive a request that ran
// out of time) to end. True when none is left; a connection idle between
// requests does not count, as it only ever gets a 503 now.
bool wait_for_requests(AgentServer& server, std::chrono::steady_clock::time_point deadline);

// The process-wide slot.
// Starts a server and puts it in the slot; fails when one is there already.
std::expected<std::shared_ptr<AgentServer>, std::string> start_agent_server(ServerOptions options);
// Empties the slot and shuts its server down; answers that server, if any.
std::shared_ptr<AgentServer> stop_agent_server();
std::shared_ptr<AgentServer> current_agent_server();

}  // namespace gl::agent
