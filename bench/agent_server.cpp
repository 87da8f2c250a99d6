// Runs an agent server that stands in for the launcher's for the benchmark
// and the bridge's tests: under the launcher's name, with one tool for each
// of the launcher's tool names (the launcher's own rows need its install,
// catalog and launch modules, which a benchmark and the Windows agent half
// go without). Writes its discovery file into the folder given, then serves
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
    for (const char* name : {"catalog.list", "catalog.refresh", "tool.status", "tool.install", "tool.update",
                             "tool.uninstall", "tool.launch", "tool.quit", "agent.enable", "agent.status"}) {
        o.tools.push_back({
            .name = name,
            .title = std::string("Stand-in for ") + name,
            .description = std::string("Answers its own name at once, in place of the launcher's ") + name + ".",
            .input_schema = R"({"type":"object","properties":{},"required":[]})",
            .handler = [name = std::string(name), progress](const gl::Json&, const gl::agent::CallContext& ctx) {
                if (progress) gl::agent::emit_progress(*ctx.hub, ctx.call_id, 50, "Half of " + name);
                return gl::agent::text_result(name, gl::Json::object());
            },
        });
    }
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
