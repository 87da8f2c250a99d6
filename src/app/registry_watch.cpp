#include "app/registry_watch.hpp"

#include "core/events.hpp"
#include "core/json.hpp"

#include <system_error>

namespace gl::app {

void RegistryWatch::start(const fs::path& data_dir) {
    std::lock_guard lock(mutex_);
    watch_.reset();
    try {
        watch_ = std::make_unique<core::FileWatch>(data_dir / "installed.json", kInterval, [] {
            core::events::emit(core::events::kInstalledChanged, Json::object());
        });
    } catch (const std::system_error&) {
        // The page still reads the registry afresh whenever it loads its state.
    }
}

void RegistryWatch::stop() {
    std::lock_guard lock(mutex_);
    watch_.reset();
}

}  // namespace gl::app
