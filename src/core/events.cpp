/*
 * Keeps one process-wide sink and one listener table behind a single mutex; emit copies the
 * matching targets under the lock, then calls the sink first and the listeners after it in id
 * order.
 */
#include "core/events.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace gl::core::events {

namespace {
struct Hub {
    std::mutex mutex;
    PageSink sink;
    int next_id = 1;
    std::map<int, std::pair<std::string, Listener>> listeners;
};
Hub& hub() {
    static Hub h;
    return h;
}
}  // namespace

void set_page_sink(PageSink sink) {
    std::lock_guard lock(hub().mutex);
    hub().sink = std::move(sink);
}

void emit(const std::string& name, const Json& payload) {
    PageSink sink;
    std::vector<Listener> targets;
    {
        // Only the copying is locked, so a callback may itself emit, listen or unlisten; a
        // listener removed meanwhile can still get this event.
        std::lock_guard lock(hub().mutex);
        sink = hub().sink;
        for (const auto& [id, entry] : hub().listeners)
            if (entry.first == name) targets.push_back(entry.second);
    }
    if (sink) sink(name, payload);
    for (auto& l : targets) l(payload);
}

int listen(const std::string& name, Listener listener) {
    std::lock_guard lock(hub().mutex);
    int id = hub().next_id++;
    hub().listeners[id] = {name, std::move(listener)};
    return id;
}

void unlisten(int id) {
    std::lock_guard lock(hub().mutex);
    hub().listeners.erase(id);
}

}  // namespace gl::core::events
