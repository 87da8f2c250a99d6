#pragma once
// What the agent server tests share: a plain HTTP/1.1 client over real
// loopback sockets, a table of controllable probe tools, and a running server
// in a temporary agent folder.
#include "agent/server.hpp"
#include "platform/platform.hpp"
#include "support/net.hpp"
#include "support/support.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace gl::test {

// ---- client ---------------------------------------------------------------------

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// A connected TCP socket to 127.0.0.1:port (from `source` when given);
// reads give up after a generous hang guard.
struct Socket {
    net::Handle fd = net::kNoSocket;
    explicit Socket(std::uint16_t port, const char* source = nullptr);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    bool send_all(std::string_view bytes);
    void shutdown_send();
    // Everything until the peer closes (or the hang guard).
    std::string read_to_end();
    // Whatever arrives within the hang guard, up to `n` bytes; empty at end.
    std::string read_some(std::size_t n = 65536);
};

// A socket listening on a free port of 127.0.0.1 (written to `port`).
net::Handle listen_loopback(std::uint16_t& port);

// A listening socket on 127.0.0.1 that never accepts: connections complete
// in the kernel's backlog and then hear nothing.
struct SilentListener {
    net::Handle fd = net::kNoSocket;
    std::uint16_t port = 0;
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
};

// A port on 127.0.0.1 where nothing listens (bound once, then closed).
std::uint16_t refusing_port();

// ---- the system ----------------------------------------------------------------------

// "" when `path` is open to the user alone: mode 0700 for a folder and 0600
// for a file on Linux; on Windows an access list of the user alone (see
// tests/platform/windows/dacl.hpp). Otherwise what is wrong.
std::string private_problem(const fs::path& path);

// The sample tool started without a window to end by itself after `ms`
// (a process that runs for a while, or, with 0, one that ends at once).
platform::StartedChild start_for(int ms);
// The pid of a child that has ended and been reaped: no process has it now.
std::uint32_t gone_pid();

// Ids of this process's threads named `name`.
std::set<std::string> threads_named(const std::string& name);

// Parses one answer from the bytes of a closed connection.
Reply parse_reply(const std::string& bytes);

using Headers = std::vector<std::pair<std::string, std::string>>;
// One request on its own connection ("Connection: close").
Reply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                   const Headers& headers, const std::optional<std::string>& body = std::nullopt);

// ---- probe tools -------------------------------------------------------------------

// Tools whose calls record when they start and end and wait until the test
// releases them by call id (unless their args say {"instant":true}). With
// {"hold":true} a call holds itself first; with {"notice":true} a call that
// was stopped answers "cancelled" in its own words.
struct Probe {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> log;  // "start <id>", "end <id>"
    std::set<std::string> released;
    std::set<std::string> running;

    agent::CallResult run(const Json& args, const agent::CallContext& ctx);
    void release(const std::string& id);
    bool started(const std::string& id);
    bool ended(const std::string& id);
    // Waits (hang guard) until `id` started.
    bool wait_started(const std::string& id);
    std::vector<std::string> snapshot();
};

// "probe.read" (read-only), "probe.write", and "probe.emit" (emits a progress
// event with its args' "pct" and "message", then answers).
std::vector<agent::ToolDef> probe_tools(const std::shared_ptr<Probe>& probe);

// ---- a running server ---------------------------------------------------------------

struct RunningServer {
    TempDir dir;
    std::shared_ptr<Probe> probe = std::make_shared<Probe>();
    std::shared_ptr<agent::AgentServer> server;
    explicit RunningServer(agent::ServerOptions options = {}, bool probe_table = true);
    ~RunningServer();
    std::uint16_t port() const { return server->port; }
    std::string bearer() const { return "Bearer " + server->token; }
    Reply get(const std::string& target, Headers extra = {});
    Reply post(const std::string& target, const std::string& body,
               const std::string& content_type = "application/json");
    // Calls in flight as the registry sees them.
    std::size_t in_flight();
};

}  // namespace gl::test
