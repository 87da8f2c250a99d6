// Requests and event streams to agent servers on 127.0.0.1 with Beast over a
// plain Asio socket. Each exchange runs its own I/O context on the calling
// thread in short slices, so deadlines and the abandon flag are checked
// between slices, and pending operations are closed and run to their end
// before anything they refer to goes away.
#include "agent/loopback.hpp"

#include "agent/protocol.hpp"
#include "agent/socket_error.hpp"
#include "core/text.hpp"
#include "core/util.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <limits>

namespace gl::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

enum class Wait { Done, TimedOut, Abandoned };

// Runs the context until `done` is set by a handler, `deadline` passes or
// `abandon` holds, looking at `abandon` at least every 20 ms. Operations that
// did not finish stay pending.
Wait run_until(asio::io_context& ioc, const bool& done, Clock::time_point deadline,
               const std::atomic<bool>* abandon) {
    for (;;) {
        if (done) return Wait::Done;
        if (abandon && abandon->load()) return Wait::Abandoned;
        const auto now = Clock::now();
        if (now >= deadline) return Wait::TimedOut;
        // Short slices when there is a flag to watch; a bounded step otherwise,
        // since run_for adds its argument to the clock.
        const Clock::duration step = std::min<Clock::duration>(deadline - now, abandon ? 20ms : 1000ms);
        ioc.restart();
        ioc.run_for(step);
    }
}

// Closes the socket and lets the handlers of its cancelled operations run,
// so none of them is left referring to the caller's frame.
void drop(asio::io_context& ioc, tcp::socket& socket) {
    beast::error_code ignored;
    socket.close(ignored);
    ioc.restart();
    ioc.run();
}

// The time `limit` from now; a limit too long to add to the clock is none.
Clock::time_point deadline_in(std::chrono::milliseconds limit) {
    const auto now = Clock::now();
    if (limit > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        return Clock::time_point::max();
    return now + limit;
}

// The same, where zero (or less) means no limit.
Clock::time_point after(std::chrono::milliseconds limit) {
    if (limit.count() <= 0) return Clock::time_point::max();
    return deadline_in(limit);
}

std::string ms_text(std::chrono::milliseconds limit) { return std::to_string(limit.count()) + " ms"; }

// A request target or header value must not carry spaces or control characters.
bool header_safe(std::string_view text) {
    if (text.empty()) return false;
    for (char ch : text)
        if (ch < 0x21 || ch > 0x7e) return false;
    return true;
}

// Makes the connection; nothing on success, else the error text.
std::optional<std::string> connect(asio::io_context& ioc, tcp::socket& socket, std::uint16_t port,
                                   const std::string& where, Clock::time_point deadline,
                                   std::chrono::milliseconds limit, const std::atomic<bool>* abandon) {
    bool done = false;
    beast::error_code ec;
    socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](const beast::error_code& e) {
        ec = e;
        done = true;
    });
    const Wait w = run_until(ioc, done, deadline, abandon);
    if (w == Wait::Done && !ec) return std::nullopt;
    drop(ioc, socket);
    if (w == Wait::Abandoned) return std::string("abandoned");
    if (w == Wait::TimedOut) return "connect to " + where + ": no connection within " + ms_text(limit);
    return "connect to " + where + ": " + socket_error_text(ec);
}

// Sends the request; nothing on success, else the error text (the socket is
// left open: the server may have answered before it read everything).
template <class Request>
std::optional<std::string> send(asio::io_context& ioc, tcp::socket& socket, Request& req, const std::string& where,
                                Clock::time_point deadline, std::chrono::milliseconds limit,
                                const std::atomic<bool>* abandon, Wait& wait) {
    bool done = false;
    beast::error_code ec;
    http::async_write(socket, req, [&](const beast::error_code& e, std::size_t) {
        ec = e;
        done = true;
    });
    wait = run_until(ioc, done, deadline, abandon);
    if (wait == Wait::Done && !ec) return std::nullopt;
    if (wait == Wait::Abandoned) return std::string("abandoned");
    if (wait == Wait::TimedOut) return "send to " + where + ": not sent within " + ms_text(limit);
    return "send to " + where + ": " + socket_error_text(ec);
}

// The text for a failed read of an answer.
std::string read_error(const beast::error_code& ec, const std::string& where) {
    if (ec == http::error::end_of_stream) return where + " closed the connection without an answer";
    if (ec == http::error::partial_message) return where + " closed the connection before the answer was complete";
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category())
        return where + " sent an answer that is not HTTP: " + ec.message();
    return "read from " + where + ": " + socket_error_text(ec);
}

}  // namespace

std::expected<LoopbackReply, std::string> loopback_request(std::uint16_t port, const std::string& token,
                                                           std::string_view method, std::string_view target,
                                                           const std::optional<std::string>& json_body,
                                                           std::chrono::milliseconds connect_limit,
                                                           std::chrono::milliseconds answer_limit,
                                                           const std::atomic<bool>* abandon, std::size_t body_limit) {
    const std::string where = "127.0.0.1:" + std::to_string(port);
    const http::verb verb = http::string_to_verb(beast::string_view(method.data(), method.size()));
    if (verb == http::verb::unknown) return std::unexpected("\"" + std::string(method) + "\" is not an HTTP method");
    if (!header_safe(target) || target.front() != '/')
        return std::unexpected("\"" + std::string(target) + "\" is not a request path");
    if (!header_safe(token)) return std::unexpected(std::string("the token is empty or holds spaces or control characters"));

    asio::io_context ioc(1);
    tcp::socket socket(ioc);
    if (auto failed = connect(ioc, socket, port, where, deadline_in(connect_limit), connect_limit, abandon))
        return std::unexpected(*failed);

    http::request<http::string_body> req{verb, beast::string_view(target.data(), target.size()), 11};
    req.set(http::field::host, where);
    req.set(http::field::authorization, "Bearer " + token);
    if (json_body) {
        req.set(http::field::content_type, "application/json");
        req.body() = *json_body;
    }
    req.keep_alive(false);
    req.prepare_payload();
    Wait sent = Wait::Done;
    auto send_failed = send(ioc, socket, req, where, after(kLoopbackWriteLimit), kLoopbackWriteLimit, abandon, sent);
    if (send_failed && sent != Wait::Done) {
        drop(ioc, socket);
        return std::unexpected(*send_failed);
    }

    // Read the answer even after a failed write: a server may refuse a
    // request (413, 401) before taking its whole body, then close.
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(body_limit);
    const auto answer_deadline = after(answer_limit);
    const std::string too_large =
        "the answer from " + where + " is larger than " + std::to_string(body_limit) + " bytes";
    // The head first: an announced length over the limit is refused before
    // its body is read (the parser, reading eagerly, lets it through).
    bool done = false;
    beast::error_code ec;
    http::async_read_header(socket, buffer, parser, [&](const beast::error_code& e, std::size_t) {
        ec = e;
        done = true;
    });
    Wait w = run_until(ioc, done, answer_deadline, abandon);
    if (w == Wait::Done && !ec) {
        if (auto length = parser.content_length(); length && *length > body_limit) {
            drop(ioc, socket);
            return std::unexpected(too_large);
        }
        done = false;
        http::async_read(socket, buffer, parser, [&](const beast::error_code& e, std::size_t) {
            ec = e;
            done = true;
        });
        w = run_until(ioc, done, answer_deadline, abandon);
    }
    drop(ioc, socket);
    if (w == Wait::Abandoned) return std::unexpected(std::string("abandoned"));
    if (w == Wait::TimedOut) return std::unexpected("no answer from " + where + " within " + ms_text(answer_limit));
    if (ec == http::error::body_limit) return std::unexpected(too_large);
    if (ec) return std::unexpected(send_failed ? *send_failed : read_error(ec, where));
    LoopbackReply reply;
    reply.status = parser.get().result_int();
    const auto mark = parser.get().find(kLastEventHeader);
    if (mark != parser.get().end()) {
        const std::string_view v(mark->value().data(), mark->value().size());
        if (const auto seq = core::parse_decimal(v)) reply.last_event = *seq;
    }
    reply.body = std::move(parser.get().body());
    return reply;
}

// ---- event stream ------------------------------------------------------------------

struct LoopbackEventStream::State {
    asio::io_context ioc{1};
    tcp::socket socket{ioc};
    std::string where;
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    std::array<char, 16384> piece{};
    // A read in flight: it stays pending across calls of next() that run out
    // of time, and its handler fills in the fields below.
    bool reading = false;
    bool read_done = false;
    beast::error_code read_ec;
    // Body text not yet split into frames ('\r' removed), and how far it has
    // been searched for a frame's end.
    std::string pending;
    std::size_t searched = 0;
    std::deque<Json> events;
    bool ended = false;
    std::string reason;

    void end(std::string why) {
        if (ended) return;
        ended = true;
        reason = std::move(why);
        drop(ioc, socket);
    }

    void start_read() {
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        reading = true;
        read_done = false;
        http::async_read_some(socket, buffer, parser, [this](const beast::error_code& e, std::size_t) {
            read_ec = e;
            read_done = true;
        });
    }

    // Takes what the finished read brought: its bytes into frames, then its
    // outcome.
    void take_read() {
        reading = false;
        read_done = false;
        const std::size_t got = piece.size() - parser.get().body().size;
        for (std::size_t i = 0; i < got; ++i)
            if (piece[i] != '\r') pending.push_back(piece[i]);
        if (!split_frames()) return;
        if (read_ec == http::error::need_buffer) read_ec = {};  // the piece was filled: more to come
        if (read_ec == http::error::end_of_stream || (!read_ec && parser.is_done()))
            end(where + " ended the event stream");
        else if (read_ec == http::error::partial_message)
            end(where + " closed the event stream in the middle of a chunk");
        else if (read_ec)
            end("read from " + where + ": " + socket_error_text(read_ec));
    }

    // Moves every whole frame of `pending` into `events`; false (and the
    // stream ended) when a frame is not an event.
    bool split_frames() {
        for (;;) {
            const std::size_t from = searched > 0 ? searched - 1 : 0;
            const std::size_t stop = pending.find("\n\n", from);
            if (stop == std::string::npos) {
                searched = pending.size();
                if (pending.size() > kLoopbackBodyLimit) {
                    end(where + " sent an event larger than " + std::to_string(kLoopbackBodyLimit) + " bytes");
                    return false;
                }
                return true;
            }
            std::string data;
            bool has_data = false;
            std::string_view frame(pending.data(), stop);
            while (!frame.empty()) {
                const std::size_t eol = frame.find('\n');
                std::string_view line = frame.substr(0, eol);
                frame = eol == std::string_view::npos ? std::string_view() : frame.substr(eol + 1);
                if (!line.starts_with("data:")) continue;  // comments, other fields, blank lines
                line.remove_prefix(5);
                if (line.starts_with(' ')) line.remove_prefix(1);
                if (has_data) data += '\n';
                data.append(line);
                has_data = true;
            }
            pending.erase(0, stop + 2);
            searched = 0;
            if (!has_data) continue;
            auto event = core::parse_json(data);
            if (!event) {
                end(where + " sent an event that is not JSON: " + event.error());
                return false;
            }
            events.push_back(std::move(*event));
        }
    }
};

LoopbackEventStream::LoopbackEventStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
LoopbackEventStream::LoopbackEventStream(LoopbackEventStream&&) noexcept = default;
LoopbackEventStream& LoopbackEventStream::operator=(LoopbackEventStream&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}
LoopbackEventStream::~LoopbackEventStream() { close(); }

std::expected<LoopbackEventStream, std::string> LoopbackEventStream::open(std::uint16_t port, const std::string& token,
                                                                          std::uint64_t since,
                                                                          std::chrono::milliseconds limit) {
    if (!header_safe(token)) return std::unexpected(std::string("the token is empty or holds spaces or control characters"));
    auto st = std::make_unique<State>();
    st->where = "127.0.0.1:" + std::to_string(port);
    const auto deadline = deadline_in(limit);
    if (auto failed = connect(st->ioc, st->socket, port, st->where, deadline, limit, nullptr))
        return std::unexpected(*failed);

    const std::string target = "/events?since=" + std::to_string(since);
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, st->where);
    req.set(http::field::authorization, "Bearer " + token);
    req.set(http::field::accept, "text/event-stream");
    Wait sent = Wait::Done;
    if (auto failed = send(st->ioc, st->socket, req, st->where, deadline, limit, nullptr, sent)) {
        drop(st->ioc, st->socket);
        return std::unexpected(*failed);
    }

    bool done = false;
    beast::error_code ec;
    http::async_read_header(st->socket, st->buffer, st->parser, [&](const beast::error_code& e, std::size_t) {
        ec = e;
        done = true;
    });
    const Wait w = run_until(st->ioc, done, deadline, nullptr);
    if (w != Wait::Done || ec) {
        drop(st->ioc, st->socket);
        if (w == Wait::TimedOut)
            return std::unexpected("no answer from " + st->where + " within " + ms_text(limit));
        return std::unexpected(read_error(ec, st->where));
    }
    const auto& head = st->parser.get();
    if (head.result_int() != 200) {
        drop(st->ioc, st->socket);
        return std::unexpected(st->where + " answered GET /events with HTTP " + std::to_string(head.result_int()));
    }
    auto type = head.find(http::field::content_type);
    const std::string type_text =
        type == head.end() ? std::string()
                           : core::ascii_lower(std::string_view(type->value().data(), type->value().size()));
    if (!type_text.starts_with("text/event-stream")) {
        drop(st->ioc, st->socket);
        return std::unexpected(st->where + " answered GET /events with " +
                               (type_text.empty() ? std::string("no content type") : "content type " + type_text) +
                               ", not an event stream");
    }
    // A stream has no length to hold it to; each frame is held to its own limit.
    st->parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    return LoopbackEventStream(std::move(st));
}

LoopbackEventStream::Next LoopbackEventStream::next(std::chrono::milliseconds limit, Json& out) {
    if (!state_) return Next::Ended;
    State& s = *state_;
    const auto deadline = deadline_in(std::max(limit, std::chrono::milliseconds(0)));
    for (;;) {
        if (!s.events.empty()) {
            out = std::move(s.events.front());
            s.events.pop_front();
            return Next::Event;
        }
        if (s.ended) return Next::Ended;
        if (s.parser.is_done()) {
            s.end(s.where + " ended the event stream");
            continue;
        }
        if (!s.reading) s.start_read();
        if (limit.count() <= 0) {
            // Only what is there already: ready handlers run, nothing waits.
            s.ioc.restart();
            s.ioc.poll();
        } else {
            run_until(s.ioc, s.read_done, deadline, nullptr);
        }
        if (!s.read_done) return Next::Idle;
        s.take_read();
        if (s.events.empty() && !s.ended && limit.count() > 0 && Clock::now() >= deadline) return Next::Idle;
    }
}

std::string LoopbackEventStream::reason() const { return state_ ? state_->reason : std::string("closed"); }

void LoopbackEventStream::close() {
    if (!state_) return;
    state_->end("closed");
    state_->events.clear();
}

}  // namespace gl::agent
