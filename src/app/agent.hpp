#pragma once
// The launcher's agent server as the application runs it: its tool table,
// when it starts (start-up, the agentServer switch) and the agent state sent
// to the page.
#include "agent/server.hpp"
#include "app/context.hpp"

#include <expected>
#include <string>
#include <vector>

namespace gl::app {

// The ten agent tools with the handlers this build attaches. A definition
// without a handler has no behaviour in this build.
std::vector<agent::ToolDef> agent_tool_table(const Context& ctx);

// Whether every one of the launcher's agent tools has its handler. The
// server is started only then: an agent must never get an answer from a
// launcher tool that is not that tool's real behaviour.
bool agent_tools_complete(const std::vector<agent::ToolDef>& table);

// Why the server should run now: the setting, GEARLOFT_AGENT, "--agent".
agent::AgentStartReason start_reason(const Context& ctx, const DataPaths& paths);

// Starts the launcher's server into the slot with the context's table (only
// when it is complete), its discovery
// file in the agent folder and the main window as capture source.
std::expected<void, std::string> start_launcher_agent(const Context& ctx, const DataPaths& paths);

// The start-up step: starts the server when there is a start reason; a
// failure goes to standard error and into the agent state.
void agent_startup(const Context& ctx);

// After settings were saved with agentServer changed: start when switched on,
// stop when switched off unless the environment or the flag still asks.
void agent_switch(const Context& ctx, const DataPaths& paths, const Settings& saved);

// The "agent-state" event's payload.
Json agent_state(const Context& ctx, const std::string& last_error);

}  // namespace gl::app
