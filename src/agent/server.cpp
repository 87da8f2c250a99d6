// The agent server's life: when it should run and where its agent folder
// is, starting it (the listener, the token, the describe body, the discovery
// file and the accept thread), keeping its discovery file in place while it
// runs, stopping it, and the process-wide slot that holds the running one.
// Its connections are in server_connections.cpp, its routes in
// server_routes.cpp.
#include "agent/server_internal.hpp"
#include "agent/socket_error.hpp"

#include "core/util.hpp"
#include "platform/platform.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace gl::agent {

using namespace std::chrono_literals;

AgentServer::AgentServer() = default;
AgentServer::~AgentServer() { shutdown_server(*this); }

const char* start_reason_text(AgentStartReason reason) {
    switch (reason) {
    case AgentStartReason::Settings: return "settings";
    case AgentStartReason::Env: return "env";
    case AgentStartReason::Flag: return "flag";
    case AgentStartReason::Off: break;
    }
    return "off";
}

AgentStartReason agent_start_reason(bool agent_server_setting, const std::optional<std::string>& env_agent,
                                    const std::vector<std::string>& args) {
    if (agent_server_setting) return AgentStartReason::Settings;
    if (env_agent && *env_agent == "1") return AgentStartReason::Env;
    if (std::find(args.begin(), args.end(), "--agent") != args.end()) return AgentStartReason::Flag;
    return AgentStartReason::Off;
}

fs::path agent_dir(const core::DataPaths& paths, const std::optional<std::string>& env_agent_dir) {
    if (env_agent_dir && !env_agent_dir->empty()) return core::path_from_text(*env_agent_dir);
    return paths.data / "agent";
}

DiscoveryRecord discovery_record(const AgentServer& s) {
    DiscoveryRecord r;
    r.tool = s.name;
    r.version = s.version;
    r.pid = s.pid;
    r.port = s.port;
    r.token = s.token;
    r.started = s.started;
    return r;
}

namespace {

// Writes the server's record in place, whatever the file held. Called with
// discovery_mutex held.
std::expected<void, std::string> announce(AgentServer& s) {
    auto written = write_discovery(s.agent_dir, discovery_record(s));
    if (!written) return std::unexpected(written.error());
    s.wrote_discovery = true;
    return {};
}

void report(const AgentServer& s, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", s.name.c_str(), text.c_str());
}

// Looks at the discovery file after `after`, then every discovery_check: a
// record that is gone, unreadable or names a server that has ended is
// written again, so that another launcher's exit (which removes the file
// while it is that launcher's) never leaves this one undiscoverable. A live
// server's record is left alone, except by a late first announcement
// (`first`), which writes over whatever the file holds, as a start does.
void keep_discovery(const std::shared_ptr<AgentServer>& s, std::chrono::milliseconds after, bool first = false) {
    s->transport->discovery_timer.expires_after(after);
    s->transport->discovery_timer.async_wait([s, first](const beast::error_code& ec) {
        if (ec || s->stopped) return;
        {
            std::lock_guard lock(s->discovery_mutex);
            if (s->stopped) return;
            bool write = first;
            if (!first) {
                auto current = read_discovery(s->discovery_file);
                const bool ours = current && current->pid == s->pid && current->token == s->token;
                const bool other_live = current && !ours && !discovery_is_stale(*current);
                write = !ours && !other_live;
            }
            if (write)
                if (auto written = announce(*s); !written) report(*s, written.error());
        }
        keep_discovery(s, s->discovery_check);
    });
}

}  // namespace

std::expected<std::shared_ptr<AgentServer>, std::string> start_server(ServerOptions options) {
    auto s = std::make_shared<AgentServer>();
    s->name = std::move(options.name);
    s->version = std::move(options.version);
    s->tools = std::move(options.tools);
    s->capture = std::move(options.capture);
    s->default_timeout_ms = options.default_timeout_ms;
    s->max_connections = options.max_connections;
    s->max_streams = options.max_streams;
    s->head_deadline = options.head_deadline;
    s->body_budget = options.body_budget;
    s->io_deadline = options.io_deadline;
    s->keepalive_interval = options.keepalive_interval;
    s->discovery_check = options.discovery_check;

    s->transport = std::make_unique<Transport>();
    auto& acceptor = s->transport->acceptor;
    beast::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) s->port = acceptor.local_endpoint(ec).port();
    if (ec) return std::unexpected("The agent server could not bind to 127.0.0.1: " + socket_error_text(ec));

    s->hub = std::make_shared<EventHub>();
    s->calls = std::make_shared<CallRegistry>();
    s->calls->hub = s->hub;
    s->agent_dir = std::move(options.agent_dir);
    s->discovery_file = discovery_file(s->agent_dir, s->name);

    unsigned char bytes[32];
    if (!platform::random_bytes(bytes, sizeof bytes)) {
        std::fputs("the operating system refused random bytes for the agent token\n", stderr);
        std::_Exit(1);
    }
    s->token = core::hex_lower(bytes, sizeof bytes);
    s->pid = platform::current_pid();
    s->started = core::utc_now_text();

    Json tools = describe_tools(s->tools);
    auto hash = schema_hash(tools);
    if (!hash) return std::unexpected(hash.error());
    Json describe = Json::object();
    describe["tool"] = s->name;
    describe["version"] = s->version;
    describe["protocol"] = 1;
    describe["schemaHash"] = *hash;
    describe["tools"] = std::move(tools);
    s->describe_body = core::dump_compact(describe);

    const auto announce_after = options.announce_after;
    if (announce_after && announce_after->count() <= 0) {
        std::lock_guard lock(s->discovery_mutex);
        if (auto written = announce(*s); !written) return std::unexpected(written.error());
    }

    accept_next(s);
    if (announce_after && announce_after->count() <= 0) keep_discovery(s, s->discovery_check);
    else if (announce_after) keep_discovery(s, *announce_after, true);
    try {
        std::thread([s] {
            platform::set_thread_name("agent-accept");
            for (;;) {
                try {
                    s->transport->ioc.run();
                    return;
                } catch (const std::exception& e) {
                    report(*s, std::string("the agent server's accept thread: ") + e.what());
                }
            }
        }).detach();
    } catch (const std::system_error& e) {
        shutdown_server(*s);
        s->transport->ioc.run();  // lets the aborted accept release the server
        return std::unexpected("The agent server could not start its listener: " + core::os_error_text(e.code()));
    }
    return s;
}

void shutdown_server(AgentServer& s) {
    if (s.stopped.exchange(true)) return;
    // Only our own record goes: another launcher may have announced itself
    // under the same name since. Under the lock, so the periodic check
    // cannot put it back afterwards.
    {
        std::lock_guard lock(s.discovery_mutex);
        if (s.wrote_discovery) remove_own_discovery(s.agent_dir, s.name, s.pid, s.token);
    }
    if (s.hub) close_hub(*s.hub);
    if (s.transport) {
        Transport* t = s.transport.get();
        {
            std::lock_guard lock(t->mutex);
            t->closing = true;
        }
        t->wake.notify_all();
        // Connections waiting for a request close; the accept thread's
        // context then runs out of work and the thread ends.
        asio::post(t->ioc, [&s, t] {
            // Runs while the accept thread holds the server.
            auto owner = s.shared_from_this();
            beast::error_code ec;
            t->acceptor.close(ec);
            t->discovery_timer.cancel();
            t->retry_timer.cancel();
            // A connection waiting for its next request hears the 503 that
            // request would get, and ends.
            for (auto it = t->waiting.begin(); it != t->waiting.end();) {
                auto w = *it++;
                if (w->stage == Stage::Closing) continue;
                w->stage = Stage::Closing;
                w->socket.cancel(ec);
                w->timer.cancel();
                answer_at_once(w->socket, "503 Service Unavailable");
                drain(owner, w, 1000ms);
            }
        });
    }
}

namespace {
std::mutex slot_mutex;
std::mutex start_mutex;  // one start at a time, so the slot is checked and filled together
std::shared_ptr<AgentServer> slot;
}  // namespace

std::expected<std::shared_ptr<AgentServer>, std::string> start_agent_server(ServerOptions options) {
    std::lock_guard starting(start_mutex);
    if (current_agent_server()) return std::unexpected(std::string("The agent server is already running."));
    auto started = start_server(std::move(options));
    if (!started) return started;
    std::lock_guard lock(slot_mutex);
    slot = *started;
    return started;
}

std::shared_ptr<AgentServer> stop_agent_server() {
    std::shared_ptr<AgentServer> taken;
    {
        std::lock_guard lock(slot_mutex);
        taken.swap(slot);
    }
    if (taken) shutdown_server(*taken);
    return taken;
}

std::shared_ptr<AgentServer> current_agent_server() {
    std::lock_guard lock(slot_mutex);
    return slot;
}

}  // namespace gl::agent
