// The agent server's routes: the checks every request passes (peer, token,
// origin, transfer coding, body size), the JSON answers of /call, /cancel,
// /health, /describe and /screenshot, request bodies within the server's
// budget, and the /events stream, which keeps its connection until the
// server stops or the client goes.
#include "agent/server_internal.hpp"

#include "agent/query.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "platform/platform.hpp"

#include <atomic>
#include <cstdio>
#include <vector>

namespace gl::agent {

using namespace std::chrono_literals;

// A parse error of the HTTP parser, as opposed to a connection that ended or
// a wait that ran out.
bool malformed(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Sends a status-only answer (no body) or a JSON answer; false when the write failed.
bool send(Connection& c, const AgentServer& s, unsigned status, const std::optional<std::string>& json,
          bool keep_alive, std::uint64_t last_event) {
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

namespace {

// ---- request checks ------------------------------------------------------------

bool token_matches(std::string_view header, const std::string& token) {
    if (header.size() < 7) return false;
    if (header.substr(0, 7) != "Bearer " && header.substr(0, 7) != "bearer ") return false;
    // Every byte is compared, wherever the first difference lies.
    return platform::equal_constant_time(core::trim(header.substr(7)), token);
}

bool json_content_type(const http::request<http::string_body>& req) {
    auto it = req.find(http::field::content_type);
    if (it == req.end()) return false;
    const std::string v = core::ascii_lower(core::trim(std::string_view(it->value().data(), it->value().size())));
    return v.starts_with("application/json");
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
            std::string coding = core::ascii_lower(core::trim(rest.substr(0, comma)));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (!coding.empty()) codings.push_back(std::move(coding));
        }
    }
    if (!present) return std::nullopt;
    if (codings.empty() || codings.back() != "chunked") return 400;
    if (std::count(codings.begin(), codings.end(), "chunked") > 1) return 400;
    if (codings.size() > 1) return 501;
    return std::nullopt;
}

// ---- answers and the event stream ---------------------------------------------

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

}  // namespace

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

}  // namespace gl::agent
