#include "app/agent_access.hpp"

#include "mcp/agent_access.hpp"
#include "mcp/mcp.hpp"

#include <iostream>

namespace gl::app {

namespace {

mcp::BridgeSearch bridge_search(const Context& ctx) { return {ctx.executable, ctx.dev_dir}; }

void emit(const Context& ctx, const core::DataPaths& paths, const std::string& last_error) {
    mcp::emit_agent_state(paths.data, ctx.args, ctx.agent_server.running(), last_error);
}

// A tool installed while agent access is on gets its key (and the launcher's);
// failures are not the install's concern.
void register_installed(const Context& ctx, const core::DataPaths& paths, const core::InstalledTool& tool) {
    if (!core::load_settings(paths.data).agentServer) return;
    auto mcp_paths = mcp::resolve_mcp_paths();
    if (!mcp_paths) return;
    auto bridge = mcp::find_bridge_exe(bridge_search(ctx));
    if (!bridge) return;
    (void)mcp::register_tool_keys(*mcp_paths, *bridge, tool.id);
}

void unregister_removed(const std::string& id) {
    auto mcp_paths = mcp::resolve_mcp_paths();
    if (!mcp_paths) return;
    (void)mcp::unregister_tool_key(*mcp_paths, id);
}

}  // namespace

Json agent_state(const Context& ctx, const std::string& last_error) {
    core::DataPaths paths = ctx.data_paths();
    return mcp::agent_state_to_json(
        mcp::build_agent_state(paths.data, ctx.args, ctx.agent_server.running(), last_error));
}

void agent_switch(const Context& ctx, const core::DataPaths& paths, const core::Settings& saved) {
    std::string error;
    // a. The MCP clients.
    auto mcp_paths = mcp::resolve_mcp_paths();
    if (!mcp_paths) {
        error = "Could not find your home directory, so no MCP client was updated.";
    } else if (auto done = mcp::set_agent_access(paths.data, *mcp_paths, saved.agentServer, bridge_search(ctx));
               !done) {
        error = done.error();
    }
    // b. The agent server: started when switched on; stopped when switched
    //    off unless the environment or the command line still asks for it.
    if (saved.agentServer) {
        if (!ctx.agent_server.running() && ctx.agent_server.start) {
            if (auto started = ctx.agent_server.start(paths); !started) error = started.error();
        }
    } else if (mcp::agent_start_reason(false, ctx.args) == "off" && ctx.agent_server.stop) {
        ctx.agent_server.stop();
    }
    // c. The page.
    emit(ctx, paths, error);
}

void start_agent_server_at_startup(const Context& ctx, const core::DataPaths& paths) {
    if (mcp::agent_start_reason(core::load_settings(paths.data).agentServer, ctx.args) == "off") return;
    if (!ctx.agent_server.start) return;
    auto started = ctx.agent_server.start(paths);
    if (started) return;
    std::cerr << "agent server did not start: " << started.error() << "\n";
    emit(ctx, paths, started.error());
}

void register_agent_access(Context& ctx) {
    const Context* c = &ctx;
    ctx.hooks.agent_switch = [c](const core::DataPaths& paths, const core::Settings& saved) { agent_switch(*c, paths, saved); };
    ctx.hooks.after_install = [c](const core::DataPaths& paths, const core::InstalledTool& tool) {
        register_installed(*c, paths, tool);
    };
    // Called only while the agentServer setting is on.
    ctx.hooks.after_uninstall = [](const core::DataPaths&, const std::string& id) { unregister_removed(id); };
}

}  // namespace gl::app
