// The agent server's transport: the listener on 127.0.0.1 and the accept
// thread, which also waits for each connection's next request head; one
// thread per request (a thread whose request is done waits a while to serve
// the next); the checks every request passes, routing, the JSON answers and
// the event stream.
//
// A connection costs no thread while it waits for a request. Connections that
// have not yet sent a request with the token get a short deadline for their
// head and are the first to be closed when the server is full, so local
// processes without the token cannot keep a client with it out.
#include "agent/server.hpp"

#include "agent/query.hpp"
#include "core/util.hpp"
#include "platform/platform.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

namespace gl::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using Parser = http::request_parser<http::string_body>;

tcp::socket::native_handle_type native(std::intptr_t handle) {
    return static_cast<tcp::socket::native_handle_type>(handle);
}

struct Transport {
    // What a connection waits for on the accept thread, in the order in
    // which connections are closed to make room: the end of a connection
    // that was answered, a first request, the next request of a client that
    // showed the token.
    enum class Stage { Closing, Fresh, Proven };

    // A connection with a complete request head, on its way from the accept
    // thread to a request thread (or back between requests, without a head).
    struct Handoff {
        // The socket's native handle, in the platform layer's type (a
        // descriptor on Linux, a SOCKET on Windows), taken off the context
        // that had it; or, where the system cannot take a socket off its
        // context (Windows before 8.1, wine: a socket stays bound to its
        // completion port), the socket object itself.
        std::intptr_t handle = -1;
        std::optional<tcp::socket> socket;
        beast::flat_buffer buffer;      // bytes read past the head: a body's start, a next request
        std::unique_ptr<Parser> parser;  // the head
        bool peer_ok = false;
        bool proven = false;  // a request on it carried the token
    };

    // A connection between requests, owned by the accept thread.
    struct Waiting {
        Waiting(asio::io_context& ioc, tcp::socket s) : socket(std::move(s)), timer(ioc) {}
        tcp::socket socket;
        asio::steady_timer timer;
        beast::flat_buffer buffer;
        std::unique_ptr<Parser> parser;
        Stage stage = Stage::Fresh;
        bool peer_ok = false;
        bool ended = false;
        std::size_t drained = 0;
        std::array<char, 4096> sink{};
        std::list<std::shared_ptr<Waiting>>::iterator place;
    };

    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    // Connections waiting for a request, oldest first; the accept thread's alone.
    std::list<std::shared_ptr<Waiting>> waiting;
    // Requests on their way to request threads that wait for one.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Handoff> handed;
    std::size_t parked = 0;  // request threads waiting for a request
    bool closing = false;    // the server stopped: waiting threads end, connections close
    asio::steady_timer discovery_timer{ioc};
    asio::steady_timer retry_timer{ioc};  // accepting again after running out of descriptors
};

using Stage = Transport::Stage;
using Handoff = Transport::Handoff;
using Waiting = Transport::Waiting;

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

std::string handshake_json(const AgentServer& s) { return discovery_json(discovery_record(s)); }

namespace {

// ---- one connection and its blocking I/O with deadlines ----------------------

// Moves the connection of `from` into `h`: its native handle where the
// system lets go of it, else the socket object. False (and `from` closed)
// when neither works.
bool hand_off(tcp::socket& from, Transport::Handoff& h) {
    beast::error_code ec;
    h.handle = static_cast<std::intptr_t>(from.release(ec));
    if (!ec) return true;
    h.handle = -1;
    if (ec == asio::error::operation_not_supported && from.is_open()) {
        h.socket.emplace(std::move(from));
        return true;
    }
    from.close(ec);
    return false;
}

// Puts the connection of `h` into `into`; false (and the connection closed)
// when it cannot be taken.
bool take_over(tcp::socket& into, Transport::Handoff& h) {
    beast::error_code ec;
    if (h.socket) {
        into = std::move(*h.socket);
        h.socket.reset();
        return true;
    }
    into.assign(tcp::v4(), native(h.handle), ec);
    if (ec) platform::close_socket(h.handle);
    return !ec;
}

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
    bool proven = false;  // a request on it carried the token
    bool peer_ok = false;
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

// A fixed status-only answer that ends the connection, sent without waiting
// (it fits in any socket buffer).
void answer_at_once(tcp::socket& socket, std::string_view status_line) {
    beast::error_code ec;
    socket.non_blocking(true, ec);
    std::string text = "HTTP/1.1 " + std::string(status_line) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(text), ec);
}

// The same answer for a connection that is not served (the server full or
// stopped, no thread), which is then closed.
void answer_unserved(tcp::socket& socket, std::string_view status_line) {
    beast::error_code ec;
    answer_at_once(socket, status_line);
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
    // Every byte is compared, wherever the first difference lies.
    return platform::equal_constant_time(trim(header.substr(7)), token);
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

enum class Next { KeepAlive, Close, Gone };

// Whether the client of a stream has closed its end or its connection
// failed; anything it sends meanwhile is read and dropped.
bool peer_left(Connection& c) {
    std::array<char, 512> sink;
    for (;;) {
        beast::error_code ec;
        c.socket.read_some(asio::buffer(sink), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
        if (ec) return true;  // end of stream or a failed connection
    }
}

// How often a quiet stream looks whether its client is still there, so that
// a client that went away is dropped without waiting for the next write.
constexpr auto kPeerCheck = 500ms;

// GET /events: takes the connection over and streams until the server stops,
// a write fails or the client goes.
Next stream_events(Connection& c, AgentServer& s, const std::string& query) {
    auto sub = subscribe(*s.hub, parse_since(query_param(query, "since")));
    struct EndChannel {
        EventHub& hub;
        EventChannel& ch;
        ~EndChannel() { end_channel(hub, ch); }
    } ender{*s.hub, *sub.channel};
    static constexpr std::string_view kHead =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nTransfer-Encoding: "
        "chunked\r\nConnection: close\r\n\r\n";
    auto send_event = [&](const AgentEvent& e) {
        return write_raw(c, s.io_deadline, chunk("data: " + serialize_event(e) + "\n\n"));
    };
    if (!write_raw(c, s.io_deadline, kHead)) return Next::Gone;
    for (const auto& e : sub.replay)
        if (!send_event(e)) return Next::Gone;
    auto last_write = std::chrono::steady_clock::now();
    while (!s.stopped.load()) {
        auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last_write);
        auto wait = std::clamp<std::chrono::milliseconds>(s.keepalive_interval - quiet, 0ms, kPeerCheck);
        AgentEvent e;
        auto got = wait_event(*sub.channel, wait, e);
        if (got == ChannelWait::Closed) break;
        if (got == ChannelWait::Event) {
            if (!send_event(e)) return Next::Gone;
            last_write = std::chrono::steady_clock::now();
            continue;
        }
        if (peer_left(c)) return Next::Gone;
        if (std::chrono::steady_clock::now() - last_write >= s.keepalive_interval) {
            if (!write_raw(c, s.io_deadline, chunk(":keep-alive\n\n"))) return Next::Gone;
            last_write = std::chrono::steady_clock::now();
        }
    }
    return write_raw(c, s.io_deadline, "0\r\n\r\n") ? Next::Close : Next::Gone;
}

// The server's share of buffered request bodies held by one request, given
// back when the request is done. Bounds the memory that bodies read at once
// can take.
class BodyAllowance {
public:
    explicit BodyAllowance(AgentServer& s) : s_(s) {}
    ~BodyAllowance() { s_.body_bytes.fetch_sub(held_); }
    BodyAllowance(const BodyAllowance&) = delete;
    BodyAllowance& operator=(const BodyAllowance&) = delete;
    // Holds at least `bytes`; false when that would pass the server's budget.
    bool hold(std::uint64_t bytes) {
        if (bytes <= held_) return true;
        const std::uint64_t more = bytes - held_;
        std::uint64_t used = s_.body_bytes.load();
        do {
            if (used + more > s_.body_budget) return false;
        } while (!s_.body_bytes.compare_exchange_weak(used, used + more));
        held_ = bytes;
        return true;
    }

private:
    AgentServer& s_;
    std::uint64_t held_ = 0;
};

// A parse error of the HTTP parser, as opposed to a connection that ended or
// a wait that ran out.
bool malformed(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}


// Reads the body of /call or /cancel after its checks; answers the 415, the
// 413, the busy answer of a full body budget and the 500 of a body that
// cannot be read. Nothing when the answer was given or the connection failed.
std::optional<std::string> read_json_body(Connection& c, AgentServer& s, Parser& parser, BodyAllowance& allowance,
                                          Next& next) {
    const auto& req = parser.get();
    if (!json_content_type(req)) {
        bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
        next = has_body ? Next::Close : Next::KeepAlive;
        auto body = serialize_result(error_result(code::kBadArgs, "Send the body as application/json.", false));
        if (!send(c, s, 415, body, next == Next::KeepAlive)) next = Next::Gone;
        return std::nullopt;
    }
    auto busy = [&]() -> std::optional<std::string> {
        auto body = serialize_result(error_result(
            code::kBusy, "The launcher is receiving too many requests at once; try again in a moment.", true));
        next = send(c, s, 200, body, false) ? Next::Close : Next::Gone;
        return std::nullopt;
    };
    if (!allowance.hold(parser.content_length().value_or(0))) return busy();
    if (auto e = req.find(http::field::expect);
        e != req.end() && beast::iequals(e->value(), "100-continue") && !parser.is_done()) {
        if (!write_raw(c, s.io_deadline, "HTTP/1.1 100 Continue\r\n\r\n")) {
            next = Next::Gone;
            return std::nullopt;
        }
    }
    parser.body_limit(kMaxBodyBytes);
    auto stream = timed(c, s.io_deadline);
    while (!parser.is_done()) {
        beast::error_code ec;
        http::read_some(stream, c.buffer, parser, ec);
        if (ec == http::error::body_limit) {
            next = send(c, s, 413, std::nullopt, false) ? Next::Close : Next::Gone;
            return std::nullopt;
        }
        if (ec) {
            // A body that cannot be read in full is not acted upon; a client
            // still there hears so.
            if (!malformed(ec) && ec != beast::error::timeout) {
                next = Next::Gone;
                return std::nullopt;
            }
            next = send(c, s, 500, std::nullopt, false) ? Next::Close : Next::Gone;
            return std::nullopt;
        }
        // A chunked body announces no length: its share grows as it arrives.
        if (!allowance.hold(parser.get().body().size())) return busy();
    }
    next = parser.get().keep_alive() ? Next::KeepAlive : Next::Close;
    return std::move(parser.get().body());
}

// What the Transfer-Encoding fields of a request allow: nothing when there
// are none or they say just "chunked"; 400 when chunked is not the last
// coding or comes twice, so the body's end is unknown; 501 for any other
// coding, which the server does not decode.
std::optional<unsigned> transfer_coding_problem(const http::request<http::string_body>& req) {
    std::vector<std::string> codings;
    bool present = false;
    auto fields = req.equal_range(http::field::transfer_encoding);
    for (auto field = fields.first; field != fields.second; ++field) {
        present = true;
        std::string_view rest(field->value().data(), field->value().size());
        while (!rest.empty()) {
            auto comma = rest.find(',');
            std::string coding(trim(rest.substr(0, comma)));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            for (char& ch : coding)
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
            if (!coding.empty()) codings.push_back(std::move(coding));
        }
    }
    if (!present) return std::nullopt;
    if (codings.empty() || codings.back() != "chunked") return 400;
    if (std::count(codings.begin(), codings.end(), "chunked") > 1) return 400;
    if (codings.size() > 1) return 501;
    return std::nullopt;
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
    // A body whose end cannot be known is never taken for the next request.
    if (auto problem = transfer_coding_problem(req)) return send(c, s, *problem, std::nullopt, false) ? Next::Close : Next::Gone;
    if (!peer_ok) return status_only(403);
    if (req.find("Origin") != req.end()) return status_only(403);
    auto auth = req.find(http::field::authorization);
    if (auth == req.end() || !token_matches(std::string_view(auth->value().data(), auth->value().size()), s.token))
        return status_only(401);
    c.proven = true;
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
        // Streams have places of their own, so that clients holding streams
        // they never read cannot take every connection.
        if (s.open_streams.fetch_add(1) >= s.max_streams) {
            s.open_streams.fetch_sub(1);
            return status_only(503);
        }
        struct Place {
            std::atomic<std::size_t>& n;
            ~Place() { n.fetch_sub(1); }
        } place{s.open_streams};
        return stream_events(c, s, target.query);
    }
    Next next = Next::Close;
    // Held until the answer is out: the body, its parsed form and the call's
    // arguments all live until then.
    BodyAllowance allowance(s);
    auto body = read_json_body(c, s, parser, allowance, next);
    if (!body) return next;
    if (target.path == "/cancel") return json_answer(200, serialize_result(handle_cancel_body(*s.calls, *body)), next);
    std::string call_id;
    CallResult result = handle_call_body(s.calls, s.tools, *body, s.default_timeout_ms, &call_id);
    const std::uint64_t last_event = call_id.empty() ? 0 : take_last_event(*s.hub, call_id);
    return json_answer(200, serialize_result(result), next, last_event);
}

// ---- the accept thread: connections between requests ----------------------------

// Closes a waiting connection and lets go of it.
void forget(AgentServer& s, const std::shared_ptr<Waiting>& w) {
    if (w->ended) return;
    w->ended = true;
    s.transport->waiting.erase(w->place);
    beast::error_code ec;
    w->timer.cancel();
    w->socket.close(ec);
    s.open_connections.fetch_sub(1);
}

bool close_least_needed(AgentServer& s);

// Makes room for one more connection while the server holds its limit: closes
// waiting connections that matter least first (one whose answer is out, then
// one that never showed the token, then one that did), the oldest of each
// kind first. False when every connection is in a request or a stream.
bool make_room(AgentServer& s) {
    while (s.open_connections.load() >= s.max_connections)
        if (!close_least_needed(s)) return false;
    return true;
}

std::shared_ptr<Waiting> add_waiting(AgentServer& s, tcp::socket socket, Stage stage, bool peer_ok) {
    auto w = std::make_shared<Waiting>(s.transport->ioc, std::move(socket));
    w->stage = stage;
    w->peer_ok = peer_ok;
    w->place = s.transport->waiting.insert(s.transport->waiting.end(), w);
    return w;
}

void expire_after(const std::shared_ptr<AgentServer>& s, const std::shared_ptr<Waiting>& w,
                  std::chrono::milliseconds limit) {
    if (limit.count() <= 0) return;
    w->timer.expires_after(limit);
    w->timer.async_wait([s, w](const beast::error_code& ec) {
        if (!ec) forget(*s, w);
    });
}

// Ends a connection after its answer without resetting it: stops sending,
// then reads and drops what the client still sends for a while, then closes.
void drain_read(const std::shared_ptr<AgentServer>& s, const std::shared_ptr<Waiting>& w) {
    w->socket.async_read_some(asio::buffer(w->sink), [s, w](const beast::error_code& ec, std::size_t n) {
        if (w->ended) return;
        w->drained += n;
        if (ec || w->drained > 2 * kMaxBodyBytes) return forget(*s, w);
        drain_read(s, w);
    });
}

void drain(const std::shared_ptr<AgentServer>& s, const std::shared_ptr<Waiting>& w,
           std::chrono::milliseconds limit = 5000ms) {
    w->stage = Stage::Closing;
    beast::error_code ec;
    w->socket.shutdown(tcp::socket::shutdown_send, ec);
    expire_after(s, w, s->io_deadline.count() > 0 ? std::min(s->io_deadline, limit) : limit);
    drain_read(s, w);
}

void hand_over(const std::shared_ptr<AgentServer>& s, Handoff h);

// Waits for the connection's next request head: a short while for a
// connection that has not shown the token yet, the I/O deadline for one that
// has. A complete head goes to a request thread.
void await_head(const std::shared_ptr<AgentServer>& s, const std::shared_ptr<Waiting>& w) {
    w->parser = std::make_unique<Parser>();
    // The announced length is checked after the token, not by the parser.
    w->parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    expire_after(s, w, w->stage == Stage::Proven ? s->io_deadline : s->head_deadline);
    http::async_read_header(w->socket, w->buffer, *w->parser, [s, w](beast::error_code ec, std::size_t) {
        // Ended, or ending since the server stopped: the head is not served.
        if (w->ended || w->stage == Stage::Closing) return;
        if (ec) {
            // A head that is not HTTP gets 400; an idle, slow or closed one just ends.
            if (!malformed(ec)) return forget(*s, w);
            answer_at_once(w->socket, "400 Bad Request");
            w->timer.cancel();
            return drain(s, w);
        }
        w->ended = true;
        s->transport->waiting.erase(w->place);
        w->timer.cancel();
        Handoff h;
        if (!hand_off(w->socket, h)) {
            s->open_connections.fetch_sub(1);
            return;
        }
        h.buffer = std::move(w->buffer);
        h.parser = std::move(w->parser);
        h.peer_ok = w->peer_ok;
        h.proven = w->stage == Stage::Proven;
        hand_over(s, std::move(h));
    });
}

// Takes a connection back from a request thread: to wait for its next
// request, or to end after its answer.
void take_back(const std::shared_ptr<AgentServer>& s, Handoff h, bool keep) {
    beast::error_code ec;
    tcp::socket socket(s->transport->ioc);
    if (!take_over(socket, h)) {
        s->open_connections.fetch_sub(1);
        return;
    }
    auto w = add_waiting(*s, std::move(socket), !keep ? Stage::Closing : h.proven ? Stage::Proven : Stage::Fresh,
                         h.peer_ok);
    w->buffer = std::move(h.buffer);
    if (keep) await_head(s, w);
    else drain(s, w);
}

// ---- request threads ------------------------------------------------------------

// How long a request thread waits for another request before it ends.
constexpr auto kParkedThreadLife = 10s;

// Hands a request to a request thread that waits for one; false when none waits.
bool hand_to_parked(Transport& t, Handoff& h) {
    std::lock_guard lock(t.mutex);
    if (t.parked <= t.handed.size()) return false;
    t.handed.push_back(std::move(h));
    t.wake.notify_one();
    return true;
}

// Waits for a request handed over by the accept thread; nothing when none
// came in time or the server stopped.
std::optional<Handoff> park(Transport& t) {
    std::unique_lock lock(t.mutex);
    ++t.parked;
    t.wake.wait_for(lock, kParkedThreadLife, [&] { return !t.handed.empty() || t.closing; });
    --t.parked;
    if (t.handed.empty()) return std::nullopt;
    auto h = std::move(t.handed.front());
    t.handed.pop_front();
    return h;
}

// Gives the connection back to the accept thread after a request, to wait
// for the next one or to end; closes it here when the server has stopped.
void give_back(AgentServer& s, const std::shared_ptr<AgentServer>& owner, Connection& c, bool keep) {
    beast::error_code ec;
    Transport& t = *s.transport;
    std::unique_lock lock(t.mutex);
    if (t.closing) {
        lock.unlock();
        // The server stopped meanwhile: the next request would hear 503, so
        // it hears that now, and the connection ends here.
        if (keep) answer_at_once(c.socket, "503 Service Unavailable");
        c.socket.shutdown(tcp::socket::shutdown_send, ec);
        auto stream = timed(c, 1000ms);
        std::array<char, 4096> sink;
        std::size_t total = 0;
        while (!ec && total < 2 * kMaxBodyBytes) total += stream.read_some(asio::buffer(sink), ec);
        c.socket.close(ec);
        s.open_connections.fetch_sub(1);
        return;
    }
    Handoff h;
    if (!hand_off(c.socket, h)) {
        s.open_connections.fetch_sub(1);
        return;
    }
    // A large body's buffer is not kept while the connection waits.
    if (c.buffer.capacity() > 65536) {
        h.buffer.commit(asio::buffer_copy(h.buffer.prepare(c.buffer.size()), c.buffer.data()));
        c.buffer = beast::flat_buffer{};
    } else {
        h.buffer = std::move(c.buffer);
    }
    h.proven = c.proven;
    h.peer_ok = c.peer_ok;
    // Posted under the lock: the stop's own posting comes after, and closes it.
    asio::post(t.ioc, [owner, h = std::make_shared<Handoff>(std::move(h)), keep]() mutable {
        take_back(owner, std::move(*h), keep);
    });
}

// Serves one request on the calling thread, then passes its connection on.
void serve(const std::shared_ptr<AgentServer>& owner, Connection& c, Handoff h) {
    AgentServer& s = *owner;
    beast::error_code ec;
    if (!take_over(c.socket, h)) {
        s.open_connections.fetch_sub(1);
        return;
    }
    c.socket.non_blocking(true, ec);
    c.buffer = std::move(h.buffer);
    c.proven = h.proven;
    c.peer_ok = h.peer_ok;
    Next next = Next::Gone;
    if (!ec) {
        // Counted while the request is handled, so that the launcher's exit
        // can wait for requests that may still use what it tears down.
        s.serving.fetch_add(1);
        struct Serving {
            std::atomic<std::size_t>& n;
            ~Serving() { n.fetch_sub(1); }
        } serving{s.serving};
        try {
            next = handle_request(c, s, *h.parser, h.peer_ok);
        } catch (...) {
            // Whatever fails inside one request (memory for a large answer,
            // say) ends that request with a 500, not the launcher.
            try {
                next = send(c, s, 500, std::nullopt, false) ? Next::Close : Next::Gone;
            } catch (...) {
                next = Next::Gone;
            }
        }
    }
    if (next == Next::Gone) {
        c.socket.close(ec);
        s.open_connections.fetch_sub(1);
    } else {
        give_back(s, owner, c, next == Next::KeepAlive);
    }
    c.buffer.clear();
}

// An "agent-request" thread: serves the request it was started for, then
// waits a while for the next one, so that requests coming one after another
// do not cost a thread each.
void request_thread(std::shared_ptr<AgentServer> s, Handoff first) {
    platform::set_thread_name("agent-request");
    Connection c;
    std::optional<Handoff> next(std::move(first));
    while (next) {
        serve(s, c, std::move(*next));
        next = park(*s->transport);
    }
}

void hand_over(const std::shared_ptr<AgentServer>& s, Handoff h) {
    if (hand_to_parked(*s->transport, h)) return;
    // The thread takes the handoff only once it runs: when it cannot start,
    // the connection is still here to be answered.
    auto pending = std::make_shared<Handoff>(std::move(h));
    try {
        std::thread([s, pending] { request_thread(s, std::move(*pending)); }).detach();
    } catch (const std::system_error&) {
        tcp::socket unserved(s->transport->ioc);
        if (take_over(unserved, *pending)) answer_unserved(unserved, "500 Internal Server Error");
        s->open_connections.fetch_sub(1);
    }
}

// Closes the waiting connection that matters least, if there is one.
bool close_least_needed(AgentServer& s) {
    auto& waiting = s.transport->waiting;
    auto victim = waiting.end();
    for (auto it = waiting.begin(); it != waiting.end(); ++it)
        if (victim == waiting.end() || (*it)->stage < (*victim)->stage) victim = it;
    if (victim == waiting.end()) return false;
    auto w = *victim;
    forget(s, w);
    return true;
}

void accept_next(const std::shared_ptr<AgentServer>& s) {
    s->transport->acceptor.async_accept([s](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !s->transport->acceptor.is_open()) return;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
            // Out of descriptors: a waiting connection makes room, or the
            // next try comes a little later.
            if (close_least_needed(*s)) return accept_next(s);
            s->transport->retry_timer.expires_after(20ms);
            s->transport->retry_timer.async_wait([s](const beast::error_code& e) {
                if (!e) accept_next(s);
            });
            return;
        }
        try {
            if (!ec) {
                if (s->stopped.load() || !make_room(*s)) {
                    answer_unserved(socket, "503 Service Unavailable");
                } else {
                    s->open_connections.fetch_add(1);
                    auto peer = socket.remote_endpoint(ec);
                    const bool peer_ok = !ec && loopback_peer(peer.address());
                    await_head(s, add_waiting(*s, std::move(socket), Stage::Fresh, peer_ok));
                }
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "gearloft: the agent server dropped a connection: %s\n", e.what());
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
    auto hash = schema_hash(tools);
    if (!hash) return std::unexpected(hash.error());
    Json describe = Json::object();
    describe["tool"] = s->name;
    describe["version"] = s->version;
    describe["protocol"] = 1;
    describe["schemaHash"] = *hash;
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
            for (;;) {
                try {
                    s->transport->ioc.run();
                    return;
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "gearloft: the agent server's accept thread: %s\n", e.what());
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
