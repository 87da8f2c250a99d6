// libFuzzer target for the agent server: arbitrary bytes as HTTP requests to
// a running server on loopback (the first byte 0; "@T" in the input stands
// for the server's token), and arbitrary bodies for /call (1) and /cancel (2).
#include "agent/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::shared_ptr<gl::agent::AgentServer> server;

std::vector<gl::agent::ToolDef> tools() {
    gl::agent::ToolDef echo;
    echo.name = "fuzz.echo";
    echo.title = "Echo";
    echo.description = "Answers its arguments.";
    echo.input_schema = R"({"type":"object"})";
    echo.read_only = true;
    echo.handler = [](const gl::Json& args, const gl::agent::CallContext&) {
        return gl::agent::text_result("echo", args);
    };
    gl::agent::ToolDef emit = echo;
    emit.name = "fuzz.emit";
    emit.read_only = false;
    emit.handler = [](const gl::Json& args, const gl::agent::CallContext& ctx) {
        gl::agent::emit_progress(*ctx.hub, ctx.call_id, 50, args.dump(-1, ' ', false, gl::Json::error_handler_t::replace));
        return gl::agent::text_result("emitted", gl::Json::object());
    };
    return {echo, emit};
}

// A socket connected to the server. A connect that a signal interrupts
// (libFuzzer's time-out alarm does) or that fails for a passing reason is
// tried again on a new socket; any other failure, or one that does not pass,
// is reported with its reason before the abort.
int connect_to_server() {
    for (int attempt = 1;; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            std::perror("fuzz_agent: socket");
            std::abort();
        }
        timeval guard{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(server->port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
        const int err = errno;
        ::close(fd);
        const bool passing = err == EINTR || err == EAGAIN || err == EINPROGRESS || err == EADDRNOTAVAIL ||
                             err == ECONNREFUSED || err == ECONNRESET || err == ETIMEDOUT;
        if (!passing || attempt == 50) {
            std::fprintf(stderr, "fuzz_agent: connect to the agent server failed (attempt %d): %s\n", attempt,
                         std::strerror(err));
            std::abort();
        }
        ::usleep(static_cast<useconds_t>(std::min(attempt, 10)) * 10000);
    }
}

void exchange(std::string request) {
    for (std::size_t at = request.find("@T"); at != std::string::npos; at = request.find("@T", at))
        request.replace(at, 2, server->token);
    const int fd = connect_to_server();
    std::string_view rest = request;
    while (!rest.empty()) {
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
        // An event stream stays open until the server stops: leave it.
        if (answer.find("text/event-stream") != std::string::npos) break;
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gl::agent::ServerOptions o;
    o.version = "0.0.0";
    o.agent_dir = "/tmp/gearloft-fuzz-" + std::to_string(::getpid());
    o.tools = tools();
    o.io_deadline = std::chrono::milliseconds(2000);
    o.keepalive_interval = std::chrono::milliseconds(100);
    o.default_timeout_ms = 2000;
    auto started = gl::agent::start_server(std::move(o));
    if (!started) std::abort();
    server = *started;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0: exchange(std::string(body)); break;
    case 1: gl::agent::handle_call_body(server->calls, server->tools, body, 2000); break;
    default: gl::agent::handle_cancel_body(*server->calls, body); break;
    }
    return 0;
}
