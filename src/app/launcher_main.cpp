#include "app/launcher_main.hpp"

#include "agent/server.hpp"
#include "app/agent.hpp"
#include "app/agent_access.hpp"
#include "app/commands.hpp"
#include "app/startup.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"

#include <string>
#include <vector>

namespace gl::app {

int launcher_main(int argc, char** argv, const std::function<void(Context&)>& adjust) {
    // A client that goes away mid-answer must not take the launcher with it:
    // the write fails and the connection is dropped instead.
    platform::ignore_broken_pipe();
    std::vector<std::string> args(argv + 1, argv + argc);

    // One context for every command: build settings, the data folder rule,
    // the main window's services and the hooks between modules.
    Context ctx = build_context();
    ctx.window = {shell::main_window_exists, shell::hide_main_window, shell::show_main_window};
    ctx.expand_window = shell::expand_window;
    ctx.capture_window = []() -> std::expected<agent::RawImage, std::string> {
        auto shot = shell::capture_main_window();
        if (!shot) return std::unexpected(shot.error());
        return agent::RawImage{shot->width, shot->height, shot->stride, std::move(shot->pixels)};
    };
    ctx.args = args;
    ctx.agent_tools = agent_tool_table(ctx);
    ctx.agent_server.current = []() -> std::optional<mcp::AgentServerInfo> {
        auto server = agent::current_agent_server();
        if (!server) return std::nullopt;
        return mcp::AgentServerInfo{server->port, server->tools.size()};
    };
    ctx.agent_server.start = [&ctx](const core::DataPaths& paths) { return start_launcher_agent(ctx, paths); };
    ctx.agent_server.stop = [] { agent::stop_agent_server(); };
    register_agent_access(ctx);
    if (adjust) adjust(ctx);

    shell::ShellConfig config;
    config.commands = command_table(ctx);
    for (const auto& a : args)
        if (a == "--automation") config.automation = true;
    config.startup_hook = [&ctx, args] { startup_hook(ctx, args); };
    int code = shell::run(config, argc, argv);
    // The discovery file goes with the server.
    agent::stop_agent_server();
    return code;
}

}  // namespace gl::app
