#pragma once
#include "app/context.hpp"

#include <string>
#include <vector>

namespace gl::app {

// The one-time start-up hook, run on the UI thread once the window exists.
// No step can stop start-up.
void startup_hook(const Context& ctx, const std::vector<std::string>& args);

}  // namespace gl::app
