#include "app/startup.hpp"

#include "app/agent_access.hpp"

#include "core/data.hpp"
#include "install/install.hpp"
#include "mcp/leftovers.hpp"
#include "platform/platform.hpp"
#include "update/updater.hpp"

namespace gl::app {

void startup_hook(const Context& ctx, const std::vector<std::string>& args) {
    // The registry is watched before the sweep of interrupted installs, so
    // that the sweep's repairs reach the page like any other change.
    core::DataPaths paths = ctx.data_paths();
    ctx.registry_watch->start(paths.data);
    install::startup_sweep(paths);

    // Copies of the MCP bridge that a replaced launcher left beside its executable.
    if (ctx.executable && ctx.executable->has_parent_path())
        mcp::remove_leftover_bridge_copies(ctx.executable->parent_path());
    // A self-update's download that was cut short.
    if (ctx.executable) update::remove_update_leftovers(*ctx.executable);

    // The page draws its own window frame, so no rounded corners are asked
    // of the window manager here.

    // The agent server starts when consent is given; a failed start reaches
    // standard error and the page.
    (void)args;
    start_agent_server_at_startup(ctx, ctx.data_paths());
}

}  // namespace gl::app
