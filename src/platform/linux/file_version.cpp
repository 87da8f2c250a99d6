// Executables here are the suite's PE files: their version comes from the
// portable reader, which needs nothing of the system.
#include "platform/common/pe_version.hpp"
#include "platform/platform.hpp"

namespace gl::platform {

std::optional<std::string> file_version(const std::filesystem::path& path) { return pe_file_version_of_file(path); }

}  // namespace gl::platform
