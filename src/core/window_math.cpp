/*
 * Plans the frames that grow a window from its start size to a scaled target, easing out around
 * the monitor's centre, with every size passed through round_clamp_u32.
 */
#include "core/window_math.hpp"

#include <algorithm>
#include <cmath>

namespace gl::core {

std::uint32_t round_clamp_u32(double value) {
    if (std::isnan(value) || value <= 0) return 0;
    double r = std::round(value);  // halves away from zero
    if (r >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(r);
}

ExpandPlan plan_expand(double width, double height, double scale, std::uint32_t start_width,
                       std::uint32_t start_height, std::optional<MonitorArea> monitor) {
    ExpandPlan plan;
    plan.target_width = round_clamp_u32(width * scale);
    plan.target_height = round_clamp_u32(height * scale);
    // With no monitor known, an area of the target size at the origin takes its place, so the last
    // frame lands at 0,0.
    MonitorArea m = monitor.value_or(MonitorArea{0, 0, plan.target_width, plan.target_height});
    const std::int64_t cx = m.x + m.width / 2;
    const std::int64_t cy = m.y + m.height / 2;
    for (int k = 1; k <= kExpandSteps; ++k) {
        double t = static_cast<double>(k) / kExpandSteps;
        // Halfway, t = 0.5 gives 1 - 2^-5 = 0.96875. The last step uses exactly 1.0, as the
        // formula alone would stop just short of the target.
        double e = t >= 1.0 ? 1.0 : 1.0 - std::pow(2.0, -10.0 * t);
        auto w = round_clamp_u32(e * (static_cast<double>(plan.target_width) - start_width) + start_width);
        auto h = round_clamp_u32(e * (static_cast<double>(plan.target_height) - start_height) + start_height);
        // The max keeps the upper bound from falling below m.x, which std::clamp requires; a frame
        // wider than the monitor starts at its left edge.
        std::int64_t left = std::clamp<std::int64_t>(cx - static_cast<std::int64_t>(w) / 2, m.x,
                                                     m.x + std::max<std::int64_t>(0, m.width - w));
        std::int64_t top = std::clamp<std::int64_t>(cy - static_cast<std::int64_t>(h) / 2, m.y,
                                                    m.y + std::max<std::int64_t>(0, m.height - h));
        plan.steps.push_back({w, h, left, top});
    }
    return plan;
}

}  // namespace gl::core
