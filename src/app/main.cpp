#include "app/commands.hpp"
#include "app/startup.hpp"
#include "shell/shell.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    gl::shell::ShellConfig config;
    config.commands = gl::app::command_table();
    for (const auto& a : args)
        if (a == "--automation") config.automation = true;
    config.startup_hook = [args] { gl::app::startup_hook(args); };
    return gl::shell::run(config, argc, argv);
}
