#pragma once
// Capture of the launcher window for /screenshot: the window's pixels come
// from a source the application provides; this scales them by nearest
// neighbour and encodes them as PNG.
#include "agent/protocol.hpp"
#include "core/image.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace gl::agent {

// Draws the main window; the error is a message for the agent.
using CaptureSource = std::function<std::expected<core::WindowImage, std::string>()>;

inline constexpr std::uint32_t kDefaultCaptureWidth = 1600;

// The maxWidth parameter: raised to 16 below 17, lowered to 8192 above it;
// 1600 when absent or not an unsigned number.
std::uint32_t capture_width_limit(const std::optional<std::string>& param);

// Output size for a w x h window and limit m (m >= 16): never enlarged,
// height rounded half away from zero, at least 1.
std::pair<std::uint32_t, std::uint32_t> scaled_size(std::uint32_t w, std::uint32_t h, std::uint32_t m);

// Nearest-neighbour resampling to W x H; answers W*H*3 bytes, red, green, blue.
std::vector<std::uint8_t> scale_to_rgb(const core::WindowImage& image, std::uint32_t out_w, std::uint32_t out_h);

// A truecolour 8-bit PNG of `rgb` (W*H*3 bytes): IHDR, one IDAT, IEND.
std::vector<std::uint8_t> encode_png(const std::vector<std::uint8_t>& rgb, std::uint32_t width,
                                     std::uint32_t height);

struct CaptureAnswer {
    unsigned status = 200;
    std::string body;  // JSON
};

// The whole of GET /screenshot after the request checks. `source` empty means
// the server has no window to capture.
CaptureAnswer screenshot(const CaptureSource& source, const std::optional<std::string>& target,
                         const std::optional<std::string>& max_width);

std::string base64_encode(const std::vector<std::uint8_t>& bytes);

}  // namespace gl::agent
