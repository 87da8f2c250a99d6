#include "app/context.hpp"

#include "core/config.hpp"
#include "platform/platform.hpp"

namespace gl::app {

void InstallStops::begin(const std::string& id) {
    std::lock_guard lock(mutex_);
    ++running_[id];
}

void InstallStops::end(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (--running_[id] > 0) return;
    running_.erase(id);
    stopping_.erase(id);  // a later install of the tool starts afresh
}

bool InstallStops::request(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (!running_.contains(id)) return false;
    stopping_.insert(id);
    return true;
}

void InstallStops::request_all() {
    std::lock_guard lock(mutex_);
    all_ = true;
}

bool InstallStops::requested(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return all_ || stopping_.contains(id);
}

Context build_context() {
    Context ctx;
    ctx.channel = core::ChannelConfig{config::kChannelUrl, config::kChannelKey, config::kCaFile};
    ctx.version = config::kVersion;
    ctx.updater_pubkey = config::kUpdaterPubkey;
    ctx.executable = platform::executable_path();
    if (*config::kDevDir) ctx.dev_dir = fs::path(config::kDevDir);
    return ctx;
}

}  // namespace gl::app
