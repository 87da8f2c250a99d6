// The first launcher's side: the lock it holds, the listener that takes
// handoffs on 127.0.0.1 and the record that names the listener. The listener
// runs one I/O context on a thread of its own; every connection has a
// deadline and a bounded buffer, and at most kMaxConnections are served at
// once, so no client can hold the listener up for long.
#include "instance/internal.hpp"

#include "agent/discovery.hpp"
#include "agent/socket_error.hpp"
#include "core/json.hpp"
#include "core/program.hpp"

#include <boost/asio.hpp>

#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace gl::instance {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Handoffs that wait for their handler; more than this many is a flood.
constexpr std::size_t kMaxPending = 64;

std::string reply_line(bool ok, const std::string& error) {
    Json reply = Json::object();
    reply["ok"] = ok;
    if (!ok) reply["error"] = error;
    return core::dump_compact(reply) + "\n";
}

}  // namespace

// Where handoffs go: kept until there is a handler, then handed to it one at
// a time (the mutex is held while it runs, so they keep their order).
struct Delivery {
    std::mutex mutex;
    std::function<void(const Handoff&)> handler;
    std::deque<Handoff> pending;

    // False when the handoff can be neither handled nor kept.
    bool take(const Handoff& handoff) {
        std::lock_guard lock(mutex);
        if (handler) {
            handler(handoff);
            return true;
        }
        if (pending.size() >= kMaxPending) return false;
        pending.push_back(handoff);
        return true;
    }
};

// One connection: read one line, answer it, close.
struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    tcp::socket socket;
    asio::steady_timer timer;
    std::string in;
    std::string out;
    bool done = false;
};

// Everything the listener's thread touches. Its handlers refer to it by
// pointer: it outlives them, as the thread is joined and the context (with
// any handler still pending) destroyed before it goes.
struct Listener {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::string token;
    Delivery* delivery = nullptr;
    std::size_t open = 0;  // connections being served; the thread's alone
    std::thread thread;

    void accept_next() {
        acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            if (!ec) {
                if (open >= kMaxConnections) {
                    error_code ignored;
                    socket.close(ignored);
                } else {
                    serve(std::make_shared<Connection>(std::move(socket)));
                }
            }
            accept_next();
        });
    }

    void finish(const std::shared_ptr<Connection>& c) {
        if (c->done) return;
        c->done = true;
        --open;
        error_code ignored;
        c->socket.close(ignored);
        c->timer.cancel();
    }

    void serve(std::shared_ptr<Connection> c) {
        ++open;
        c->timer.expires_after(kMessageDeadline);
        c->timer.async_wait([this, c](const error_code& ec) {
            if (!ec) finish(c);
        });
        // A line longer than the limit ends the read with an error, and
        // the connection with it, unanswered.
        asio::async_read_until(c->socket, asio::dynamic_buffer(c->in, kMaxMessageBytes), '\n',
                               [this, c](const error_code& ec, std::size_t n) {
                                   if (ec || c->done) return finish(c);
                                   answer(c, std::string_view(c->in).substr(0, n - 1));
                               });
    }

    void answer(const std::shared_ptr<Connection>& c, std::string_view line) {
        auto handoff = parse_handoff_message(line, token);
        if (!handoff) c->out = reply_line(false, handoff.error().message);
        else if (!delivery->take(*handoff)) c->out = reply_line(false, "too many handoffs are waiting");
        else c->out = reply_line(true, {});
        asio::async_write(c->socket, asio::buffer(c->out),
                          [this, c](const error_code&, std::size_t) { finish(c); });
    }

    void run() {
        for (;;) {
            try {
                ioc.run();
                return;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "gearloft: the handoff listener: %s\n", e.what());
            }
        }
    }
};

struct First::State {
    platform::FileLock lock;
    fs::path dir;
    std::uint32_t pid = 0;
    std::uint16_t port = 0;  // the listener's, once it listens
    std::string token;
    bool wrote_record = false;
    Delivery delivery;
    std::unique_ptr<Listener> listener;

    void stop() {
        if (listener) {
            listener->ioc.stop();
            if (listener->thread.joinable()) listener->thread.join();
            listener.reset();
        }
        if (wrote_record) agent::remove_own_discovery(dir, core::kProgramName, pid, token);
        wrote_record = false;
    }
    ~State() { stop(); }
};

First::First() = default;
First::First(std::unique_ptr<State> state) : state_(std::move(state)) {}
First::First(First&&) noexcept = default;
First& First::operator=(First&&) noexcept = default;
First::~First() = default;

bool First::holds_lock() const { return state_ && state_->lock.held(); }

std::uint16_t First::port() const { return state_ && state_->listener ? state_->port : 0; }

void First::deliver_to(std::function<void(const Handoff&)> handler) {
    if (!state_) return;
    Delivery& d = state_->delivery;
    std::lock_guard lock(d.mutex);
    d.handler = std::move(handler);
    while (!d.pending.empty()) {
        Handoff next = std::move(d.pending.front());
        d.pending.pop_front();
        if (d.handler) d.handler(next);
    }
}

void First::stop_listening() {
    if (state_) state_->stop();
}

namespace detail {

fs::path lock_path(const fs::path& dir) { return dir / (std::string(core::kProgramName) + ".lock"); }

First start_first(platform::FileLock lock, const fs::path& dir, const std::string& version,
                  std::string& serve_error) {
    auto state = std::make_unique<First::State>();
    state->lock = std::move(lock);
    state->dir = dir;
    state->pid = platform::current_pid();
    unsigned char bytes[32];
    if (auto random = platform::random_bytes(bytes, sizeof bytes); !random) {
        serve_error = "no random bytes for the handoff token: " + random.error();
        return First(std::move(state));
    }
    state->token = core::hex_lower(bytes, sizeof bytes);

    auto listener = std::make_unique<Listener>();
    listener->token = state->token;
    listener->delivery = &state->delivery;
    error_code ec;
    listener->acceptor.open(tcp::v4(), ec);
    if (!ec) listener->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    std::uint16_t port = 0;
    if (!ec) port = listener->acceptor.local_endpoint(ec).port();
    if (ec) {
        serve_error = "cannot listen on 127.0.0.1: " + agent::socket_error_text(ec);
        return First(std::move(state));
    }
    listener->accept_next();
    try {
        listener->thread = std::thread([l = listener.get()] {
            platform::set_thread_name("handoff-listen");
            l->run();
        });
    } catch (const std::system_error& e) {
        serve_error = "cannot start the handoff listener: " + core::os_error_text(e.code());
        return First(std::move(state));
    }
    state->listener = std::move(listener);
    state->port = port;

    // The record goes in place once the listener accepts, so whoever reads
    // it can be answered at once.
    agent::DiscoveryRecord record;
    record.tool = core::kProgramName;
    record.version = version;
    record.pid = state->pid;
    record.port = port;
    record.token = state->token;
    record.started = core::utc_now_text();
    if (auto written = agent::write_discovery(dir, record); !written) {
        serve_error = written.error();
        state->stop();
        return First(std::move(state));
    }
    state->wrote_record = true;
    return First(std::move(state));
}

}  // namespace detail

}  // namespace gl::instance
