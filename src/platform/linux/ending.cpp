// Ending a tool's processes: Linux has no system tool for it, so each one
// is signalled directly.
#include "platform/platform.hpp"

namespace gl::platform {

std::expected<void, EndError> end_processes(const std::vector<int>& pids, bool force) {
    int signalled = 0;
    std::string last_error;
    for (int pid : pids) {
        if (auto sent = signal_process(pid, force)) ++signalled;
        else last_error = sent.error();
    }
    if (signalled > 0) return {};
    if (!last_error.empty()) return std::unexpected(EndError{EndError::Kind::system, std::move(last_error)});
    return std::unexpected(EndError{EndError::Kind::not_running, {}});
}

}  // namespace gl::platform
