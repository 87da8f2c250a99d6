#include "support/flood.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace gl::test {

namespace {

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A small receive buffer, so that a stream nobody reads fills up soon.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server has closed its end (or reset the connection). Reads
// and drops anything it sent meanwhile.
bool closed_by_server(int fd) {
    char sink[512];
    for (;;) {
        ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) return true;
        return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
}

}  // namespace

Flood::Flood(std::uint16_t port, FloodPlan plan) : port_(port), plan_(std::move(plan)) {
    for (std::size_t i = 0; i < plan_.idle; ++i) idle_.push_back(connect_to(port_));
    for (std::size_t i = 0; i < plan_.slow; ++i) slow_.push_back(connect_to(port_));
    const std::string head = "GET /events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + plan_.token + "\r\n\r\n";
    for (std::size_t i = 0; i < plan_.streams; ++i) {
        int fd = connect_to(port_);
        if (fd >= 0 && ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
            // Only the status line is read, to count the streams served.
            char status[12] = {};
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) > 0 && ::recv(fd, status, sizeof status, MSG_PEEK) == sizeof status &&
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
        for (int fd : *list)
            if (fd >= 0) ::close(fd);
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
        for (int& fd : idle_) {
            if (fd >= 0 && !closed_by_server(fd)) continue;
            if (fd >= 0) ::close(fd);
            fd = connect_to(port_);
            opened_.fetch_add(1);
        }
        if (++tick % 20 != 0) continue;
        for (std::size_t i = 0; i < slow_.size(); ++i) {
            int& fd = slow_[i];
            if (fd >= 0 && closed_by_server(fd)) {
                ::close(fd);
                fd = -1;
            }
            if (fd < 0) {
                fd = connect_to(port_);
                opened_.fetch_add(1);
                sent[i] = 0;
            }
            const char byte = sent[i] < sizeof kHead - 1 ? kHead[sent[i]] : 'x';
            if (fd >= 0 && ::send(fd, &byte, 1, MSG_NOSIGNAL) == 1) ++sent[i];
        }
    }
}

}  // namespace gl::test
