#pragma once
// Between common/ and the folder of each system: what the shared code asks of
// a system, and what it gives the system's code. Internal to src/platform.
#include <cstdint>
#include <string>
#include <string_view>

namespace gl::platform::detail {

// "<message> (os error <code>)": the one shape of every system error text.
std::string coded_error_text(std::string_view message, int code);

// Closes the descriptor (Linux) or handle (Windows) that a FileLock or a
// RegularFile holds.
void close_native_handle(std::intptr_t handle) noexcept;

}  // namespace gl::platform::detail
