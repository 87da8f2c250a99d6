// `publish-update` in a build without the launcher's update module, whose
// signature rules it checks a manifest entry against.
#include "../commands.hpp"

#include <cstdio>

namespace gl::channel {

int run_publish_update(const Args&) {
    std::fprintf(stderr, "gearloft-channel publish-update: not part of this build (it needs the update module)\n");
    return 2;
}

}  // namespace gl::channel
