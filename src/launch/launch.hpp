#pragma once
// Starting, stopping and removing installed tools, and opening folders and
// links with the desktop's handlers.
#include "core/data.hpp"

#include <expected>
#include <functional>
#include <string>

namespace gl::launch {

enum class AgentMode { None, Agent, AgentBackground };

// The full path of a record's executable, with the system's separators.
fs::path exe_path(const core::InstalledTool& rec);

// The launcher's main window, as the launch module may touch it; unset hooks
// mean "no window".
struct WindowHooks {
    std::function<bool()> exists;
    std::function<void()> hide;
    std::function<void()> show;  // shows, raises and focuses
};

// Starts the installed tool `id` directly (no shell) from its folder, with the
// launcher's environment plus GEARLOFT_LAUNCHED=1 (and GEARLOFT_AGENT=1 and the
// agent arguments in agent modes) before the record's arguments. With
// `hide_launcher` the `window` is hidden until the tool's process ends.
// Answers the process id.
std::expected<int, std::string> start_tool(const fs::path& data_dir, const std::string& id, bool hide_launcher,
                                           AgentMode mode, const WindowHooks& window = {});

struct QuitResult {
    std::string image;  // file name of the tool's executable, for messages
    bool forced = false;
};
// Asks every process running the tool's executable (matched by its resolved
// path, see platform::processes_running) to end (SIGTERM), or ends them at
// once with `force` (SIGKILL).
std::expected<QuitResult, std::string> quit_tool(const fs::path& data_dir, const std::string& id, bool force);

// Forgets an external record (its files stay); otherwise removes the tool's
// own folder under the tools folder, then its record. A process running from
// that folder refuses it with install::tool_running_message, naming the
// tool by `name` (the id when empty). Runs in the tool's turn
// (install::take_tool_turn, a removal): an install of the tool that has not
// reached its swap gives way, one past it is waited for.
std::expected<void, std::string> remove_tool(const core::DataPaths& paths, const std::string& id,
                                             const std::string& name = {});

std::expected<void, std::string> open_path(const std::string& path);
// Only "https://" links (exact bytes) are handed to the desktop.
std::expected<void, std::string> open_url(const std::string& url);

}  // namespace gl::launch
