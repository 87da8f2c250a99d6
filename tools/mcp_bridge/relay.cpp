#include "relay.hpp"

#include "agent/loopback.hpp"
#include "output.hpp"

#include <chrono>

namespace gl::mcp_bridge {

namespace {

using namespace std::chrono_literals;

// How often the follower looks up from a quiet stream (a new server, no
// calls left, the end); events themselves pass at once.
constexpr auto kTick = 50ms;
// A stream with no watched call is closed after this long.
constexpr auto kIdleClose = 5s;
constexpr auto kOpenLimit = 2s;

bool same_server(const DiscoveryRecord& a, const DiscoveryRecord& b) {
    return a.pid == b.pid && a.port == b.port && a.token == b.token;
}

}  // namespace

ProgressRelay::~ProgressRelay() { stop(); }

void ProgressRelay::watch(const DiscoveryRecord& server, const std::string& call_id, const Json& token) {
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    if (!server_ || !same_server(*server_, server)) {
        // Another server (the launcher restarted): its events start afresh.
        server_ = server;
        since_ = 0;
    }
    watches_[call_id] = Watch{token, -1, std::nullopt};
    if (running_) {
        wake_.notify_all();
        return;
    }
    if (follower_.joinable()) {
        // The previous follower ended on its own; collect it.
        lock.unlock();
        follower_.join();
        lock.lock();
        if (running_ || stopping_) return;
    }
    running_ = true;
    follower_ = std::thread([this] { run(); });
}

void ProgressRelay::settle(std::uint64_t seq, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    passed_.wait_for(lock, limit, [&] { return since_ >= seq || stopping_ || !running_; });
}

std::optional<std::chrono::steady_clock::time_point> ProgressRelay::unwatch(const std::string& call_id) {
    std::lock_guard lock(mutex_);
    auto it = watches_.find(call_id);
    if (it == watches_.end()) return std::nullopt;
    auto sent = it->second.sent;
    watches_.erase(it);
    return sent;
}

void ProgressRelay::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        watches_.clear();
    }
    wake_.notify_all();
    passed_.notify_all();
    if (follower_.joinable()) follower_.join();
}

void ProgressRelay::handle_event(const Json& event) {
    if (!event.is_object()) return;
    std::lock_guard lock(mutex_);
    const auto seq = event.find("seq");
    if (seq != event.end() && seq->is_number_unsigned() && seq->get<std::uint64_t>() > since_) {
        since_ = seq->get<std::uint64_t>();
        passed_.notify_all();
    }
    const auto kind = event.find("kind");
    if (kind == event.end() || !kind->is_string() || kind->get_ref<const std::string&>() != "progress") return;
    const auto call = event.find("callId");
    if (call == event.end() || !call->is_string()) return;
    auto w = watches_.find(call->get<std::string>());
    if (w == watches_.end()) return;
    const auto pct = event.find("pct");
    if (pct == event.end() || !pct->is_number()) return;
    const double value = pct->get<double>();
    if (value <= w->second.last) return;
    w->second.last = value;
    Json p = Json::object();
    p["progressToken"] = w->second.token;
    p["progress"] = value;
    p["total"] = 100;
    const auto message = event.find("message");
    if (message != event.end() && message->is_string()) p["message"] = *message;
    // Sent under the lock, so an unwatch that returned was not overtaken.
    send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", std::move(p)}});
    w->second.sent = std::chrono::steady_clock::now();
}

void ProgressRelay::run() {
    auto idle_since = std::chrono::steady_clock::now();
    std::optional<agent::LoopbackEventStream> stream;
    DiscoveryRecord on;
    auto retry_pause = 100ms;
    for (;;) {
        DiscoveryRecord want;
        std::uint64_t since = 0;
        {
            std::unique_lock lock(mutex_);
            if (!watches_.empty()) idle_since = std::chrono::steady_clock::now();
            // Decided under the lock, so a watch() that finds the follower
            // running is always served by it.
            if (stopping_ || !server_ || std::chrono::steady_clock::now() - idle_since > kIdleClose) {
                running_ = false;
                return;
            }
            want = *server_;
            since = since_;
        }
        if (stream && !same_server(on, want)) stream.reset();
        if (!stream) {
            auto opened = agent::LoopbackEventStream::open(want.port, want.token, since, kOpenLimit);
            if (!opened) {
                // The server is busy or gone; calls still get their results.
                std::unique_lock lock(mutex_);
                wake_.wait_for(lock, retry_pause, [this] { return stopping_; });
                retry_pause = std::min<std::chrono::milliseconds>(retry_pause * 2, 1s);
                continue;
            }
            stream.emplace(std::move(*opened));
            on = want;
            retry_pause = 100ms;
        }
        Json event;
        switch (stream->next(kTick, event)) {
        case agent::LoopbackEventStream::Next::Event:
            handle_event(event);
            break;
        case agent::LoopbackEventStream::Next::Idle:
            break;
        case agent::LoopbackEventStream::Next::Ended: {
            // A stream that ends is reopened from the last event seen, after
            // a pause (a server may answer its backlog and close each time).
            stream.reset();
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, kTick, [this] { return stopping_; });
            break;
        }
        }
    }
}

}  // namespace gl::mcp_bridge
