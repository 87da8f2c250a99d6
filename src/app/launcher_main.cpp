#include "app/launcher_main.hpp"

#include "agent/server.hpp"
#include "app/agent.hpp"
#include "app/agent_access.hpp"
#include "app/commands.hpp"
#include "app/startup.hpp"
#include "core/pool.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace gl::app {

namespace {

// How long the launcher waits, once its window is gone, for work that still
// uses its context.
constexpr auto kExitWait = std::chrono::seconds(5);

// Empties the agent server slot and waits for what that server was serving.
bool stop_agent_and_wait(std::chrono::steady_clock::time_point deadline) {
    auto server = agent::stop_agent_server();
    return !server || agent::wait_for_requests(*server, deadline);
}

}  // namespace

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
    config.webview_dir = ctx.data_paths().data / "webview";
    int code = shell::run(config, argc, argv);
    ctx.registry_watch->stop();

    // `ctx` and `config` live on this stack, and other threads use them by
    // reference: agent requests and the tool calls they started, and pool
    // tasks running commands. Before either goes, the agent server stops
    // (its discovery file goes with it) and its work is waited for, then the
    // pools stop, all within one bound. A pool task may have started the
    // server again meanwhile (the agent setting), so the slot is emptied once
    // more. Work still running past the bound (a long download, a call
    // waiting on the window) would find them destroyed under it: the process
    // then ends here without unwinding, so `ctx`, `config` and every static
    // outlive each thread that can use them. Installs on disk recover from an
    // end at any step.
    // Installs the page started stop now and leave nothing behind, rather
    // than being cut off at the bound.
    ctx.install_stops->request_all();
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    bool ended = stop_agent_and_wait(deadline);
    ended = core::pool::stop(deadline) && ended;
    ended = stop_agent_and_wait(deadline) && ended;
    if (!ended) {
        std::cerr << "gearloft: work was still running " << kExitWait.count()
                  << " s after the window closed; ending without waiting for it\n";
        std::cout.flush();
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}

}  // namespace gl::app
