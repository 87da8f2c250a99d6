#pragma once
// The launcher's agent tools: one row each, with what /describe publishes of
// it and its handler, a thin wrapper that reads a call's arguments, runs the
// catalog, install, launch and MCP operations, and answers a summary text
// with a structured result. A new tool is one more row and its handler.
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

// The launcher's agent tools in their published order, every handler bound
// to `env`.
std::vector<agent::ToolDef> launcher_tools(const ToolEnvironment& env);

// The description agent.enable publishes.
std::string agent_enable_description();

// The percentage of an "install-progress" payload: received * 100 / total
// (integer division; an overflowing product counts as the largest value),
// capped at 100; 0 without a positive integer total.
std::uint8_t progress_percent(const Json& payload);

}  // namespace gl::agent_tools
