#pragma once
// The handlers of the launcher's ten agent tools: thin wrappers that read a
// call's arguments, run the catalog, install, launch and MCP operations, and
// answer a summary text with a structured result.
#include "agent/tools.hpp"
#include "core/channel_config.hpp"
#include "core/data.hpp"
#include "install/stops.hpp"
#include "mcp/agent_state.hpp"
#include "mcp/mcp.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace gl::agent_tools {

// What the handlers need from the application; nothing else is read.
struct ToolEnvironment {
    // Resolves the data folder afresh; called once per call.
    std::function<core::DataPaths()> data_paths;
    core::ChannelConfig channel;
    // The agent folder for the data folder of a call.
    std::function<fs::path(const core::DataPaths&)> agent_dir;
    // Whether the launcher had its main window when the server started;
    // install, update and launch refuse without it.
    std::function<bool()> main_window;
    // Where the MCP bridge program is looked for.
    mcp::BridgeSearch bridge;
    // The launcher's command line (consent through "--agent").
    std::vector<std::string> args;
    // The consent later starts handed over; shared with the application.
    std::shared_ptr<const mcp::HandedConsent> handed_consent = std::make_shared<mcp::HandedConsent>();
    // How long tool.launch waits for a started tool's agent port.
    int launch_wait_seconds = 60;
    // Told after a call wrote or removed launcher keys in the clients' files
    // (or failed to), with the failure's text or an empty one; may be unset.
    std::function<void(const std::string& error)> registration_changed;
    // Stops the page asks for (its Cancel, the window's close) that reach
    // the agents' installs too; may be unset.
    std::shared_ptr<install::InstallStops> install_stops;
};

// Attaches the handlers to the definitions of the same names; definitions of
// other names keep theirs.
void attach_tool_handlers(std::vector<agent::ToolDef>& table, const ToolEnvironment& env);

// The percentage of an "install-progress" payload: received * 100 / total
// (integer division; an overflowing product counts as the largest value),
// capped at 100; 0 without a positive integer total.
std::uint8_t progress_percent(const Json& payload);

}  // namespace gl::agent_tools
