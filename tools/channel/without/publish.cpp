// `publish` in a build without the launcher's install module: it checks
// every package with the launcher's own unpacking, so it cannot run here.
#include "../commands.hpp"

#include <cstdio>

namespace gl::channel {

int run_publish(const Args&) {
    std::fprintf(stderr, "gearloft-channel publish: not part of this build (it needs the install module)\n");
    return 2;
}

}  // namespace gl::channel
