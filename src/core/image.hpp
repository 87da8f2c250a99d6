#pragma once
// A window's pixels as drawn: what the shell captures and the agent server's
// screenshot scales and encodes.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace gl::core {

// width x height pixels, 4 bytes each in the order blue, green, red and one
// that is ignored (alpha), rows `stride` bytes apart.
struct WindowImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0;
    std::vector<std::uint8_t> pixels;
};

}  // namespace gl::core
