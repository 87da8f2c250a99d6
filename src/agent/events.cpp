/*
 * Numbers progress events, logs them and copies each to the subscribed channels, which streams
 * drain through wait_event. The hub's mutex guards the log, numbering and subscriber list; each
 * channel has its own mutex for its queue and flags. Where both are held, the hub's is taken
 * first.
 */
#include "agent/events.hpp"

#include "agent/query.hpp"

#include <algorithm>

namespace gl::agent {

ChannelWait wait_event(EventChannel& channel, std::chrono::milliseconds limit, AgentEvent& out) {
    std::unique_lock lock(channel.mutex);
    channel.cv.wait_for(lock, limit, [&] { return !channel.events.empty() || channel.closed; });
    // Queued events are handed out before closure is reported, so a stream still drains its
    // backlog after close_hub.
    if (!channel.events.empty()) {
        out = std::move(channel.events.front());
        channel.events.pop_front();
        return ChannelWait::Event;
    }
    return channel.closed ? ChannelWait::Closed : ChannelWait::Idle;
}

void end_channel(EventHub& hub, EventChannel& channel) {
    {
        // This lock is released before the hub's is taken; holding it would reverse the order used
        // by emit_progress_if and could deadlock.
        std::lock_guard lock(channel.mutex);
        channel.ended = true;
        channel.events.clear();
    }
    std::lock_guard lock(hub.mutex);
    std::erase_if(hub.subscribers, [&](const std::shared_ptr<EventChannel>& ch) { return ch.get() == &channel; });
}

void emit_progress(EventHub& hub, const std::string& call_id, std::uint8_t pct, const std::string& message) {
    emit_progress_if(hub, call_id, pct, message, {});
}

bool emit_progress_if(EventHub& hub, const std::string& call_id, std::uint8_t pct, const std::string& message,
                      const std::function<bool()>& wanted) {
    AgentEvent event;
    event.kind = "progress";
    event.callId = call_id;
    event.pct = pct;
    event.message = message;
    std::lock_guard lock(hub.mutex);
    // Asked before a number is assigned, so a refused event leaves no gap. `wanted` must not call
    // back into the hub, whose mutex is already held.
    if (wanted && !wanted()) return false;
    event.seq = ++hub.last_seq;
    auto [mark, added] = hub.last_of_call.insert_or_assign(call_id, event.seq);
    // Only a new id joins the order, so later events update its mark without moving it: eviction
    // goes by a call's first event.
    if (added) {
        hub.call_order.push_back(call_id);
        while (hub.call_order.size() > kCallMarks) {
            hub.last_of_call.erase(hub.call_order.front());
            hub.call_order.pop_front();
        }
    }
    if (hub.log.size() >= kEventLogSize) hub.log.pop_front();
    hub.log.push_back(event);
    std::erase_if(hub.subscribers, [&](const std::shared_ptr<EventChannel>& ch) {
        std::lock_guard ch_lock(ch->mutex);
        if (ch->ended) return true;
        ch->events.push_back(event);
        ch->cv.notify_one();
        return false;
    });
    return true;
}

std::uint64_t take_last_event(EventHub& hub, const std::string& call_id) {
    std::lock_guard lock(hub.mutex);
    auto it = hub.last_of_call.find(call_id);
    if (it == hub.last_of_call.end()) return 0;
    const std::uint64_t seq = it->second;
    hub.last_of_call.erase(it);
    // Removed from both containers; a leftover id could later evict a fresh mark early.
    std::erase(hub.call_order, call_id);
    return seq;
}

Subscription subscribe(EventHub& hub, std::uint64_t since) {
    Subscription sub;
    sub.channel = std::make_shared<EventChannel>();
    // One lock spans the copy and the registration, so no event is missed or doubled: with `since`
    // 7 and last seq 10, 8 to 10 are replayed and 11 arrives by channel.
    std::lock_guard lock(hub.mutex);
    for (const auto& e : hub.log)
        if (e.seq > since) sub.replay.push_back(e);
    if (hub.closed) sub.channel->closed = true;
    else hub.subscribers.push_back(sub.channel);
    return sub;
}

void close_hub(EventHub& hub) {
    std::lock_guard lock(hub.mutex);
    hub.closed = true;
    for (const auto& ch : hub.subscribers) {
        std::lock_guard ch_lock(ch->mutex);
        ch->closed = true;
        ch->cv.notify_all();
    }
    hub.subscribers.clear();
}

std::uint64_t parse_since(const std::optional<std::string>& value) { return parse_unsigned(value).value_or(0); }

}  // namespace gl::agent
