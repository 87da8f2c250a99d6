// Comparing secrets without an early exit.
#include "platform/platform.hpp"

namespace gl::platform {

bool equal_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Every byte is looked at; the volatile accumulator keeps the compiler
    // from stopping at the first difference.
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = diff | static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    return diff == 0;
}

}  // namespace gl::platform
