#pragma once
// The MCP side of the bridge: one JSON-RPC message per line in, answers and
// notifications out. The reading thread only parses, answers what needs no
// network, and records cancellations; every request that talks to an agent
// server runs on a thread of its own.
#include "relay.hpp"
#include "rules.hpp"
#include "target.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace gl::mcp_bridge {

class Bridge {
public:
    explicit Bridge(Options options);
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Handles one line read from stdin; never waits on an agent server.
    void handle_line(const std::string& line);

    // Stdin closed: the calls still running are cancelled, and requests get
    // a few seconds to answer.
    void finish();

private:
    struct InFlight {
        std::string call_id;
        std::shared_ptr<std::atomic<bool>> abandon = std::make_shared<std::atomic<bool>>(false);
    };
    struct Described {
        Json tools;
        NameTable names;
    };

    Json initialize(const Json& params) const;
    void notification(const std::string& method, const Json& params);
    void start_request(const Json& id, const std::string& method, const Json& params);
    std::expected<Described, std::string> describe();
    // The message that answers the request; nothing for a cancelled call.
    Json tools_list(const Json& id);
    std::optional<Json> tools_call(const Json& id, const Json& params);
    struct Posted {
        Json result;                  // the MCP tools/call result
        std::uint64_t last_event = 0;  // the call's latest event on the server
    };
    // Posts one call (and, for read-only tools, again while the server says
    // it is busy); nothing when it was abandoned.
    std::optional<Posted> post_call(const DiscoveryRecord& ep, const std::string& call_id, const std::string& tool,
                                  const Json& arguments, const InFlight& call);
    void post_cancel(const DiscoveryRecord& ep, const std::string& call_id);
    std::optional<std::string> agent_name(const std::string& client_name);
    bool read_only(const std::string& agent_name);
    std::string fresh_call_id();

    Target target_;
    ProgressRelay relay_;
    std::mutex mutex_;
    std::map<std::string, InFlight> in_flight_;  // by the request id's JSON text
    std::optional<NameTable> names_;
    std::set<std::string> read_only_;  // agent tool names marked read-only
    std::size_t active_ = 0;           // requests being answered on their own threads
    std::condition_variable idle_;
    // Calls posted at once by this bridge; the rest wait their turn here
    // rather than at the server's connection limit.
    std::size_t posting_ = 0;
    std::condition_variable slot_free_;
    std::atomic<std::uint64_t> next_call_{0};
};

}  // namespace gl::mcp_bridge
