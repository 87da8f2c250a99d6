// The launcher for app tests of the agent server: the real shell, window,
// commands and start-up, with the ten agent tool definitions answered by a
// probe that echoes its call instead of doing the tool's work. Built for the
// tests only; the launcher itself starts its server only with real handlers.
#include "agent/tools.hpp"
#include "app/launcher_main.hpp"

int main(int argc, char** argv) {
    return gl::app::launcher_main(argc, argv, [](gl::app::Context& ctx) {
        for (auto& tool : ctx.agent_tools) {
            tool.handler = [name = tool.name](const gl::Json& args, const gl::agent::CallContext& call) {
                gl::Json echo = gl::Json::object();
                echo["probe"] = name;
                echo["args"] = args;
                return gl::agent::text_result("probe " + name + " " + call.call_id, echo);
            };
        }
    });
}
