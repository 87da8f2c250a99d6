// What both systems answer from processes_running_each.
#include "platform/platform.hpp"

namespace gl::platform {

std::expected<std::vector<ProcessEntry>, std::string> processes_running(const std::filesystem::path& program) {
    auto each = processes_running_each({program});
    if (!each) return std::unexpected(each.error());
    return std::move(each->front());
}

}  // namespace gl::platform
