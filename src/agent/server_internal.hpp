#pragma once
// What the agent server's pieces share, and nothing outside src/agent
// includes: the transport state kept on the server, a request thread's
// connection with its timed reads and writes, and the calls between the
// connections (server_connections.cpp), the routes with their event stream
// (server_routes.cpp) and the start and stop (server.cpp).
#include "agent/server.hpp"
#include "platform/platform.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace gl::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Parser = http::request_parser<http::string_body>;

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
TimedStream timed(Connection& c, std::chrono::milliseconds limit);

bool write_raw(Connection& c, std::chrono::milliseconds limit, std::string_view bytes);

// A fixed status-only answer that ends the connection, sent without waiting
// (it fits in any socket buffer).
void answer_at_once(tcp::socket& socket, std::string_view status_line);

// A parse error of the HTTP parser, as opposed to a connection that ended or
// a wait that ran out.
bool malformed(const beast::error_code& ec);

// ---- the routes (server_routes.cpp) -------------------------------------------

// What becomes of a connection after its request.
enum class Next { KeepAlive, Close, Gone };

// Sends a status-only answer (no body) or a JSON answer; false when the write failed.
bool send(Connection& c, const AgentServer& s, unsigned status, const std::optional<std::string>& json,
          bool keep_alive, std::uint64_t last_event = 0);

// Checks the request whose head `parser` holds, answers it (reading its body
// or streaming events as its route needs) and says what comes next.
Next handle_request(Connection& c, AgentServer& s, Parser& parser, bool peer_ok);

// ---- the connections (server_connections.cpp) ----------------------------------

// Accepts the next connection on the accept thread, and every one after it
// until the acceptor closes.
void accept_next(const std::shared_ptr<AgentServer>& s);

// Ends a waiting connection after its answer without resetting it: stops
// sending, then reads and drops what the client still sends for at most
// `limit` (the I/O deadline when that is shorter), then closes.
void drain(const std::shared_ptr<AgentServer>& s, const std::shared_ptr<Waiting>& w,
           std::chrono::milliseconds limit = std::chrono::milliseconds{5000});

}  // namespace gl::agent
