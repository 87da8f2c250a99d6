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
    // xdg-open hands the target to a handler and ends at once; an exit code
    // other than 0 means nothing could open it (3: no handler found).
    if (auto code = wait_child_exit_for(*child->exit, 5000); code && *code != 0)
        return std::unexpected("The desktop found no program to open it (xdg-open ended with status " +
                               std::to_string(*code) + ")");
    return {};
}

std::expected<void, std::string> open_folder(const std::filesystem::path& folder) {
    return open_with_desktop(folder.native());
}

}  // namespace gl::platform
