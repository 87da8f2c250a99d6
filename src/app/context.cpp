/*
 * Copies the build settings and the executable's path into a new Context and leaves the other
 * members at their defaults.
 */
#include "app/context.hpp"

#include "core/config.hpp"
#include "platform/platform.hpp"

namespace gl::app {

Context build_context() {
    Context ctx;
    ctx.channel = core::ChannelConfig{config::kChannelUrl, config::kChannelKey, config::kCaFile};
    ctx.version = config::kVersion;
    ctx.updater_pubkey = config::kUpdaterPubkey;
    ctx.executable = platform::executable_path();
    // An empty folder name leaves dev_dir unset.
    if (*config::kDevDir) ctx.dev_dir = fs::path(config::kDevDir);
    return ctx;
}

}  // namespace gl::app
