// Waiting for a stopped server's requests and calls to end, so that what its
// tools use can be taken down after them.
#include "agent/server.hpp"

#include <thread>

namespace gl::agent {

bool wait_for_requests(AgentServer& s, std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono_literals;
    for (;;) {
        // Requests are looked at before calls: a request admits its call
        // before it stops being counted, so a call it left behind shows below.
        const bool requests_done = s.serving.load() == 0;
        bool calls_done = true;
        if (s.calls) {
            const RegistryLoad load = registry_load(*s.calls);
            calls_done = !load.busy && load.queue == 0;
        }
        if (requests_done && calls_done) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace gl::agent
