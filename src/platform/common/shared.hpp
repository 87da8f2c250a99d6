#pragma once
// Between common/ and the folder of each system: what the shared code asks of
// a system, and what it gives the system's code. Internal to src/platform.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gl::platform::detail {

// "<message> (os error <code>)": the one shape of every system error text.
std::string coded_error_text(std::string_view message, int code);

// Closes the descriptor (Linux) or handle (Windows) that a FileLock or a
// RegularFile holds.
void close_native_handle(std::intptr_t handle) noexcept;

// Decodes a charset other than the UTF-16 forms, as decode_charset says:
// iconv on Linux, the system's code pages on Windows.
std::optional<std::string> decode_system_charset(std::string_view bytes, std::string_view charset);

}  // namespace gl::platform::detail
