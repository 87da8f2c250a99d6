#pragma once
// Helpers of the Linux layer's own. Internal to src/platform/linux.
#include <string_view>

namespace gl::platform {

// Writes every byte to `fd`, again after a partial write or an interrupted
// one: 0 when all went out, else the errno value of the failed write.
int write_all(int fd, std::string_view bytes);

}  // namespace gl::platform
