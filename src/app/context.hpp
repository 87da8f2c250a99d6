#pragma once
// The application context: everything the page's commands need from outside
// their arguments, built once by main and handed to the command table. The
// modules take these values as parameters; nothing below src/app reads build
// settings or resolves the data folder by itself.
#include "agent/capture.hpp"
#include "agent/tools.hpp"
#include "app/registry_watch.hpp"
#include "core/channel_config.hpp"
#include "core/data.hpp"
#include "install/stops.hpp"
#include "launch/launch.hpp"
#include "mcp/agent_state.hpp"
#include "update/updater.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace gl::app {

// Calls from one module's command into another's, registered by main before
// the first command runs and never changed afterwards. An empty hook is
// skipped.
struct Hooks {
    // After a successful install, with the new record.
    std::function<void(const core::DataPaths&, const core::InstalledTool&)> after_install;
    // After a successful uninstall while the agentServer setting is on.
    std::function<void(const core::DataPaths&, const std::string& id)> after_uninstall;
    // After a tool was asked to quit.
    std::function<void(const fs::path& data_dir, const std::string& id)> after_quit;
    // After settings were written with agentServer changed.
    std::function<void(const core::DataPaths&, const core::Settings& saved)> agent_switch;
};

// The agent server as agent access sees it. The server itself lives in its
// own module; main connects these. Unset functions mean "no agent server in
// this build": none runs, starting does nothing and stopping does nothing.
struct AgentServerControl {
    // The registered server (port and size of its tool table), or nothing.
    std::function<std::optional<mcp::AgentServerInfo>()> current;
    // Starts the server with its discovery file; the error is the start error.
    std::function<std::expected<void, std::string>(const core::DataPaths&)> start;
    std::function<void()> stop;

    std::optional<mcp::AgentServerInfo> running() const { return current ? current() : std::nullopt; }
};

// The launcher update found by the last check, kept for the install command.
struct PendingUpdate {
    std::mutex mutex;
    std::optional<update::UpdateOffer> offer;
};

struct Context {
    // Resolves the data folder afresh (and creates its folders) on every call.
    std::function<core::DataPaths()> data_paths = core::resolve_data_paths;
    core::ChannelConfig channel;
    std::string version;
    std::string updater_pubkey;  // Base64 of the minisign public key file; may be empty
    // The command-line arguments (consent through "--agent"); fixed once the
    // shell starts, read from many threads.
    std::vector<std::string> args;
    // Consent that later starts on the same data folder handed over.
    std::shared_ptr<mcp::HandedConsent> handed_consent = std::make_shared<mcp::HandedConsent>();
    // Development folder of the build, one of the places the MCP bridge is looked for.
    std::optional<fs::path> dev_dir;
    // The launcher's executable, taken once at start: after a self-update the
    // running image no longer names the file at that path.
    std::optional<fs::path> executable;
    // The main window as commands may touch it; unset services mean "no window".
    launch::WindowHooks window;
    std::function<std::expected<void, std::string>(double width, double height, double min_width,
                                                   double min_height)>
        expand_window;
    // Draws the main window for the agent server's /screenshot (the shell runs
    // it on the UI thread); unset when there is no window to draw.
    agent::CaptureSource capture_window;
    // The agent tools the server is started with (see agent_tool_table).
    std::vector<agent::ToolDef> agent_tools;
    Hooks hooks;
    AgentServerControl agent_server;
    std::shared_ptr<PendingUpdate> pending_update = std::make_shared<PendingUpdate>();
    // Agent access failures the page is shown until they are mended.
    std::shared_ptr<mcp::AgentProblems> agent_problems = std::make_shared<mcp::AgentProblems>();
    // Stops for the installs that run, the page's and the agents' alike.
    std::shared_ptr<install::InstallStops> install_stops = std::make_shared<install::InstallStops>();
    // Started by the start-up hook, before the sweep; ended when the window
    // has closed.
    std::shared_ptr<RegistryWatch> registry_watch = std::make_shared<RegistryWatch>();
};

// The context of this build: channel, version and updater key from the build
// settings, the executable's path, the standard data folder rule. Window
// services and hooks are left for main to fill in.
Context build_context();

}  // namespace gl::app
