#pragma once
// Plain TCP sockets on 127.0.0.1 for the tests that speak to servers byte by
// byte, on Linux and on Windows (Winsock) alike. A socket is its native
// handle in the platform layer's type: a descriptor on Linux, a SOCKET on
// Windows; kNoSocket when there is none.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace gl::test::net {

using Handle = std::intptr_t;
inline constexpr Handle kNoSocket = -1;

// A TCP socket that children do not inherit; kNoSocket on failure.
Handle tcp_socket();
void close(Handle s);
// Binds to `address` (dotted IPv4) and `port` (0: one the system picks).
bool bind_to(Handle s, const char* address, std::uint16_t port);
bool connect_loopback(Handle s, std::uint16_t port);
bool listen_on(Handle s, int backlog);
// The port a bound socket has.
std::uint16_t local_port(Handle s);
// The next connection of a listening socket; kNoSocket on failure.
Handle accept_from(Handle s);
// Reads and writes give up after `seconds` (a hang guard).
void set_timeouts(Handle s, int seconds);
void set_receive_buffer(Handle s, int bytes);
// One send or receive; a peer that is gone is an error, never a signal.
// Negative on failure, 0 at the end of the stream (receive).
long send_some(Handle s, std::string_view bytes);
long receive_some(Handle s, char* out, std::size_t size);
// A receive that does not wait; `would_block` tells "nothing yet" from a failure.
long receive_now(Handle s, char* out, std::size_t size, bool& would_block);
// Peeks at what arrived without taking it.
long peek(Handle s, char* out, std::size_t size);
// Whether something can be read (or the peer ended) within `timeout_ms`.
bool readable(Handle s, int timeout_ms);
void shutdown_send(Handle s);

}  // namespace gl::test::net
