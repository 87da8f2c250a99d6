// The agent server's transport: the listener on 127.0.0.1, one thread per
// open connection (keep-alive served on that thread; a thread whose
// connection ended waits a while to serve the next), the checks every
// request passes, routing, the JSON answers and the event stream.
#include "agent/server.hpp"

#include "agent/query.hpp"
#include "core/util.hpp"
#include "platform/platform.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace gl::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Transport {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    // Accepted connections on their way to request threads that wait for one.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<tcp::socket::native_handle_type> handed;
    std::size_t parked = 0;  // request threads waiting for a connection
    bool closing = false;    // the server stopped: waiting threads end
    asio::steady_timer discovery_timer{ioc};
};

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
    if (env_agent_dir && !env_agent_dir->empty()) return fs::path(*env_agent_dir);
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

std::string handshake_json(const AgentServer& s) { return discovery_json(discovery_record(s)); }

namespace {

// ---- one connection and its blocking I/O with deadlines ----------------------

// A connection's socket read and written with plain calls, each of which
// waits for the socket at most until `deadline`; what Beast's synchronous
// reads and writes take as a stream. A read that runs out of time fails with
// beast::error::timeout.
struct TimedStream {
    tcp::socket& socket;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

    int wait_ms() const {
        if (deadline == std::chrono::steady_clock::time_point::max()) return -1;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        return left > 0 ? static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max())) : 0;
    }
    bool wait(bool for_write) const { return platform::wait_socket(socket.native_handle(), for_write, wait_ms()); }

    // Reads wait first (a connection between requests usually has nothing
    // waiting yet), unless `read_first`: a new connection's request has
    // usually arrived by the time a thread takes it.
    bool read_first = false;
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
        for (bool wait_now = !read_first;; wait_now = true) {
            if (wait_now && !wait(false)) {
                ec = beast::error::timeout;
                return 0;
            }
            std::size_t n = socket.read_some(buffers, ec);
            if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
        }
    }
    // Writes try first: the socket's send buffer usually has room.
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
        for (;;) {
            std::size_t n = socket.write_some(buffers, ec);
            if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
            if (!wait(true)) {
                ec = beast::error::timeout;
                return 0;
            }
        }
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        beast::error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        beast::error_code ec;
        std::size_t n = write_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }
};

// The state a request thread keeps between the connections it serves: the
// socket object (on a context of the thread's own that never runs, so no
// other thread is woken by its readiness) and the read buffer.
struct Connection {
    asio::io_context ioc;
    tcp::socket socket{ioc};
    beast::flat_buffer buffer;
};

// A stream over the connection whose every wait ends `limit` from now (never,
// when `limit` is zero).
TimedStream timed(Connection& c, std::chrono::milliseconds limit) {
    TimedStream t{c.socket};
    if (limit.count() > 0) t.deadline = std::chrono::steady_clock::now() + limit;
    return t;
}

bool write_raw(Connection& c, std::chrono::milliseconds limit, std::string_view bytes) {
    auto stream = timed(c, limit);
    beast::error_code ec;
    asio::write(stream, asio::buffer(bytes), ec);
    return !ec;
}

// Closes after the answer without resetting it: stop sending, then read (and
// drop) what the client still sends for a short while, then close.
void close_gracefully(Connection& c, std::chrono::milliseconds limit) {
    beast::error_code ec;
    c.socket.shutdown(tcp::socket::shutdown_send, ec);
    // At most 5 s, also for a connection whose other waits have no limit.
    auto stream = timed(c, limit.count() > 0 ? std::min<std::chrono::milliseconds>(limit, 5000ms) : 5000ms);
    std::array<char, 8192> sink;
    std::size_t total = 0;
    while (!ec && total < 2 * kMaxBodyBytes) total += stream.read_some(asio::buffer(sink), ec);
    c.socket.close(ec);
}

// A fixed answer for a connection that is not served (over the limit, after
// the stop, or without a thread): sent without waiting, then closed.
void answer_unserved(tcp::socket& socket, std::string_view status_line) {
    beast::error_code ec;
    socket.non_blocking(true, ec);
    std::string text = "HTTP/1.1 " + std::string(status_line) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(text), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
}

// ---- request checks ------------------------------------------------------------

bool loopback_peer(const asio::ip::address& a) {
    if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
    if (a.is_v6()) return a.to_v6() == asio::ip::address_v6::loopback();
    return false;
}

bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\f' || ch == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool token_matches(std::string_view header, const std::string& token) {
    if (header.size() < 7) return false;
    if (header.substr(0, 7) != "Bearer " && header.substr(0, 7) != "bearer ") return false;
    std::string_view given = trim(header.substr(7));
    if (given.size() != token.size()) return false;
    // Every byte is compared, wherever the first difference lies.
    return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

bool json_content_type(const http::request<http::string_body>& req) {
    auto it = req.find(http::field::content_type);
    if (it == req.end()) return false;
    std::string v(trim(std::string_view(it->value().data(), it->value().size())));
    for (char& ch : v)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return v.starts_with("application/json");
}

// ---- answers -------------------------------------------------------------------

// Sends a status-only answer (no body) or a JSON answer; false when the write failed.
bool send(Connection& c, const AgentServer& s, unsigned status, const std::optional<std::string>& json,
          bool keep_alive, std::uint64_t last_event = 0) {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    if (last_event != 0) res.set(kLastEventHeader, std::to_string(last_event));
    if (json) {
        res.set(http::field::content_type, "application/json");
        res.body() = *json;
    }
    res.keep_alive(keep_alive);
    res.prepare_payload();
    auto stream = timed(c, s.io_deadline);
    beast::error_code ec;
    http::write(stream, res, ec);
    return !ec;
}

std::string health_body(AgentServer& s) {
    auto load = registry_load(*s.calls);
    Json j = Json::object();
    j["ok"] = true;
    j["tool"] = s.name;
    j["pid"] = s.pid;
    j["protocol"] = 1;
    j["busy"] = load.busy;
    j["queue"] = load.queue;
    return core::dump_compact(j);
}

std::string chunk(std::string_view message) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", message.size());
    return std::string(size) + std::string(message) + "\r\n";
}

// GET /events: takes the connection over and streams until the server stops
// or a write fails. The connection always ends with the stream.
void stream_events(Connection& c, AgentServer& s, const std::string& query) {
    auto sub = subscribe(*s.hub, parse_since(query_param(query, "since")));
    struct EndChannel {
        EventChannel& ch;
        ~EndChannel() { end_channel(ch); }
    } ender{*sub.channel};
    static constexpr std::string_view kHead =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nTransfer-Encoding: "
        "chunked\r\nConnection: close\r\n\r\n";
    auto send_event = [&](const AgentEvent& e) {
        return write_raw(c, s.io_deadline, chunk("data: " + serialize_event(e) + "\n\n"));
    };
    beast::error_code ec;
    auto fail = [&] { c.socket.close(ec); };
    if (!write_raw(c, s.io_deadline, kHead)) return fail();
    for (const auto& e : sub.replay)
        if (!send_event(e)) return fail();
    while (!s.stopped.load()) {
        AgentEvent e;
        auto got = wait_event(*sub.channel, s.keepalive_interval, e);
        if (got == ChannelWait::Closed) break;
        bool sent = got == ChannelWait::Event ? send_event(e) : write_raw(c, s.io_deadline, chunk(":keep-alive\n\n"));
        if (!sent) return fail();
    }
    if (write_raw(c, s.io_deadline, "0\r\n\r\n")) close_gracefully(c, s.io_deadline);
    else c.socket.close(ec);
}

enum class Next { KeepAlive, Close, Gone };

using Parser = http::request_parser<http::string_body>;

// Reads the body of /call or /cancel after its checks; answers the 415 and 413
// itself. Nothing when the answer was given or the connection failed.
std::optional<std::string> read_json_body(Connection& c, AgentServer& s, Parser& parser, Next& next) {
    const auto& req = parser.get();
    if (!json_content_type(req)) {
        bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
        next = has_body ? Next::Close : Next::KeepAlive;
        auto body = serialize_result(error_result(code::kBadArgs, "Send the body as application/json.", false));
        if (!send(c, s, 415, body, next == Next::KeepAlive)) next = Next::Gone;
        return std::nullopt;
    }
    if (auto e = req.find(http::field::expect);
        e != req.end() && beast::iequals(e->value(), "100-continue") && !parser.is_done()) {
        if (!write_raw(c, s.io_deadline, "HTTP/1.1 100 Continue\r\n\r\n")) {
            next = Next::Gone;
            return std::nullopt;
        }
    }
    parser.body_limit(kMaxBodyBytes);
    if (!parser.is_done()) {
        auto stream = timed(c, s.io_deadline);
        beast::error_code ec;
        http::read(stream, c.buffer, parser, ec);
        if (ec == http::error::body_limit) {
            next = send(c, s, 413, std::nullopt, false) ? Next::Close : Next::Gone;
            return std::nullopt;
        }
        if (ec) {
            // A body that cannot be read in full is not acted upon.
            next = Next::Gone;
            return std::nullopt;
        }
    }
    next = parser.get().keep_alive() ? Next::KeepAlive : Next::Close;
    return std::move(parser.get().body());
}

Next handle_request(Connection& c, AgentServer& s, Parser& parser, bool peer_ok) {
    const auto& req = parser.get();
    const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
    // Answers that leave a body unread end the connection.
    auto status_only = [&](unsigned status) {
        bool keep = req.keep_alive() && !has_body;
        if (!send(c, s, status, std::nullopt, keep)) return Next::Gone;
        return keep ? Next::KeepAlive : Next::Close;
    };
    if (s.stopped.load()) {
        send(c, s, 503, std::nullopt, false);
        return Next::Close;
    }
    if (!peer_ok) return status_only(403);
    if (req.find("Origin") != req.end()) return status_only(403);
    auto auth = req.find(http::field::authorization);
    if (auth == req.end() || !token_matches(std::string_view(auth->value().data(), auth->value().size()), s.token))
        return status_only(401);
    if (parser.content_length().value_or(0) > kMaxBodyBytes) return status_only(413);

    Target target = split_target(std::string_view(req.target().data(), req.target().size()));
    struct Route {
        const char* path;
        http::verb method;
    };
    static constexpr Route routes[] = {{"/call", http::verb::post},     {"/cancel", http::verb::post},
                                       {"/events", http::verb::get},    {"/health", http::verb::get},
                                       {"/describe", http::verb::get},  {"/screenshot", http::verb::get}};
    const Route* route = nullptr;
    for (const auto& r : routes)
        if (target.path == r.path) route = &r;
    if (!route) {
        auto body = serialize_result(error_result(code::kNotFound, "No endpoint at " + target.path + ".", false));
        bool keep = req.keep_alive() && !has_body;
        if (!send(c, s, 404, body, keep)) return Next::Gone;
        return keep ? Next::KeepAlive : Next::Close;
    }
    if (req.method() != route->method) return status_only(405);

    auto json_answer = [&](unsigned status, const std::string& body, Next next, std::uint64_t last_event = 0) {
        bool keep = next == Next::KeepAlive;
        if (!send(c, s, status, body, keep, last_event)) return Next::Gone;
        return next;
    };
    const Next plain = req.keep_alive() && !has_body ? Next::KeepAlive : Next::Close;
    if (target.path == "/health") return json_answer(200, health_body(s), plain);
    if (target.path == "/describe") return json_answer(200, s.describe_body, plain);
    if (target.path == "/screenshot") {
        auto answer = screenshot(s.capture, query_param(target.query, "target"), query_param(target.query, "maxWidth"));
        return json_answer(answer.status, answer.body, plain);
    }
    if (target.path == "/events") {
        stream_events(c, s, target.query);
        return Next::Gone;
    }
    Next next = Next::Close;
    auto body = read_json_body(c, s, parser, next);
    if (!body) return next;
    if (target.path == "/cancel") return json_answer(200, serialize_result(handle_cancel_body(*s.calls, *body)), next);
    CallResult result = handle_call_body(s.calls, s.tools, *body, s.default_timeout_ms);
    std::uint64_t last_event = 0;
    if (auto parsed = core::parse_json(*body); parsed && parsed->is_object()) {
        const auto id = parsed->find("id");
        if (id != parsed->end() && id->is_string()) last_event = take_last_event(*s.hub, id->get<std::string>());
    }
    return json_answer(200, serialize_result(result), next, last_event);
}

// Serves one accepted connection to its end on the calling thread.
void serve_connection(AgentServer& s, Connection& c, tcp::socket::native_handle_type handle) {
    struct Release {
        AgentServer& s;
        Connection& c;
        ~Release() {
            beast::error_code ignored;
            c.socket.close(ignored);
            // A large body's buffer is not kept for the next connection.
            if (c.buffer.capacity() > 65536) c.buffer = beast::flat_buffer{};
            else c.buffer.clear();
            s.open_connections.fetch_sub(1);
        }
    } release{s, c};
    beast::error_code ec;
    c.socket.assign(tcp::v4(), handle, ec);
    if (!ec) c.socket.non_blocking(true, ec);
    if (ec) return;
    auto peer = c.socket.remote_endpoint(ec);
    const bool peer_ok = !ec && loopback_peer(peer.address());
    for (bool first = true;; first = false) {
        Parser parser;
        // The announced length is checked after the token, not by the parser.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        auto stream = timed(c, s.io_deadline);
        stream.read_first = first;
        http::read_header(stream, c.buffer, parser, ec);
        if (ec) {
            // A head that is not HTTP gets 400; an idle, slow or closed one just ends.
            if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message) {
                if (send(c, s, 400, std::nullopt, false)) close_gracefully(c, s.io_deadline);
            }
            return;
        }
        s.serving.fetch_add(1);
        Next next = handle_request(c, s, parser, peer_ok);
        s.serving.fetch_sub(1);
        if (next == Next::KeepAlive) continue;
        if (next == Next::Close) close_gracefully(c, s.io_deadline);
        return;
    }
}

// How long a request thread waits for another connection before it ends.
constexpr auto kParkedThreadLife = 10s;

// Hands an accepted connection to a request thread that waits for one;
// false when none waits.
bool hand_to_parked(Transport& t, tcp::socket::native_handle_type handle) {
    std::lock_guard lock(t.mutex);
    if (t.parked <= t.handed.size()) return false;
    t.handed.push_back(handle);
    t.wake.notify_one();
    return true;
}

// Waits for a connection handed over by the accept thread; nothing when
// none came in time or the server stopped.
std::optional<tcp::socket::native_handle_type> park(Transport& t) {
    std::unique_lock lock(t.mutex);
    ++t.parked;
    t.wake.wait_for(lock, kParkedThreadLife, [&] { return !t.handed.empty() || t.closing; });
    --t.parked;
    if (t.handed.empty()) return std::nullopt;
    auto handle = t.handed.front();
    t.handed.pop_front();
    return handle;
}

// An "agent-request" thread: serves the connection it was started for, then
// waits a while for the next one, so that one connection per request does
// not cost a thread each.
void request_thread(std::shared_ptr<AgentServer> s, tcp::socket::native_handle_type handle) {
    platform::set_thread_name("agent-request");
    Connection c;
    for (;;) {
        serve_connection(*s, c, handle);
        auto next = park(*s->transport);
        if (!next) return;
        handle = *next;
    }
}

void accept_next(const std::shared_ptr<AgentServer>& s) {
    s->transport->acceptor.async_accept([s](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !s->transport->acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors or a connection that went away before it was
            // taken: keep listening.
            std::this_thread::sleep_for(20ms);
            accept_next(s);
            return;
        }
        if (s->stopped.load()) {
            answer_unserved(socket, "503 Service Unavailable");
        } else if (s->open_connections.load() >= s->max_connections) {
            answer_unserved(socket, "503 Service Unavailable");
        } else {
            s->open_connections.fetch_add(1);
            auto handle = socket.release(ec);
            if (ec) {
                s->open_connections.fetch_sub(1);
                socket.close(ec);
            } else if (!hand_to_parked(*s->transport, handle)) {
                try {
                    std::thread(request_thread, s, handle).detach();
                } catch (const std::system_error&) {
                    s->open_connections.fetch_sub(1);
                    tcp::socket unserved(s->transport->ioc);
                    unserved.assign(tcp::v4(), handle, ec);
                    answer_unserved(unserved, "500 Internal Server Error");
                }
            }
        }
        accept_next(s);
    });
}

std::string os_text(const beast::error_code& ec) {
    if (ec.category() == asio::error::get_system_category()) return core::os_error_text(ec.value());
    return ec.message();
}

}  // namespace

namespace {

// Every discovery_check: a record that is gone, unreadable or names a
// server that has ended is written again, so that another launcher's exit
// (which removes the file while it is that launcher's) never leaves this
// one undiscoverable. A live server's record is left alone.
void keep_discovery(const std::shared_ptr<AgentServer>& s) {
    s->transport->discovery_timer.expires_after(s->discovery_check);
    s->transport->discovery_timer.async_wait([s](const beast::error_code& ec) {
        if (ec || s->stopped) return;
        {
            std::lock_guard lock(s->discovery_mutex);
            if (s->stopped) return;
            auto current = read_discovery(s->discovery_file);
            const bool ours = current && current->pid == s->pid && current->token == s->token;
            const bool other_live = current && !ours && !discovery_is_stale(*current);
            if (!ours && !other_live) {
                if (auto written = write_discovery(s->agent_dir, discovery_record(*s)); !written)
                    std::fprintf(stderr, "gearloft: %s\n", written.error().c_str());
            }
        }
        keep_discovery(s);
    });
}

}  // namespace

std::expected<std::shared_ptr<AgentServer>, std::string> start_server(ServerOptions options) {
    auto s = std::make_shared<AgentServer>();
    s->version = std::move(options.version);
    s->tools = std::move(options.tools);
    s->capture = std::move(options.capture);
    s->default_timeout_ms = options.default_timeout_ms;
    s->max_connections = options.max_connections;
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
    if (ec) return std::unexpected("The agent server could not bind to 127.0.0.1: " + os_text(ec));

    s->hub = std::make_shared<EventHub>();
    s->calls = std::make_shared<CallRegistry>();
    s->calls->hub = s->hub;
    s->agent_dir = std::move(options.agent_dir);

    unsigned char bytes[32];
    if (!platform::random_bytes(bytes, sizeof bytes)) {
        std::fputs("the operating system refused random bytes for the agent token\n", stderr);
        std::_Exit(1);
    }
    s->token = core::hex_lower(bytes, sizeof bytes);
    s->pid = platform::current_pid();
    s->started = core::utc_now_text();

    Json tools = describe_tools(s->tools);
    Json describe = Json::object();
    describe["tool"] = s->name;
    describe["version"] = s->version;
    describe["protocol"] = 1;
    describe["schemaHash"] = schema_hash(tools);
    describe["tools"] = std::move(tools);
    s->describe_body = core::dump_compact(describe);

    auto written = write_discovery(s->agent_dir, discovery_record(*s));
    if (!written) return std::unexpected(written.error());
    s->discovery_file = *written;
    s->wrote_discovery = true;

    accept_next(s);
    keep_discovery(s);
    try {
        std::thread([s] {
            platform::set_thread_name("agent-accept");
            s->transport->ioc.run();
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
        asio::post(t->ioc, [t] {
            beast::error_code ec;
            t->acceptor.close(ec);
            t->discovery_timer.cancel();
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
