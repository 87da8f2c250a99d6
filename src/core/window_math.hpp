#pragma once
// Arithmetic of the window's grow animation, kept free of any window system
// so it can be checked on its own.
#include <cstdint>
#include <optional>
#include <vector>

namespace gl::core {

struct MonitorArea {
    std::int64_t x = 0, y = 0;
    std::int64_t width = 0, height = 0;
};

struct WindowFrame {
    std::uint32_t width = 0, height = 0;
    std::int64_t x = 0, y = 0;
    bool operator==(const WindowFrame&) const = default;
};

struct ExpandPlan {
    std::uint32_t target_width = 0, target_height = 0;
    std::vector<WindowFrame> steps;  // 44 frames, the last exactly on the target size
};

inline constexpr int kExpandSteps = 44;

// Rounds half away from zero and clamps to 0 .. 4294967295.
std::uint32_t round_clamp_u32(double value);

// width/height are logical pixels; start sizes are physical; `monitor` is the
// monitor under the window in physical pixels, or none when it is unknown.
ExpandPlan plan_expand(double width, double height, double scale, std::uint32_t start_width,
                       std::uint32_t start_height, std::optional<MonitorArea> monitor);

}  // namespace gl::core
