// Charset decoding: the UTF-16 forms here, alike on every system; every other
// charset is the system's (detail::decode_system_charset).
#include "platform/common/ascii.hpp"
#include "platform/common/shared.hpp"
#include "platform/platform.hpp"

namespace gl::platform {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

enum class Order { little, big, by_mark };

std::optional<Order> utf16_order(std::string_view charset) {
    auto is = [&](std::string_view name) { return ascii_iequals(charset, name); };
    if (is("utf-16le") || is("utf16le")) return Order::little;
    if (is("utf-16be") || is("utf16be")) return Order::big;
    if (is("utf-16") || is("utf16")) return Order::by_mark;
    return std::nullopt;
}

std::string decode_utf16(std::string_view bytes, Order order) {
    bool little = order == Order::little;
    if (order == Order::by_mark && bytes.size() >= 2) {
        // The mark says the order and is no part of the text; without one
        // the text is big-endian.
        const auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
        if (b0 == 0xFF && b1 == 0xFE) {
            little = true;
            bytes.remove_prefix(2);
        } else if (b0 == 0xFE && b1 == 0xFF) {
            bytes.remove_prefix(2);
        }
    }
    auto unit = [&](std::size_t at) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[at]), b = static_cast<unsigned char>(bytes[at + 1]);
        return little ? (char32_t(b) << 8 | a) : (char32_t(a) << 8 | b);
    };
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at + 1 < bytes.size()) {
        const char32_t u = unit(at);
        at += 2;
        if (u < 0xD800 || u > 0xDFFF) {
            append_utf8(out, u);
        } else if (u <= 0xDBFF && at + 1 < bytes.size() && unit(at) >= 0xDC00 && unit(at) <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(at) - 0xDC00));
            at += 2;
        } else {
            out += kReplacement;  // half of no pair
        }
    }
    if (at < bytes.size()) out += kReplacement;  // a cut-off last unit
    return out;
}

}  // namespace

std::optional<std::string> decode_charset(std::string_view bytes, std::string_view charset) {
    if (auto order = utf16_order(charset)) return decode_utf16(bytes, *order);
    return detail::decode_system_charset(bytes, charset);
}

}  // namespace gl::platform
