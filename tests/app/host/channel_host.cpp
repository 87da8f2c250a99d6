// The launcher pointed at a channel the test chooses: the real program in
// every other respect. GEARLOFT_TEST_CHANNEL_URL names the channel (the key
// stays the build's), so a test can serve it slowed down, cut off or tampered
// with. Built for the tests only.
#include "app/launcher_main.hpp"

#include <cstdlib>

int main(int argc, char** argv) {
    return gl::app::launcher_main(argc, argv, [](gl::app::Context& ctx) {
        if (const char* url = std::getenv("GEARLOFT_TEST_CHANNEL_URL"); url && *url) ctx.channel.base_url = url;
    });
}
