#pragma once
// The launcher's agent server as the application runs it: its tool table and
// how it is started. When it starts and what the page hears about it is
// agent access (app/agent_access.hpp).
#include "agent/server.hpp"
#include "app/context.hpp"

#include <expected>
#include <string>
#include <vector>

namespace gl::app {

// The launcher's agent tools, their handlers bound to the context.
std::vector<agent::ToolDef> agent_tool_table(const Context& ctx);

// Starts the launcher's server into the slot with the context's table, its
// discovery file in the agent folder and the main window as capture source.
std::expected<void, std::string> start_launcher_agent(const Context& ctx, const core::DataPaths& paths);

}  // namespace gl::app
