// Runs an agent server with the launcher's tool definitions for the
// benchmark: writes its discovery file into the folder given, then serves
// until standard input closes. Each tool answers at once with its name; with
// --progress it first reports one progress step (the bridge's tests use
// that to see progress travel from a server to a client).
#include "agent/server.hpp"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
    const bool progress = argc == 3 && std::string(argv[2]) == "--progress";
    if (argc != 2 && !progress) {
        std::cerr << "usage: gearloft-agent-bench-server <agent folder> [--progress]\n";
        return 2;
    }
    gl::agent::ServerOptions o;
    o.version = "bench";
    o.agent_dir = argv[1];
    o.tools = gl::agent::launcher_tool_definitions();
    for (auto& tool : o.tools)
        tool.handler = [name = tool.name, progress](const gl::Json&, const gl::agent::CallContext& ctx) {
            if (progress) gl::agent::emit_progress(*ctx.hub, ctx.call_id, 50, "Half of " + name);
            return gl::agent::text_result(name, gl::Json::object());
        };
    auto started = gl::agent::start_server(std::move(o));
    if (!started) {
        std::cerr << started.error() << "\n";
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    gl::agent::shutdown_server(**started);
    return 0;
}
