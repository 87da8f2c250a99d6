#pragma once
// The channel named by the environment in place of the build's: programs
// that tests and automation drive (the channel test host, the headless
// launcher) are pointed at a channel of their choosing this way.
#include "app/context.hpp"

namespace gl::app {

// GEARLOFT_TEST_CHANNEL_URL, when set and not empty, replaces the channel's
// base URL, and GEARLOFT_TEST_CHANNEL_KEY, when set, its access key; the
// agent tools are made again so that they see the same channel. Without
// either the context is left as it is.
void use_test_channel(Context& ctx);

}  // namespace gl::app
