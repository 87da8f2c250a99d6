#pragma once
// Agent calls: admission against the limit of calls in flight, one worker
// thread per call, the order in which queued calls start, time limits and
// cancellation; and the /call and /cancel bodies.
#include "agent/tools.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace gl::agent {

inline constexpr std::size_t kMaxCallsInFlight = 8;
inline constexpr std::uint64_t kDefaultCallTimeoutMs = 300000;

struct CallEntry {
    std::string id;
    std::shared_ptr<std::atomic<std::uint8_t>> state = std::make_shared<std::atomic<std::uint8_t>>(kRunning);
    bool read_only = false;
};

struct CallRegistry {
    std::shared_ptr<EventHub> hub;
    std::mutex mutex;
    std::deque<std::shared_ptr<CallEntry>> queue;                // admitted, not started
    std::map<std::string, std::shared_ptr<CallEntry>> calls;     // queued or running
    unsigned running_read_only = 0;
    unsigned running_other = 0;
    std::condition_variable wake;
};

struct RegistryLoad {
    bool busy = false;       // at least one call is running
    std::size_t queue = 0;   // calls waiting to start
};
RegistryLoad registry_load(CallRegistry& registry);

// Admits a call of `tool`, starts its worker and waits for its result or its
// time limit (in milliseconds).
CallResult run_call(const std::shared_ptr<CallRegistry>& registry, const ToolDef& tool, const std::string& id,
                    Json args, std::uint64_t timeout_ms);

// Marks a call in flight as cancelled.
CallResult cancel_call(CallRegistry& registry, const std::string& id);

// The whole of POST /call after its body was read: checks, admission, wait.
// The call's id goes to `call_id` once the body names one.
CallResult handle_call_body(const std::shared_ptr<CallRegistry>& registry, const std::vector<ToolDef>& tools,
                            std::string_view body, std::uint64_t default_timeout_ms = kDefaultCallTimeoutMs,
                            std::string* call_id = nullptr);
// The whole of POST /cancel after its body was read.
CallResult handle_cancel_body(CallRegistry& registry, std::string_view body);

// The time limit a /call body asks for: a JSON integer above 0, else the default.
std::uint64_t call_timeout_ms(const Json& body, std::uint64_t default_timeout_ms);

}  // namespace gl::agent
