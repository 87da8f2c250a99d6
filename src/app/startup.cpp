#include "app/startup.hpp"

#include "core/data.hpp"
#include "install/install.hpp"
#include "mcp/leftovers.hpp"
#include "platform/platform.hpp"
#include "update/updater.hpp"

namespace gl::app {

void startup_hook(const std::vector<std::string>& args) {
    // 1. Data directory, and the sweep of interrupted installs (install module).
    DataPaths paths = resolve_data_paths();
    install::startup_sweep(paths);

    // 2. Leftover copies of the MCP bridge beside the launcher's executable.
    if (auto exe = platform::executable_path(); exe && exe->has_parent_path())
        mcp::remove_leftover_bridge_copies(exe->parent_path());
    // A self-update's download that was cut short.
    if (auto exe = platform::executable_path()) update::remove_update_leftovers(*exe);

    // 3. Rounded corners come from the window manager on Windows; the page
    //    draws its own frame here, so there is nothing to ask for.

    // 4-5. The agent server starts here when consent is given (agent module).
    (void)args;
}

}  // namespace gl::app
