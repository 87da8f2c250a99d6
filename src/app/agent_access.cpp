#include "app/agent_access.hpp"

#include "mcp/agent_state.hpp"
#include "mcp/mcp.hpp"

#include <iostream>

namespace gl::app {

namespace {

mcp::BridgeSearch bridge_search(const Context& ctx) { return {ctx.executable, ctx.dev_dir}; }

// A tool installed while agent access is on gets its key (and the launcher's).
// A failure does not fail the install; it is kept for the page.
void register_installed(const Context& ctx, const core::DataPaths& paths, const core::InstalledTool& tool) {
    if (!core::load_settings(paths.data).agentServer) return;
    std::string error;
    if (auto mcp_paths = mcp::resolve_mcp_paths(); !mcp_paths) {
        error = mcp_paths.error();
    } else if (auto bridge = mcp::find_bridge_exe(bridge_search(ctx)); !bridge) {
        error = bridge.error();
    } else if (auto update = mcp::register_tool_keys(*mcp_paths, *bridge, tool.id); !update) {
        error = update.error();
    }
    registration_changed(ctx, error);
}

void unregister_removed(const Context& ctx, const std::string& id) {
    std::string error;
    if (auto mcp_paths = mcp::resolve_mcp_paths(); !mcp_paths) error = mcp_paths.error();
    else if (auto update = mcp::unregister_tool_key(*mcp_paths, id); !update) error = update.error();
    registration_changed(ctx, error);
}

}  // namespace

void emit_agent_state(const Context& ctx) {
    mcp::emit_agent_state(ctx.data_paths().data, ctx.args, *ctx.handed_consent, ctx.agent_server.running(),
                          ctx.agent_problems->text());
}

void registration_changed(const Context& ctx, const std::string& error) {
    ctx.agent_problems->registration(error);
    emit_agent_state(ctx);
}

Json agent_state(const Context& ctx) {
    core::DataPaths paths = ctx.data_paths();
    return Json(mcp::build_agent_state(paths.data, ctx.args, *ctx.handed_consent, ctx.agent_server.running(),
                                       ctx.agent_problems->text()));
}

void agent_switch(const Context& ctx, const core::DataPaths& paths, const core::Settings& saved) {
    // The clients' registrations first; a failure is kept for the page and
    // does not keep the server from following the switch.
    std::string registration;
    auto mcp_paths = mcp::resolve_mcp_paths();
    if (!mcp_paths) {
        registration = "Could not find your home directory, so no MCP client was updated.";
    } else if (auto done = mcp::set_agent_access(paths.data, *mcp_paths, saved.agentServer, bridge_search(ctx));
               !done) {
        registration = done.error();
    }
    ctx.agent_problems->registration(registration);
    // The agent server: started when switched on; stopped when switched off
    // unless the environment or the command line still asks for it. A server
    // that runs (or is no longer wanted) mends an earlier failure.
    if (saved.agentServer) {
        if (!ctx.agent_server.running() && ctx.agent_server.start) {
            auto started = ctx.agent_server.start(paths);
            ctx.agent_problems->server(started ? std::string() : started.error());
        } else {
            ctx.agent_problems->server({});
        }
    } else {
        const auto consent = mcp::agent_consent(false, ctx.args, *ctx.handed_consent);
        if (consent == agent::AgentStartReason::Off && ctx.agent_server.stop) ctx.agent_server.stop();
        ctx.agent_problems->server({});
    }
    emit_agent_state(ctx);
}

void start_agent_server_at_startup(const Context& ctx, const core::DataPaths& paths) {
    const bool setting = core::load_settings(paths.data).agentServer;
    if (mcp::agent_consent(setting, ctx.args, *ctx.handed_consent) == agent::AgentStartReason::Off) return;
    if (!ctx.agent_server.start) return;
    auto started = ctx.agent_server.start(paths);
    if (started) return;
    std::cerr << "agent server did not start: " << started.error() << "\n";
    ctx.agent_problems->server(started.error());
    emit_agent_state(ctx);
}

void agent_handed_over(const Context& ctx, bool flag, bool env) {
    if (flag) ctx.handed_consent->flag = true;
    if (env) ctx.handed_consent->env = true;
    if (!ctx.agent_server.running() && ctx.agent_server.start) {
        auto started = ctx.agent_server.start(ctx.data_paths());
        // Another start (the switch, another handoff) may have won the race:
        // a server that runs is what was asked for.
        if (!started && !ctx.agent_server.running()) {
            std::cerr << "agent server did not start: " << started.error() << "\n";
            ctx.agent_problems->server(started.error());
        } else {
            ctx.agent_problems->server({});
        }
    }
    emit_agent_state(ctx);
}

void register_agent_access(Context& ctx) {
    const Context* c = &ctx;
    ctx.hooks.agent_switch = [c](const core::DataPaths& paths, const core::Settings& saved) { agent_switch(*c, paths, saved); };
    ctx.hooks.after_install = [c](const core::DataPaths& paths, const core::InstalledTool& tool) {
        register_installed(*c, paths, tool);
    };
    // Called only while the agentServer setting is on.
    ctx.hooks.after_uninstall = [c](const core::DataPaths&, const std::string& id) { unregister_removed(*c, id); };
}

}  // namespace gl::app
