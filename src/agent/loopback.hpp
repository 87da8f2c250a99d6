#pragma once
// The one HTTP client for agent servers on 127.0.0.1: single requests with a
// bearer token, and the reader of a server's event stream. Every wait has a
// deadline; each request or stream has an I/O context of its own and starts
// no thread, so a caller's thread is the only one that ever waits in here.
#include "core/json.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gl::agent {

// Answers carry base64 screenshots, but nothing an agent server says is larger.
inline constexpr std::size_t kLoopbackBodyLimit = std::size_t{64} << 20;
// How long a request may take to be sent in full.
inline constexpr std::chrono::milliseconds kLoopbackWriteLimit{10000};

struct LoopbackReply {
    unsigned status = 0;
    std::string body;
    std::uint64_t last_event = 0;  // the answer's kLastEventHeader, 0 when absent or not a number
};

// One request to 127.0.0.1:port on a connection of its own, with
// "Authorization: Bearer <token>" and, when `json_body` is given, that body as
// application/json. The connection must be made within `connect_limit`, the
// request sent within kLoopbackWriteLimit, and the whole answer read within
// `answer_limit` after that (zero: no limit). An answer whose body is larger
// than `body_limit` fails. When `abandon` is given it is looked at at least
// every 20 ms while waiting; once it holds the connection is dropped and the
// request fails with "abandoned". Any status is a reply; the error says what
// failed ("connect to 127.0.0.1:<port>: <reason>", "no answer from
// 127.0.0.1:<port> within <n> ms", ...).
std::expected<LoopbackReply, std::string> loopback_request(std::uint16_t port, const std::string& token,
                                                           std::string_view method, std::string_view target,
                                                           const std::optional<std::string>& json_body,
                                                           std::chrono::milliseconds connect_limit,
                                                           std::chrono::milliseconds answer_limit,
                                                           const std::atomic<bool>* abandon = nullptr,
                                                           std::size_t body_limit = kLoopbackBodyLimit);

// An open GET /events?since=N stream: a 200 answer of type text/event-stream
// whose body (chunked, or until the server closes) is a series of frames
// "data: <json>\n\n"; comment lines (": keep-alive") and other fields are
// skipped. One event's frame may be at most kLoopbackBodyLimit bytes.
class LoopbackEventStream {
public:
    // Connects, sends the request and reads the answer's head, all within
    // `limit`. Fails unless the answer is 200 with type text/event-stream.
    static std::expected<LoopbackEventStream, std::string> open(std::uint16_t port, const std::string& token,
                                                                std::uint64_t since, std::chrono::milliseconds limit);

    enum class Next { Event, Idle, Ended };
    // The next event, waiting at most `limit` (zero: only what has arrived
    // already). Event: `out` is set. Idle: the time ran out and the stream is
    // still open. Ended: the server ended the stream or it failed (reason()
    // says how); every later call answers Ended too. Events that arrived
    // together come out one per call without waiting.
    Next next(std::chrono::milliseconds limit, Json& out);

    // Why the stream ended; empty while it is open.
    std::string reason() const;

    // Drops the connection; next() answers Ended from then on.
    void close();

    LoopbackEventStream(LoopbackEventStream&&) noexcept;
    LoopbackEventStream& operator=(LoopbackEventStream&&) noexcept;
    ~LoopbackEventStream();

    struct State;

private:
    explicit LoopbackEventStream(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace gl::agent
