/*
 * Waits with poll until a socket can be read or written or a time limit passes, and closes
 * sockets.
 */
#include "platform/platform.hpp"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <unistd.h>

namespace gl::platform {

bool wait_socket(std::intptr_t handle, bool for_write, int timeout_ms) {
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    pollfd p{static_cast<int>(handle), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    for (;;) {
        // A negative timeout keeps -1, which makes poll wait without limit.
        int left = -1;
        if (timeout_ms >= 0) {
            // Counted anew from the fixed deadline, so signals don't lengthen the wait; rounded
            // up, as 0.4 ms cut to 0 would end it early.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now()).count();
            left = ms > 0 ? static_cast<int>(ms) : 0;
        }
        int n = ::poll(&p, 1, left);
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return true;  // the read or write that follows reports the fault
    }
}

void close_socket(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

}  // namespace gl::platform
