#include "app/handoff.hpp"

#include "app/agent_access.hpp"
#include "core/pool.hpp"

#include <algorithm>

namespace gl::app {

void take_handoff(const Context& ctx, const instance::Handoff& handoff) {
    if (ctx.window.show) ctx.window.show();
    const bool flag = std::find(handoff.args.begin(), handoff.args.end(), "--agent") != handoff.args.end();
    if (!flag && !handoff.agent_env) return;
    core::pool::run_worker([&ctx, flag, env = handoff.agent_env] { agent_handed_over(ctx, flag, env); });
}

}  // namespace gl::app
