#pragma once
#include "app/context.hpp"

#include <functional>

namespace gl::app {

// The whole launcher: builds the context, runs the shell until the window
// closes, stops the agent server. `adjust` may change the context before the
// shell starts (test programs give it another agent tool table).
int launcher_main(int argc, char** argv, const std::function<void(Context&)>& adjust = {});

}  // namespace gl::app
