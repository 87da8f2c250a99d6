#pragma once
// Agent access wired into the launcher: the page's `agent_state` command, the
// agentServer switch inside save_settings, and the MCP keys of tools
// installed or removed while agent access is on.
#include "app/context.hpp"

#include <string>
#include <vector>

namespace gl::app {

// A later start on the same data folder asked for the agent server with
// "--agent" (`flag`) or GEARLOFT_AGENT=1 (`env`): that consent counts from
// now on as if this launcher had been started with it, the server starts
// when it is not running, and the page hears the new state.
void agent_handed_over(const Context& ctx, bool flag, bool env);

// Registers the agent_switch, after_install and after_uninstall hooks.
void register_agent_access(Context& ctx);

// The agent state now, with the failures kept in the context.
Json agent_state(const Context& ctx);

// Sends the agent state now to the page as "agent-state".
void emit_agent_state(const Context& ctx);

// Something wrote or removed the launcher's keys in the clients' files: keeps
// its failure (an empty text clears the last one) and tells the page.
void registration_changed(const Context& ctx, const std::string& error);

// The agentServer switch changed and `saved` is on disk: register or remove
// the MCP keys, start or stop the agent server, and tell the page.
void agent_switch(const Context& ctx, const core::DataPaths& paths, const core::Settings& saved);

// Start-up: starts the agent server when consent is given; a failed start is
// written to standard error and kept (and sent to the page) as the agent
// state's last error.
void start_agent_server_at_startup(const Context& ctx, const core::DataPaths& paths);

}  // namespace gl::app
