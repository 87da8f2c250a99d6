#pragma once
// The page's command table: every command the page can call, with the
// module function behind it.
#include "app/context.hpp"
#include "core/command.hpp"

#include <optional>
#include <string>
#include <vector>

namespace gl::app {

// The table over `ctx`, which must outlive it.
std::vector<core::Command> command_table(const Context& ctx);

// Shape check of the `settings` argument, shared with tests.
std::optional<std::string> settings_shape(const Json& value);

// Command bodies with logic of their own, callable from tests.
Json launcher_state(const Context& ctx);
std::expected<Json, std::string> save_settings(const Context& ctx, const core::Settings& settings);

}  // namespace gl::app
