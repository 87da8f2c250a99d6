/*
 * Puts one set of socket calls over Winsock and POSIX. Callers hold a Handle, which native()
 * converts for each system call, while wrap() maps a failed creation or accept to kNoSocket.
 * tcp_socket() also starts Winsock, so on Windows it has to come before the other calls that need
 * a socket. Apart from closing kNoSocket, handles are passed to the system unchecked.
 */
#include "support/net.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace gl::test::net {

namespace {

#ifdef _WIN32
using Native = SOCKET;
// Winsock raises no signal on a send to a closed peer, so no flag is needed.
constexpr int kNoSignal = 0;
Native native(Handle s) { return static_cast<Native>(s); }
Handle wrap(Native s) { return s == INVALID_SOCKET ? kNoSocket : static_cast<Handle>(s); }
// Winsock wants starting once per process; the tests never stop it.
struct Started {
    Started() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
};
// A function-local static is initialized once even when threads race here, so WSAStartup runs a
// single time.
void start() { static Started started; }
bool blocked() { return WSAGetLastError() == WSAEWOULDBLOCK; }
#else
using Native = int;
// Without this flag, sending to a peer that has gone raises SIGPIPE, which by default ends the
// whole test process.
constexpr int kNoSignal = MSG_NOSIGNAL;
Native native(Handle s) { return static_cast<Native>(s); }
Handle wrap(Native s) { return s < 0 ? kNoSocket : static_cast<Handle>(s); }
void start() {}
bool blocked() { return errno == EAGAIN || errno == EWOULDBLOCK; }
#endif

sockaddr_in address_of(const char* address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

}  // namespace

Handle tcp_socket() {
    start();
#ifdef _WIN32
    return wrap(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
#else
    // Setting close-on-exec at creation leaves no gap in which another thread's fork and exec
    // could leak the descriptor.
    return wrap(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
#endif
}

void close(Handle s) {
    if (s == kNoSocket) return;
#ifdef _WIN32
    ::closesocket(native(s));
#else
    ::close(native(s));
#endif
}

bool bind_to(Handle s, const char* address, std::uint16_t port) {
    sockaddr_in a = address_of(address, port);
    return ::bind(native(s), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool connect_loopback(Handle s, std::uint16_t port) {
    sockaddr_in a = address_of("127.0.0.1", port);
    return ::connect(native(s), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool listen_on(Handle s, int backlog) { return ::listen(native(s), backlog) == 0; }

// Needed after binding to port 0 to learn which port was picked. 0 means the query failed.
std::uint16_t local_port(Handle s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(native(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

Handle accept_from(Handle s) {
#ifdef _WIN32
    return wrap(::accept(native(s), nullptr, nullptr));
#else
    // An accepted socket does not take over close-on-exec from the listener, so it is asked for
    // again.
    return wrap(::accept4(native(s), nullptr, nullptr, SOCK_CLOEXEC));
#endif
}

void set_timeouts(Handle s, int seconds) {
#ifdef _WIN32
    // Winsock takes these timeouts as a DWORD of milliseconds, so 5 seconds becomes 5000; POSIX
    // takes a timeval.
    DWORD ms = static_cast<DWORD>(seconds) * 1000;
    ::setsockopt(native(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    ::setsockopt(native(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
    timeval guard{seconds, 0};
    ::setsockopt(native(s), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    ::setsockopt(native(s), SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
#endif
}

void set_receive_buffer(Handle s, int bytes) {
    ::setsockopt(native(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

// May send fewer bytes than given, so callers compare the result with the size.
long send_some(Handle s, std::string_view bytes) {
    return static_cast<long>(::send(native(s), bytes.data(), static_cast<int>(bytes.size()), kNoSignal));
}

long receive_some(Handle s, char* out, std::size_t size) {
    return static_cast<long>(::recv(native(s), out, static_cast<int>(size), 0));
}

long receive_now(Handle s, char* out, std::size_t size, bool& would_block) {
    would_block = false;
    // The sockets are blocking, so polling with a zero timeout first is what keeps the receive
    // from waiting.
    if (!readable(s, 0)) {
        would_block = true;
        return -1;
    }
    long n = receive_some(s, out, size);
    // blocked() reads the last error, so it must run before another socket call can overwrite it.
    if (n < 0) would_block = blocked();
    return n;
}

long peek(Handle s, char* out, std::size_t size) {
    return static_cast<long>(::recv(native(s), out, static_cast<int>(size), MSG_PEEK));
}

bool readable(Handle s, int timeout_ms) {
#ifdef _WIN32
    WSAPOLLFD p{native(s), POLLRDNORM, 0};
    // A hang-up or error also makes the count positive, so the caller goes on to receive and
    // learns of it there.
    return ::WSAPoll(&p, 1, timeout_ms) > 0;
#else
    pollfd p{native(s), POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
#endif
}

void shutdown_send(Handle s) {
#ifdef _WIN32
    ::shutdown(native(s), SD_SEND);
#else
    ::shutdown(native(s), SHUT_WR);
#endif
}

}  // namespace gl::test::net
