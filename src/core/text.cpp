/*
 * Small text helpers that work byte by byte, without a locale; case changes are left to the
 * platform's ASCII functions.
 */
#include "core/text.hpp"

#include "platform/common/ascii.hpp"

namespace gl::core {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = platform::ascii_lower(c);
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = platform::ascii_upper(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) { return platform::ascii_iequals(a, b); }

std::string_view trim(std::string_view text, std::string_view blanks) {
    const auto first = text.find_first_not_of(blanks);
    // Text made only of blanks gives an empty view at its end, still inside the caller's text.
    if (first == std::string_view::npos) return text.substr(text.size());
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying: at 1844674407370955161 a further 5 still fits,
        // while a 6 is refused.
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

}  // namespace gl::core
