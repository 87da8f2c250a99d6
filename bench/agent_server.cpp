// Runs an agent server with the launcher's tool definitions for the
// benchmark: writes its discovery file into the folder given, then serves
// until standard input closes. Each tool answers at once with its name.
#include "agent/server.hpp"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: gearloft-agent-bench-server <agent folder>\n";
        return 2;
    }
    gl::agent::ServerOptions o;
    o.version = "bench";
    o.agent_dir = argv[1];
    o.tools = gl::agent::launcher_tool_definitions();
    for (auto& tool : o.tools)
        tool.handler = [name = tool.name](const gl::Json&, const gl::agent::CallContext&) {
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
