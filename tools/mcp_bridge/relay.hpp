#pragma once
// Progress of running calls, relayed from one agent server's event stream
// to the client as notifications/progress.
//
// One stream serves every call of the bridge: it is opened when the first
// call with a progress token starts and stays open while calls are watched
// (reopened from the last event seen when it ends), so a call never waits
// for a stream of its own. A call is watched from before it is posted until
// its result is in or it is cancelled; once unwatched, nothing more is sent
// for it.
#include "agent_client.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace gl::mcp_bridge {

class ProgressRelay {
public:
    ProgressRelay() = default;
    ProgressRelay(const ProgressRelay&) = delete;
    ProgressRelay& operator=(const ProgressRelay&) = delete;
    ~ProgressRelay();

    // Relays the progress events of `call_id` on `server` under `token`.
    void watch(const DiscoveryRecord& server, const std::string& call_id, const Json& token);
    // Waits at most `limit` until the stream has passed event `seq` (a
    // call's answer names its last one), so that its progress goes out
    // before the answer does.
    void settle(std::uint64_t seq, std::chrono::milliseconds limit);
    // Stops relaying `call_id`; when this returns, no notification for it
    // is being sent or will be. Answers when its last one was sent.
    std::optional<std::chrono::steady_clock::time_point> unwatch(const std::string& call_id);
    // Ends the stream for good.
    void stop();

    // Handles one event from the stream; public for the tests.
    void handle_event(const Json& event);

private:
    struct Watch {
        Json token;
        double last = -1;  // progress must grow from one notification to the next
        std::optional<std::chrono::steady_clock::time_point> sent;  // the last notification
    };
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable passed_;  // since_ moved on
    std::map<std::string, Watch> watches_;
    std::optional<DiscoveryRecord> server_;
    std::uint64_t since_ = 0;  // last event seen on server_
    bool running_ = false;     // the follower thread is alive
    bool stopping_ = false;
    std::thread follower_;
};

}  // namespace gl::mcp_bridge
