#include "app/test_channel.hpp"

#include "app/agent.hpp"
#include "core/util.hpp"

namespace gl::app {

void use_test_channel(Context& ctx) {
    auto url = core::env_var("GEARLOFT_TEST_CHANNEL_URL");
    auto key = core::env_var("GEARLOFT_TEST_CHANNEL_KEY");
    if (url && url->empty()) url.reset();
    if (!url && !key) return;
    if (url) ctx.channel.base_url = *url;
    if (key) ctx.channel.access_key = *key;
    // The agent tools took their copy of the channel when the table was
    // made: made again, they see this one.
    ctx.agent_tools = agent_tool_table(ctx);
}

}  // namespace gl::app
