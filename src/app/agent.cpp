/*
 * Ties the application's context to the agent server: one function binds the tool handlers to it,
 * the other starts the server with the table the context holds. They meet in the server's capture
 * source, set at start and read back by the handlers' window check.
 */
#include "app/agent.hpp"

#include "app/agent_access.hpp"

#include "agent_tools/agent_tools.hpp"
#include "core/util.hpp"

namespace gl::app {

std::vector<agent::ToolDef> agent_tool_table(const Context& ctx) {
    agent_tools::ToolEnvironment env;
    env.data_paths = ctx.data_paths;
    env.channel = ctx.channel;
    env.agent_dir = [](const core::DataPaths& paths) {
        return agent::agent_dir(paths, core::env_var("GEARLOFT_AGENT_DIR"));
    };
    // The main window as it was when the server started: the server has a
    // capture source exactly when the window was there.
    env.main_window = [] {
        auto server = agent::current_agent_server();
        return server && static_cast<bool>(server->capture);
    };
    env.bridge = {ctx.executable, ctx.dev_dir};
    env.args = ctx.args;
    env.handed_consent = ctx.handed_consent;
    // Holds the context by reference, so the context must outlive the tool table.
    env.registration_changed = [&ctx](const std::string& error) { registration_changed(ctx, error); };
    env.install_stops = ctx.install_stops;
    return agent_tools::launcher_tools(env);
}

std::expected<void, std::string> start_launcher_agent(const Context& ctx, const core::DataPaths& paths) {
    agent::ServerOptions options;
    options.name = core::kProgramName;
    options.version = ctx.version;
    options.agent_dir = agent::agent_dir(paths, core::env_var("GEARLOFT_AGENT_DIR"));
    options.tools = ctx.agent_tools;
    // Decided once per start: without a window here, install, update and launch refuse until the
    // server is started again, even if a window appears later.
    if (ctx.window.exists && ctx.window.exists()) options.capture = ctx.capture_window;
    auto started = agent::start_agent_server(std::move(options));
    if (!started) return std::unexpected(started.error());
    return {};
}

}  // namespace gl::app
