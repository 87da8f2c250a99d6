/*
 * Waits with WSAPoll until a socket is ready or has failed, or the timeout runs out (a negative
 * one waits without limit), and closes sockets.
 */
#include "platform/platform.hpp"

#include <winsock2.h>

#include <chrono>

namespace gl::platform {

bool wait_socket(std::intptr_t handle, bool for_write, int timeout_ms) {
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(handle);
    p.events = for_write ? POLLWRNORM : POLLRDNORM;
    for (;;) {
        int left = -1;
        if (timeout_ms >= 0) {
            // Rounding up turns 0.4 ms left into a 1 ms poll; cut down to 0, it would report a
            // timeout early.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now()).count();
            left = ms > 0 ? static_cast<int>(ms) : 0;
        }
        int n = WSAPoll(&p, 1, left);
        if (n > 0) return true;
        if (n == 0) return false;
        if (WSAGetLastError() != WSAEINTR) return true;  // the read or write that follows reports the fault
    }
}

void close_socket(std::intptr_t handle) { ::closesocket(static_cast<SOCKET>(handle)); }

}  // namespace gl::platform
