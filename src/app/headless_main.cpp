// gearloft-headless: the launcher without a window, for tests and
// automation. It is the whole launcher (the start-up work, the page's
// command table and its events, the agent server with its consent rules,
// one launcher per data folder) driven by JSON lines on its standard streams
// instead of the page: a command in,
//   {"id": 1, "cmd": "install_tool", "args": {...}}
// its answer out, when it is done (answers may come in another order),
//   {"id": 1, "ok": true, "value": ...}   or   {"id": 1, "ok": false, "error": "..."}
// and every event the page would hear,
//   {"event": "install-progress", "payload": {...}}
// The end of standard input closes it as closing the window closes the
// launcher. Logs go to standard error. GEARLOFT_TEST_CHANNEL_URL and
// GEARLOFT_TEST_CHANNEL_KEY may name another channel than the build's;
// every other setting is the launcher's.
#include "app/launcher_main.hpp"
#include "app/test_channel.hpp"

int main(int argc, char** argv) { return gl::app::launcher_main(argc, argv, gl::app::use_test_channel); }
