#include "agent_client.hpp"

#include <chrono>

namespace gl::bridge {

using namespace std::chrono_literals;

fs::path discovery_path(const fs::path& agent_dir, const std::string& name) {
    return agent::discovery_file(agent_dir, name);
}

std::expected<Endpoint, std::string> read_discovery(const fs::path& file) { return agent::read_discovery(file); }

std::optional<Endpoint> live_endpoint(const fs::path& agent_dir, const std::string& name) {
    return agent::find_live(agent_dir, name);
}

std::expected<HttpReply, std::string> request(const Endpoint& ep, const std::string& method, const std::string& path,
                                              const std::optional<std::string>& json_body, long timeout_ms,
                                              const std::atomic<bool>* abandon) {
    auto reply = agent::loopback_request(ep.port, ep.token, method, path, json_body,
                                         std::chrono::milliseconds(kConnectTimeoutMs),
                                         std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0), abandon);
    if (!reply) return std::unexpected(reply.error());
    return HttpReply{static_cast<long>(reply->status), std::move(reply->body)};
}

void follow_events(const Endpoint& ep, std::uint64_t since, const std::atomic<bool>& stop,
                   const std::function<void()>& on_open, const std::function<void(const Json&)>& on_event) {
    auto stream = agent::LoopbackEventStream::open(ep.port, ep.token, since,
                                                   std::chrono::milliseconds(kConnectTimeoutMs));
    on_open();
    if (!stream) return;
    using Next = agent::LoopbackEventStream::Next;
    // Once stopped, only what has already arrived is read, and not without end
    // should the server keep sending.
    constexpr int kDrainedAfterStop = 1000;
    Json event;
    for (int drained = 0; drained < kDrainedAfterStop;) {
        const bool stopping = stop.load();
        const Next got = stream->next(stopping ? 0ms : 20ms, event);
        if (got == Next::Ended || (got == Next::Idle && stopping)) return;
        if (got != Next::Event) continue;
        if (stopping) ++drained;
        if (event.is_object()) on_event(event);
    }
}

}  // namespace gl::bridge
