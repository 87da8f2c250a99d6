// The launcher pointed at a channel the test chooses: the real program in
// every other respect. GEARLOFT_TEST_CHANNEL_URL names the channel (and
// GEARLOFT_TEST_CHANNEL_KEY its key, when set), so a test can serve it slowed
// down, cut off or tampered with. The page's commands and the agent tools
// both use it. Built for the tests only.
#include "app/launcher_main.hpp"
#include "app/test_channel.hpp"

int main(int argc, char** argv) { return gl::app::launcher_main(argc, argv, gl::app::use_test_channel); }
