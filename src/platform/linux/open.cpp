// Opening folders and links with the desktop's default handler.
#include "platform/platform.hpp"

namespace gl::platform {

std::expected<void, std::string> open_with_desktop(const std::string& target) {
    StartRequest request;
    request.program = "xdg-open";
    request.search_path = true;
    request.args = {target};
    auto child = start_child(request);
    if (!child) return std::unexpected(child.error());
    return {};
}

}  // namespace gl::platform
