// gearloft-mcp: a stdio MCP server that forwards to the launcher's agent
// server, or to one suite tool's own agent server, found through their
// discovery files. One JSON-RPC message per line on stdin and stdout; logs
// go to stderr.
//   gearloft-mcp [--tool <gearloft | tool id>] [--autostart] [--background]
#include "bridge.hpp"
#include "output.hpp"
#include "platform/platform.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

using gl::mcp_bridge::Options;

std::expected<Options, std::string> parse_args(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--tool") {
            if (i + 1 >= argc || std::string(argv[i + 1]).empty())
                return std::unexpected(std::string("--tool needs a target: gearloft or a tool id"));
            o.target = argv[++i];
        } else if (a == "--autostart") {
            o.autostart = true;
        } else if (a == "--background") {
            o.background = true;
        } else {
            return std::unexpected("unknown argument " + a);
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace gl::mcp_bridge;
    // A client that goes away must not end the bridge in the middle of a write.
    gl::platform::ignore_broken_pipe();
    auto opts = parse_args(argc, argv);
    if (!opts) {
        log(opts.error() + "\nusage: gearloft-mcp [--tool <gearloft | tool id>] [--autostart] [--background]");
        return 2;
    }
    Bridge bridge(*opts);
    std::string line;
    while (std::getline(std::cin, line)) bridge.handle_line(line);
    bridge.finish();
    // Calls still waiting on their agent server are not waited for.
    std::fflush(stdout);
    std::_Exit(0);
}
