// The launcher for app tests of the agent server: the real shell, window,
// commands and start-up, with the ten agent tool definitions answered by a
// probe that echoes its call instead of doing the tool's work. Built for the
// tests only; the launcher itself starts its server only with real handlers.
//
// A probe asked for {"steps": N, "stepMs": M} works for N steps of M ms,
// reporting progress after each and stopping early when its call is
// cancelled; {"cancelled": true} answers the ids of the calls that stopped
// that way, so a test can tell that a cancellation reached the work.
#include "agent/tools.hpp"
#include "app/launcher_main.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::mutex stopped_mutex;
std::vector<std::string> stopped_calls;

gl::agent::CallResult probe(const std::string& name, const gl::Json& args, const gl::agent::CallContext& call) {
    gl::Json echo = gl::Json::object();
    echo["probe"] = name;
    echo["args"] = args;
    if (args.is_object() && args.value("cancelled", false)) {
        std::lock_guard lock(stopped_mutex);
        echo["cancelled"] = stopped_calls;
    }
    const auto steps = args.is_object() && args.contains("steps") && args["steps"].is_number_unsigned()
                           ? args["steps"].get<unsigned>() : 0u;
    const auto step_ms = args.is_object() && args.contains("stepMs") && args["stepMs"].is_number_unsigned()
                             ? args["stepMs"].get<unsigned>() : 0u;
    for (unsigned i = 1; i <= steps; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
        if (call.state && call.state->load() != gl::agent::kRunning) {
            std::lock_guard lock(stopped_mutex);
            stopped_calls.push_back(call.call_id);
            return gl::agent::error_result(gl::agent::code::kCancelled, "The probe was cancelled.", false);
        }
        if (call.hub)
            gl::agent::emit_progress(*call.hub, call.call_id, static_cast<std::uint8_t>(i * 100 / steps),
                                     "step " + std::to_string(i));
    }
    return gl::agent::text_result("probe " + name + " " + call.call_id, echo);
}

}  // namespace

int main(int argc, char** argv) {
    return gl::app::launcher_main(argc, argv, [](gl::app::Context& ctx) {
        for (auto& tool : ctx.agent_tools) {
            tool.handler = [name = tool.name](const gl::Json& args, const gl::agent::CallContext& call) {
                return probe(name, args, call);
            };
        }
    });
}
