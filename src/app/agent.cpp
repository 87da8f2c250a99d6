#include "app/agent.hpp"

#include "core/events.hpp"
#include "core/util.hpp"

#include <iostream>

namespace gl::app {

std::vector<agent::ToolDef> agent_tool_table(const Context&) {
    // The handlers of the ten tools are attached here as their module lands.
    return agent::launcher_tool_definitions();
}

bool agent_tools_complete(const std::vector<agent::ToolDef>& table) {
    return table.size() == agent::launcher_tool_definitions().size() && agent::all_handlers_present(table);
}

agent::AgentStartReason start_reason(const Context& ctx, const DataPaths& paths) {
    return agent::agent_start_reason(load_settings(paths.data).agentServer, env_var("GEARLOFT_AGENT"), ctx.args);
}

std::expected<void, std::string> start_launcher_agent(const Context& ctx, const DataPaths& paths) {
    auto table = ctx.agent_tools;
    if (!agent_tools_complete(table))
        return std::unexpected(std::string("This build of the launcher has no agent tools yet."));
    agent::ServerOptions options;
    options.version = ctx.version;
    options.agent_dir = agent::agent_dir(paths, env_var("GEARLOFT_AGENT_DIR"));
    options.tools = std::move(table);
    if (ctx.window.exists && ctx.window.exists()) options.capture = ctx.capture_window;
    auto started = agent::start_agent_server(std::move(options));
    if (!started) return std::unexpected(started.error());
    return {};
}

Json agent_state(const Context& ctx, const std::string& last_error) {
    DataPaths paths = ctx.data_paths();
    auto server = agent::current_agent_server();
    Json j = Json::object();
    j["enabled"] = load_settings(paths.data).agentServer;
    j["running"] = server != nullptr;
    j["port"] = server ? server->port : 0;
    j["consent"] = agent::start_reason_text(start_reason(ctx, paths));
    j["protocol"] = 1;
    j["tools"] = server ? server->tools.size() : 0;
    j["clients"] = Json::array();  // the MCP clients' registrations are read by the MCP module
    j["lastError"] = last_error;
    return j;
}

void agent_startup(const Context& ctx) {
    DataPaths paths = ctx.data_paths();
    if (start_reason(ctx, paths) == agent::AgentStartReason::Off) return;
    if (auto started = start_launcher_agent(ctx, paths); !started) {
        std::cerr << "agent server did not start: " << started.error() << "\n";
        events::emit(events::kAgentState, agent_state(ctx, started.error()));
    }
}

void agent_switch(const Context& ctx, const DataPaths& paths, const Settings& saved) {
    std::string last_error;
    if (saved.agentServer) {
        if (!agent::current_agent_server())
            if (auto started = start_launcher_agent(ctx, paths); !started) last_error = started.error();
    } else if (start_reason(ctx, paths) == agent::AgentStartReason::Off) {
        agent::stop_agent_server();
    }
    events::emit(events::kAgentState, agent_state(ctx, last_error));
}

}  // namespace gl::app
