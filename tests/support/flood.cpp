#include "support/flood.hpp"

#include "support/net.hpp"

#include <chrono>
#include <cstring>

namespace gl::test {

namespace {

using net::Handle;
using net::kNoSocket;

Handle connect_to(std::uint16_t port) {
    Handle fd = net::tcp_socket();
    if (fd == kNoSocket) return kNoSocket;
    // A small receive buffer, so that a stream nobody reads fills up soon.
    net::set_receive_buffer(fd, 4096);
    if (!net::connect_loopback(fd, port)) {
        net::close(fd);
        return kNoSocket;
    }
    return fd;
}

// Whether the server has closed its end (or reset the connection). Reads
// and drops anything it sent meanwhile.
bool closed_by_server(Handle fd) {
    char sink[512];
    for (;;) {
        bool would_block = false;
        long n = net::receive_now(fd, sink, sizeof sink, would_block);
        if (n > 0) continue;
        if (n == 0) return true;
        return !would_block;
    }
}

}  // namespace

Flood::Flood(std::uint16_t port, FloodPlan plan) : port_(port), plan_(std::move(plan)) {
    for (std::size_t i = 0; i < plan_.idle; ++i) idle_.push_back(connect_to(port_));
    for (std::size_t i = 0; i < plan_.slow; ++i) slow_.push_back(connect_to(port_));
    const std::string head = "GET /events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + plan_.token + "\r\n\r\n";
    for (std::size_t i = 0; i < plan_.streams; ++i) {
        Handle fd = connect_to(port_);
        if (fd != kNoSocket && net::send_some(fd, head) == static_cast<long>(head.size())) {
            // Only the status line is read, to count the streams served.
            char status[12] = {};
            if (net::readable(fd, 5000) && net::peek(fd, status, sizeof status) == sizeof status &&
                std::memcmp(status, "HTTP/1.1 200", 12) == 0)
                streams_served_.fetch_add(1);
        }
        streams_.push_back(fd);
    }
    opened_ = idle_.size() + slow_.size() + streams_.size();
    worker_ = std::thread([this] { keep_up(); });
}

Flood::~Flood() {
    stop_ = true;
    worker_.join();
    for (auto* list : {&idle_, &slow_, &streams_})
        for (Handle fd : *list) net::close(fd);
}

// Every 50 ms: idle connections the server closed are opened again, and each
// slow connection sends one more byte of a head that never ends (once a
// second).
void Flood::keep_up() {
    static constexpr char kHead[] = "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    std::size_t tick = 0;
    std::vector<std::size_t> sent(slow_.size(), 0);
    while (!stop_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (Handle& fd : idle_) {
            if (fd != kNoSocket && !closed_by_server(fd)) continue;
            net::close(fd);
            fd = connect_to(port_);
            opened_.fetch_add(1);
        }
        if (++tick % 20 != 0) continue;
        for (std::size_t i = 0; i < slow_.size(); ++i) {
            Handle& fd = slow_[i];
            if (fd != kNoSocket && closed_by_server(fd)) {
                net::close(fd);
                fd = kNoSocket;
            }
            if (fd == kNoSocket) {
                fd = connect_to(port_);
                opened_.fetch_add(1);
                sent[i] = 0;
            }
            const char byte = sent[i] < sizeof kHead - 1 ? kHead[sent[i]] : 'x';
            if (fd != kNoSocket && net::send_some(fd, std::string_view(&byte, 1)) == 1) ++sent[i];
        }
    }
}

}  // namespace gl::test
