#include "app/agent_access.hpp"
#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/startup.hpp"
#include "shell/shell.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);

    // One context for every command: build settings, the data folder rule,
    // the main window's services and the hooks between modules.
    gl::app::Context ctx = gl::app::build_context();
    ctx.window = {gl::shell::main_window_exists, gl::shell::hide_main_window, gl::shell::show_main_window};
    ctx.expand_window = gl::shell::expand_window;
    ctx.args = args;
    gl::app::register_agent_access(ctx);

    gl::shell::ShellConfig config;
    config.commands = gl::app::command_table(ctx);
    for (const auto& a : args)
        if (a == "--automation") config.automation = true;
    config.startup_hook = [&ctx, args] { gl::app::startup_hook(ctx, args); };
    return gl::shell::run(config, argc, argv);
}
