#include "app/startup.hpp"

#include "app/agent.hpp"
#include "core/data.hpp"
#include "install/install.hpp"
#include "mcp/leftovers.hpp"

namespace gl::app {

void startup_hook(const Context& ctx, const std::vector<std::string>& args) {
    // 1. Data directory, and the sweep of interrupted installs (install module).
    DataPaths paths = ctx.data_paths();
    install::startup_sweep(paths);

    // 2. Leftover copies of the MCP bridge beside the launcher's executable.
    if (ctx.executable && ctx.executable->has_parent_path())
        mcp::remove_leftover_bridge_copies(ctx.executable->parent_path());

    // 3. Rounded corners come from the window manager on Windows; the page
    //    draws its own frame here, so there is nothing to ask for.

    // 4-5. The agent server and its discovery file, when consent is given.
    (void)args;  // read from the context, which holds the same arguments
    agent_startup(ctx);
}

}  // namespace gl::app
