/*
 * Turns a picture of the window into the JSON answer of a screenshot request. The request is
 * checked first, then the source draws, and the image's size and buffer are verified before the
 * pixel loops, which do no bounds checks of their own. The pixels are then scaled to RGB, packed
 * as PNG and embedded as base64. Nothing is kept between calls.
 */
#include "agent/capture.hpp"

#include "agent/query.hpp"
#include "platform/platform.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>

namespace gl::agent {

namespace {

// Most significant byte first, as PNG requires: 380 becomes 00 00 01 7C.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// The length counts the data alone, while the checksum covers type and data; `type_at` marks where
// that range begins.
void put_chunk(std::vector<std::uint8_t>& out, const char type[4], const std::vector<std::uint8_t>& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    std::size_t type_at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32_z(crc, out.data() + type_at, 4 + data.size());
    put_u32(out, static_cast<std::uint32_t>(crc));
}

CaptureAnswer failure(unsigned status, const char* code, std::string message) {
    return {status, serialize_result(error_result(code, std::move(message), false))};
}

}  // namespace

std::uint32_t capture_width_limit(const std::optional<std::string>& param) {
    auto n = parse_unsigned(param);
    if (!n) return kDefaultCaptureWidth;
    // Zero also ends up as 16, not as the default. Both bounds are applied before the cast, so a
    // huge number cannot wrap to a small width.
    if (*n < 17) return 16;
    if (*n > 8192) return 8192;
    return static_cast<std::uint32_t>(*n);
}

// A 1920 x 1080 window with limit 1600 gives 1600 x 900. A 10000 x 2 one would round to height 0
// and is kept at 1. A zero width returns early, so it never becomes the divisor.
std::pair<std::uint32_t, std::uint32_t> scaled_size(std::uint32_t w, std::uint32_t h, std::uint32_t m) {
    m = std::max<std::uint32_t>(m, 16);
    if (m >= w) return {w, h};
    double height = std::round(static_cast<double>(m) * h / w);
    return {m, static_cast<std::uint32_t>(std::max(1.0, height))};
}

// Needs a non-zero size and a buffer that covers it, which screenshot checks. Positions round
// down: from 4 columns to 2, columns 0 and 2 are taken. The 64-bit types keep the products from
// overflowing.
std::vector<std::uint8_t> scale_to_rgb(const core::WindowImage& image, std::uint32_t out_w, std::uint32_t out_h) {
    const std::uint64_t w = image.width, h = image.height;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(out_w) * out_h * 3);
    std::size_t o = 0;
    for (std::uint64_t y = 0; y < out_h; ++y) {
        std::uint64_t sy = std::min(h - 1, y * h / out_h);
        const std::uint8_t* row = image.pixels.data() + sy * image.stride;
        for (std::uint64_t x = 0; x < out_w; ++x) {
            std::uint64_t sx = std::min(w - 1, x * w / out_w);
            const std::uint8_t* px = row + sx * 4;
            // Source pixels are four bytes with blue first; the order is reversed for PNG and the
            // fourth byte dropped.
            rgb[o++] = px[2];
            rgb[o++] = px[1];
            rgb[o++] = px[0];
        }
    }
    return rgb;
}

std::vector<std::uint8_t> encode_png(const std::vector<std::uint8_t>& rgb, std::uint32_t width,
                                     std::uint32_t height) {
    const std::size_t row = static_cast<std::size_t>(width) * 3;
    std::vector<std::uint8_t> raw;
    raw.reserve((row + 1) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);  // filter type None
        raw.insert(raw.end(), rgb.begin() + static_cast<std::ptrdiff_t>(y * row),
                   rgb.begin() + static_cast<std::ptrdiff_t>((y + 1) * row));
    }
    // The worst-case size for compress2, which then stores the real size in the same variable; the
    // buffer is cut to that afterwards.
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> packed(packed_size);
    if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_SPEED) != Z_OK)
        throw std::bad_alloc();
    packed.resize(packed_size);

    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> ihdr;
    put_u32(ihdr, width);
    put_u32(ihdr, height);
    // Bit depth 8, colour type 2 (truecolour), then the standard compression and filter methods
    // and no interlacing.
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    put_chunk(png, "IHDR", ihdr);
    put_chunk(png, "IDAT", packed);
    put_chunk(png, "IEND", {});
    return png;
}

std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
    return platform::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

CaptureAnswer screenshot(const CaptureSource& source, const std::optional<std::string>& target,
                         const std::optional<std::string>& max_width) {
    if (!source) return failure(501, code::kNotFound, "This tool does not implement screenshots.");
    // Both accepted names give the same picture: the name is only checked, and before the source
    // is asked to draw.
    std::string name = target.value_or("viewport");
    std::uint32_t limit = capture_width_limit(max_width);
    if (name != "window" && name != "viewport")
        return failure(404, code::kNotFound, "This tool has no " + name + " to capture.");
    auto image = source();
    if (!image) return failure(500, code::kToolFailed, image.error());
    if (image->width == 0 || image->height == 0)
        return failure(500, code::kToolFailed, "The launcher window has no visible area.");
    // The last row needs only its pixels, not a full stride: width 100, stride 512 and height 3
    // need 2 * 512 + 400 = 1424 bytes. Height 0 was refused above, so height - 1 cannot wrap.
    if (image->stride < static_cast<std::size_t>(image->width) * 4 ||
        image->pixels.size() < image->stride * (image->height - 1) + static_cast<std::size_t>(image->width) * 4)
        return failure(500, code::kToolFailed, "The launcher window could not be measured.");
    auto [w, h] = scaled_size(image->width, image->height, limit);
    auto png = encode_png(scale_to_rgb(*image, w, h), w, h);
    Json j = Json::object();
    j["mimeType"] = "image/png";
    j["data"] = base64_encode(png);
    // The size of the scaled picture, not of the window.
    j["width"] = w;
    j["height"] = h;
    return {200, j.dump()};
}

}  // namespace gl::agent
