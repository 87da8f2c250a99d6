#include "core/util.hpp"

#include "platform/platform.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <type_traits>

namespace gl::core {

std::string os_error_text(int code) { return platform::os_error_text(code); }

std::string c_error_text(int code) { return platform::c_error_text(code); }

// The category decides how the number is read, since on Windows the same value means different
// errors as a system code and as an errno value. Other categories bring their own message, without
// the number.
std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category()) return os_error_text(ec.value());
    if (ec.category() == std::generic_category()) return c_error_text(ec.value());
    return ec.message();
}

std::uint64_t now_unix_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge value;
    // it becomes 0 instead.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The result is never empty and has no separators or outer dots: "../a b" becomes "..-a-b", then
// "-a-b". Different ids can share a name, as "a/b" and "a b" both give "a-b".
std::string tool_folder_name(std::string_view id) {
    std::string out;
    out.reserve(id.size());
    for (unsigned char c : id) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x80 || c >= 0xC0) {
            // One "-" per character: continuation bytes of a UTF-8 sequence add nothing.
            out.push_back('-');
        }
    }
    auto first = out.find_first_not_of('.');
    // Reached for an empty id and for one of dots alone, such as "..", which would otherwise name
    // a parent folder.
    if (first == std::string::npos) return "tool";
    auto last = out.find_last_not_of('.');
    out = out.substr(first, last - first + 1);
    return out.empty() ? "tool" : out;
}

namespace {

// The UTF-8 sequence at s[i]: its length when it is valid, else 0 with
// `skip` set to the length of its longest valid prefix (at least 1), which
// is replaced as one character. The narrow ranges of the second byte rule
// out overlong forms, surrogates and values above U+10FFFF.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& skip) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if (c == 0xED) { len = 3; hi = 0x9F; }
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    // A lead byte that cannot start a sequence (80 to C1, F5 to FF) leaves len at 0, so the loop
    // is passed over and skip becomes 1. For E2 82 41 the third byte fails with j at 2: the first
    // two are skipped together and 41 is read afresh as "A".
    std::size_t j = 1;
    while (len && j < len && i + j < s.size()) {
        const unsigned char cc = static_cast<unsigned char>(s[i + j]);
        const bool ok = j == 1 ? (cc >= lo && cc <= hi) : (cc >= 0x80 && cc <= 0xBF);
        if (!ok) break;
        ++j;
    }
    if (len && j == len) return len;
    skip = j;
    return 0;
}

}  // namespace

bool utf8_valid(std::string_view s) {
    for (std::size_t i = 0, skip = 0; i < s.size();) {
        const std::size_t n = utf8_sequence(s, i, skip);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_sanitize(std::string_view s) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0, skip = 0; i < s.size();) {
        if (const std::size_t n = utf8_sequence(s, i, skip)) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += kReplacement;
            // skip is at least 1 here, so the loop always advances. The surrogate ED A0 80 fails
            // at its second byte and yields three replacement characters, one per byte.
            i += skip;
        }
    }
    return out;
}

std::string utc_now_text() {
    // The calendar from the system clock (UTC), without the C library's
    // gmtime, whose thread-safe form differs between systems.
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    // floor rounds towards the past even before 1970, so now - day stays within 0 to 24 hours.
    const auto day = floor<days>(now);
    const year_month_day date(day);
    const hh_mm_ss time(now - day);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buf;
}

std::string hex_lower(const unsigned char* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

namespace {

// The text of a path's native form: bytes on Linux, UTF-16 on Windows, where
// only an unpaired surrogate has no UTF-8 form and is shown as U+FFFD.
template <class Native>
std::string native_text(const Native& native) {
    if constexpr (std::is_same_v<Native, std::string>) {
        return utf8_sanitize(native);
    } else {
        if (auto text = platform::path_to_utf8(fs::path(native))) return *text;
        // Reached only when the platform refuses the path. A high surrogate followed by a low one
        // is stepped over as a pair; D83D DE00 stays, while a lone D83D becomes FFFD.
        Native cleaned = native;
        for (std::size_t i = 0; i < cleaned.size(); ++i) {
            const bool high = cleaned[i] >= 0xD800 && cleaned[i] <= 0xDBFF;
            const bool low_next = i + 1 < cleaned.size() && cleaned[i + 1] >= 0xDC00 && cleaned[i + 1] <= 0xDFFF;
            if (high && low_next) ++i;
            else if (cleaned[i] >= 0xD800 && cleaned[i] <= 0xDFFF) cleaned[i] = 0xFFFD;
        }
        return platform::path_to_utf8(fs::path(cleaned)).value_or(std::string());
    }
}

// A path of text that is not UTF-8: kept as bytes where paths are bytes,
// else with its invalid sequences as U+FFFD.
template <class Char>
fs::path path_of_bytes(std::string_view bytes) {
    if constexpr (std::is_same_v<Char, char>) return fs::path(std::string(bytes));
    else return platform::path_from_utf8(utf8_sanitize(bytes)).value_or(fs::path());
}

}  // namespace

std::string path_text(const fs::path& path) { return native_text(path.native()); }

fs::path path_from_text(std::string_view utf8) {
    if (auto p = platform::path_from_utf8(utf8)) return *p;
    return path_of_bytes<fs::path::value_type>(utf8);
}

// Works byte by byte and keeps "/" so that the path's segments survive. "%" is encoded too, so
// text must not be passed through twice: "a b" gives "a%20b", and a second pass "a%2520b".
std::string percent_encode_path(std::string_view text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

std::optional<std::string> env_var(const char* name) { return platform::env_value(name); }

}  // namespace gl::core
