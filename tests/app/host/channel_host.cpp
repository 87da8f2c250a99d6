// The launcher pointed at a channel the test chooses: the real program in
// every other respect. GEARLOFT_TEST_CHANNEL_URL names the channel (the key
// stays the build's), so a test can serve it slowed down, cut off or tampered
// with. The page's commands and the agent tools both use it. Built for the
// tests only.
#include "app/agent.hpp"
#include "app/launcher_main.hpp"

#include <cstdlib>

int main(int argc, char** argv) {
    return gl::app::launcher_main(argc, argv, [](gl::app::Context& ctx) {
        const char* url = std::getenv("GEARLOFT_TEST_CHANNEL_URL");
        if (!url || !*url) return;
        ctx.channel.base_url = url;
        // The agent tools took their copy of the channel when the table was
        // made: made again, they see this one.
        ctx.agent_tools = gl::app::agent_tool_table(ctx);
    });
}
