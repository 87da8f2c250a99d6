#pragma once
// What the launcher does with a later start on its data folder (see
// instance/instance.hpp for how the start gets here).
#include "app/context.hpp"
#include "instance/instance.hpp"

namespace gl::app {

// The window comes back: shown (also when it hid while a tool runs), raised
// and focused. With "--agent" among the arguments or GEARLOFT_AGENT=1 the
// agent server is turned on as agent_handed_over says, on a worker: the
// handoff's thread must not wait on files and sockets.
void take_handoff(const Context& ctx, const instance::Handoff& handoff);

}  // namespace gl::app
