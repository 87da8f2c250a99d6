#include "app/launcher_main.hpp"

#include "agent/server.hpp"
#include "app/agent.hpp"
#include "app/agent_access.hpp"
#include "app/commands.hpp"
#include "app/handoff.hpp"
#include "app/startup.hpp"
#include "core/pool.hpp"
#include "core/util.hpp"
#include "instance/instance.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace gl::app {

namespace {

// How long the launcher waits, once its window is gone, for work that still
// uses its context.
constexpr auto kExitWait = std::chrono::seconds(5);

// One launcher per data folder. A later start hands its arguments to the
// first and ends (the answer is its exit code) before anything touches the
// display; the first gets the lock and the listener in `first`. A data
// folder where no lock can be had leaves the launcher running without one.
std::optional<int> claim_data_folder(const Context& ctx, const std::vector<std::string>& args,
                                     instance::First& first) {
    const fs::path data = ctx.data_paths().data;
    instance::ClaimOptions options;
    options.version = ctx.version;
    auto claimed = instance::claim(data, {args, core::env_var("GEARLOFT_AGENT") == "1"}, options);
    if (!claimed) {
        std::cerr << "gearloft: " << claimed.error().message << "\n";
        if (claimed.error().kind != instance::ClaimError::Kind::cannot_lock) return 1;
        std::cerr << "gearloft: running without the check that no other launcher uses "
                  << core::path_text(data) << "\n";
        return std::nullopt;
    }
    if (claimed->handed_over) {
        std::cerr << "gearloft: handed over to the launcher already running on " << core::path_text(data)
                  << " (process " << claimed->first_pid << ")\n";
        return 0;
    }
    if (!claimed->serve_error.empty())
        std::cerr << "gearloft: later starts cannot reach this launcher: " << claimed->serve_error << "\n";
    first = std::move(claimed->first);
    return std::nullopt;
}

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
    ctx.capture_window = shell::capture_main_window;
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
    instance::First first;
    if (auto ended = claim_data_folder(ctx, args, first)) return *ended;

    shell::ShellConfig config;
    config.commands = command_table(ctx);
    for (const auto& a : args)
        if (a == "--automation") config.automation = true;
    config.webview_dir = ctx.data_paths().data / "webview";
    // Handoffs that came while the window was being made are taken once it
    // exists, after the start-up hook has started what this start asked for.
    config.startup_hook = [&ctx, &first, args] {
        startup_hook(ctx, args);
        first.deliver_to([&ctx](const instance::Handoff& handoff) { take_handoff(ctx, handoff); });
    };
    int code = shell::run(config, argc, argv);
    ctx.registry_watch->stop();

    // No handoff is taken from here on; a start meanwhile waits for this
    // process to end (the lock goes with it) and then runs as the first.
    first.stop_listening();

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
