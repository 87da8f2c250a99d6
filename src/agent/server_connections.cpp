// The agent server's connections: the listener's accept loop, and the
// accept thread, which also waits for each connection's next request head;
// one thread per request (a thread whose request is done waits a while to
// serve the next); handing connections between the two; closing the least
// needed ones when the server is full; and ending connections without
// resetting them.
//
// A connection costs no thread while it waits for a request. Connections that
// have not yet sent a request with the token get a short deadline for their
// head and are the first to be closed when the server is full, so local
// processes without the token cannot keep a client with it out.
#include "agent/server_internal.hpp"

#include "platform/platform.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

namespace gl::agent {

using namespace std::chrono_literals;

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

void answer_at_once(tcp::socket& socket, std::string_view status_line) {
    beast::error_code ec;
    socket.non_blocking(true, ec);
    std::string text = "HTTP/1.1 " + std::string(status_line) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(text), ec);
}

namespace {

// ---- one connection and its blocking I/O with deadlines ----------------------

tcp::socket::native_handle_type native(std::intptr_t handle) {
    return static_cast<tcp::socket::native_handle_type>(handle);
}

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

// The same answer for a connection that is not served (the server full or
// stopped, no thread), which is then closed.
void answer_unserved(tcp::socket& socket, std::string_view status_line) {
    beast::error_code ec;
    answer_at_once(socket, status_line);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
}

bool loopback_peer(const asio::ip::address& a) {
    if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
    if (a.is_v6()) return a.to_v6() == asio::ip::address_v6::loopback();
    return false;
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

// Reads and drops what the client of a draining connection still sends,
// until it closes, fails, sends too much or the connection's timer ends it.
void drain_read(const std::shared_ptr<AgentServer>& s, const std::shared_ptr<Waiting>& w) {
    w->socket.async_read_some(asio::buffer(w->sink), [s, w](const beast::error_code& ec, std::size_t n) {
        if (w->ended) return;
        w->drained += n;
        if (ec || w->drained > 2 * kMaxBodyBytes) return forget(*s, w);
        drain_read(s, w);
    });
}

}  // namespace

void drain(const std::shared_ptr<AgentServer>& s, const std::shared_ptr<Waiting>& w,
           std::chrono::milliseconds limit) {
    w->stage = Stage::Closing;
    beast::error_code ec;
    w->socket.shutdown(tcp::socket::shutdown_send, ec);
    expire_after(s, w, s->io_deadline.count() > 0 ? std::min(s->io_deadline, limit) : limit);
    drain_read(s, w);
}

namespace {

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

}  // namespace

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
            std::fprintf(stderr, "%s: the agent server dropped a connection: %s\n", s->name.c_str(), e.what());
        }
        accept_next(s);
    });
}

}  // namespace gl::agent
