// Waiting on a connected socket on both systems: a loopback pair made here,
// one end written, read or closed by the test.
#include "helpers.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace gl::test {
namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void close_socket(Socket s) { closesocket(s); }
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void close_socket(Socket s) { ::close(s); }
#endif

// Two connected TCP sockets on 127.0.0.1.
struct SocketPair {
    Socket a = kNoSocket;
    Socket b = kNoSocket;
    SocketPair() {
#ifdef _WIN32
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
#endif
        Socket listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
            close_socket(listener);
            return;
        }
        a = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(a, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) b = ::accept(listener, nullptr, nullptr);
        close_socket(listener);
    }
    ~SocketPair() {
        if (a != kNoSocket) close_socket(a);
        if (b != kNoSocket) close_socket(b);
#ifdef _WIN32
        WSACleanup();
#endif
    }
    void close_a() {
        close_socket(a);
        a = kNoSocket;
    }
};

bool wait_read(Socket s, int ms) { return platform::wait_socket(static_cast<std::intptr_t>(s), false, ms); }
bool wait_write(Socket s, int ms) { return platform::wait_socket(static_cast<std::intptr_t>(s), true, ms); }

TEST(PlatformSockets, WaitAnswersReadinessAndRunsOutOnlyWhenNothingCame) {
    SocketPair p;
    ASSERT_NE(p.b, kNoSocket);
    // Nothing sent: a read wait runs out; a write wait is ready at once.
    EXPECT_FALSE(wait_read(p.b, 50));
    EXPECT_FALSE(wait_read(p.b, 0));
    EXPECT_TRUE(wait_write(p.b, 50));
    // Something sent: ready, with or without a limit.
    ASSERT_EQ(::send(p.a, "x", 1, 0), 1);
    EXPECT_TRUE(wait_read(p.b, 5000));
    EXPECT_TRUE(wait_read(p.b, -1));
    char got = 0;
    ASSERT_EQ(::recv(p.b, &got, 1, 0), 1);
    EXPECT_FALSE(wait_read(p.b, 20));
    // The peer went away: ready, so that the read that follows sees the end.
    p.close_a();
    EXPECT_TRUE(wait_read(p.b, 5000));
    EXPECT_EQ(::recv(p.b, &got, 1, 0), 0);
}

}  // namespace
}  // namespace gl::test
