#pragma once
#include "core/command.hpp"

#include <vector>

namespace gl::app {

// The page's command table, with the shell services the page uses (updater).
std::vector<Command> command_table();

// Shape checks of object arguments, shared with tests.
std::optional<std::string> settings_shape(const Json& value);

}  // namespace gl::app
