// Waiting for a started child's end: the reaper thread of each system fills
// the ChildExit record, these wait on it.
#include "platform/platform.hpp"

#include <chrono>

namespace gl::platform {

void wait_child_exit(ChildExit& exit) {
    std::unique_lock lock(exit.mutex);
    exit.cv.wait(lock, [&] { return exit.ended; });
}

std::optional<int> wait_child_exit_for(ChildExit& exit, int timeout_ms) {
    std::unique_lock lock(exit.mutex);
    if (!exit.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return exit.ended; }))
        return std::nullopt;
    return exit.code;
}

}  // namespace gl::platform
