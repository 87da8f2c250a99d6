// The texts of system errors, in one shape on every system.
#include "platform/common/shared.hpp"
#include "platform/platform.hpp"

#include <system_error>

namespace gl::platform {

namespace detail {

std::string coded_error_text(std::string_view message, int code) {
    return std::string(message) + " (os error " + std::to_string(code) + ")";
}

}  // namespace detail

std::string c_error_text(int code) { return detail::coded_error_text(std::generic_category().message(code), code); }

}  // namespace gl::platform
