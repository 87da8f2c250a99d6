#pragma once
// Small text helpers for protocol and file-format text: ASCII case, trimming
// and decimal numbers. None of them depends on the C library's locale.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gl::core {

// `text` with A-Z turned into a-z (ascii_upper: the other way); every other
// byte, those of non-ASCII characters among them, is kept.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Whether `a` and `b` are equal ignoring ASCII case.
bool iequals(std::string_view a, std::string_view b);

// What the C library's isspace counts in its "C" locale: space, tab, line
// feed, vertical tab, form feed and carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// HTTP's optional white space around a field value or a parameter.
inline constexpr std::string_view kSpaceOrTab = " \t";
// `text` without the leading and trailing bytes that are in `blanks`.
std::string_view trim(std::string_view text, std::string_view blanks = kAsciiSpace);

// An unsigned decimal made of ASCII digits only (no sign, no blanks), or
// nothing when `text` is empty, holds anything else or does not fit.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

}  // namespace gl::core
