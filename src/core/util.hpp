#pragma once
// Small helpers every module uses: system error texts, the clock, tool folder
// names, path and UTF-8 text. Whole-file reads and replacing writes are
// platform::read_file and platform::replace_file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace gl {
namespace fs = std::filesystem;
}  // namespace gl

namespace gl::core {

// "<system message> (os error <code>)" for a code of the system's own calls
// (errno on Linux, GetLastError on Windows).
std::string os_error_text(int code);
// The same for an errno value of the C library (fopen, fwrite, libarchive),
// which on Windows is not a GetLastError code.
std::string c_error_text(int code);
// Either, by the code's category.
std::string os_error_text(const std::error_code& ec);

// Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier.
std::uint64_t now_unix_seconds();

// A tool id turned into a name that is safe as a single file name: ASCII
// letters, digits, "-", "." and "_" stay, anything else (including every byte
// of a non-ASCII character) becomes "-", then leading and trailing dots are
// trimmed; an empty result is "tool".
std::string tool_folder_name(std::string_view id);

// The current UTC time as ISO 8601 text, e.g. "2026-07-26T00:00:00Z".
std::string utc_now_text();

// Lower-case hexadecimal text of bytes.
std::string hex_lower(const unsigned char* bytes, std::size_t size);

// Text of a path for showing or storing; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const fs::path& path);
// A path from UTF-8 text (an environment variable's value, a JSON string).
// Text that is not UTF-8 stays as it is where paths are bytes (Linux); on
// Windows its invalid sequences become U+FFFD.
fs::path path_from_text(std::string_view utf8);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_sanitize(std::string_view bytes);
// Whether the bytes are valid UTF-8 as they stand (utf8_sanitize would keep them).
bool utf8_valid(std::string_view bytes);

// `text` with every byte but ASCII letters, digits, "-", ".", "_", "~" and
// "/" written as %XX, so that each "/"-separated segment of a file name can
// stand in a URL path ("my tool.zip" becomes "my%20tool.zip").
std::string percent_encode_path(std::string_view text);

// Value of an environment variable as UTF-8, or nothing when unset.
std::optional<std::string> env_var(const char* name);

}  // namespace gl::core
