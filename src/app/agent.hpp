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

// The ten agent tools with the handlers this build attaches. A definition
// without a handler has no behaviour in this build.
std::vector<agent::ToolDef> agent_tool_table(const Context& ctx);

// Whether every one of the launcher's agent tools has its handler. The
// server is started only then: an agent must never get an answer from a
// launcher tool that is not that tool's real behaviour.
bool agent_tools_complete(const std::vector<agent::ToolDef>& table);

// Starts the launcher's server into the slot with the context's table (only
// when it is complete), its discovery
// file in the agent folder and the main window as capture source.
std::expected<void, std::string> start_launcher_agent(const Context& ctx, const core::DataPaths& paths);

}  // namespace gl::app
