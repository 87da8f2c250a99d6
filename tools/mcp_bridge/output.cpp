/*
 * Serialises JSON-RPC messages and writes them to stdout one line at a time, with a single mutex
 * shared by the sending threads.
 */
#include "output.hpp"

#include <cstdio>
#include <iostream>
#include <mutex>

namespace gl::mcp_bridge {

namespace {
std::mutex out_mutex;
}

void log(const std::string& line) { std::cerr << "gearloft-mcp: " << line << std::endl; }

void send(const Json& message) {
    std::string line;
    try {
        // Invalid UTF-8 is replaced here, where the default handler would throw; line breaks
        // inside strings come out escaped, so the message stays one line.
        line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception& e) {
        log(std::string("could not write a message: ") + e.what());
        return;
    }
    line += '\n';
    // Taken only after serialising, so a large message holds up other senders just for its write.
    std::lock_guard lock(out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

Json result_message(const Json& id, Json result) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json error_message(const Json& id, int code, const std::string& message) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", message}}}};
}

void answer(const Json& id, Json result) { send(result_message(id, std::move(result))); }

void fail(const Json& id, int code, const std::string& message) { send(error_message(id, code, message)); }

}  // namespace gl::mcp_bridge
