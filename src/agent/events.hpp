#pragma once
// The event hub of one agent server: a log of the last events in order of
// their sequence number, and the channels of the open event streams.
#include "agent/protocol.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace gl::agent {

inline constexpr std::size_t kEventLogSize = 256;

// One stream's channel: unbounded, filled by the hub, drained by the stream.
struct EventChannel {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<AgentEvent> events;
    bool closed = false;  // set by the hub when the server stops
    bool ended = false;   // set by the stream when it is gone
};

// Outcome of one wait on a channel.
enum class ChannelWait { Event, Idle, Closed };
ChannelWait wait_event(EventChannel& channel, std::chrono::milliseconds limit, AgentEvent& out);
struct EventHub;
// Marks the channel as no longer read and drops it from the hub at once.
void end_channel(EventHub& hub, EventChannel& channel);

struct EventHub {
    std::mutex mutex;
    std::deque<AgentEvent> log;
    std::uint64_t last_seq = 0;
    std::vector<std::shared_ptr<EventChannel>> subscribers;
    bool closed = false;
    // The seq of each running call's latest event, until its answer takes it;
    // the oldest entries go first when more than kCallMarks are kept.
    std::map<std::string, std::uint64_t> last_of_call;
    std::deque<std::string> call_order;
};
inline constexpr std::size_t kCallMarks = 1024;

// The seq of the latest event of `call_id` (0 when it had none), forgotten
// as it is taken. An answer names it so that a client following the stream
// can wait for that event before it hands the answer on.
std::uint64_t take_last_event(EventHub& hub, const std::string& call_id);

// Appends a "progress" event and hands it to every open stream.
void emit_progress(EventHub& hub, const std::string& call_id, std::uint8_t pct, const std::string& message);
// The same, only while `wanted` answers true. It is asked under the hub's
// lock, so once it answers false for good, every event it let through is
// already in the log. Answers whether the event was sent.
bool emit_progress_if(EventHub& hub, const std::string& call_id, std::uint8_t pct, const std::string& message,
                      const std::function<bool()>& wanted);

struct Subscription {
    std::vector<AgentEvent> replay;  // logged events after `since`, in order
    std::shared_ptr<EventChannel> channel;
};
// Copies the logged events whose seq is above `since` and opens a channel for
// the ones that follow. After `close_hub` the channel comes back closed.
Subscription subscribe(EventHub& hub, std::uint64_t since);

// Closes every channel, so open streams end now; later subscriptions start closed.
void close_hub(EventHub& hub);

// Reads `since` as the stream endpoint does: an unsigned decimal number with
// an optional leading "+"; anything else (missing, empty, invalid,
// overflowing) is 0.
std::uint64_t parse_since(const std::optional<std::string>& value);

}  // namespace gl::agent
