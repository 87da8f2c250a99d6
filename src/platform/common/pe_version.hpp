#pragma once
// The file version of a PE executable, read from the fixed file information
// of its version resource. The reader checks every offset and length against
// the bytes it is given, so damaged or hostile files only yield nothing.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace gl::platform {

// Copies `size` bytes at `offset` into `out`; false when they are not all there.
using ReadAt = std::function<bool(std::uint64_t offset, std::size_t size, std::uint8_t* out)>;

// "a.b.c.d" from the file version's four 16-bit parts, most significant first;
// nothing when the image has no readable version resource.
std::optional<std::string> pe_file_version(const ReadAt& read);
std::optional<std::string> pe_file_version_of_bytes(std::string_view bytes);
std::optional<std::string> pe_file_version_of_file(const std::filesystem::path& path);

}  // namespace gl::platform
