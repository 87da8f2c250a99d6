#include "agent/server.hpp"
#include "app/agent.hpp"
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
    ctx.capture_window = []() -> std::expected<gl::agent::RawImage, std::string> {
        auto shot = gl::shell::capture_main_window();
        if (!shot) return std::unexpected(shot.error());
        return gl::agent::RawImage{shot->width, shot->height, shot->stride, std::move(shot->pixels)};
    };
    ctx.args = args;
    ctx.hooks.agent_switch = [&ctx](const gl::DataPaths& paths, const gl::Settings& saved) {
        gl::app::agent_switch(ctx, paths, saved);
    };

    gl::shell::ShellConfig config;
    config.commands = gl::app::command_table(ctx);
    for (const auto& a : args)
        if (a == "--automation") config.automation = true;
    config.startup_hook = [&ctx, args] { gl::app::startup_hook(ctx, args); };
    int code = gl::shell::run(config, argc, argv);
    // The discovery file goes with the server.
    gl::agent::stop_agent_server();
    return code;
}
