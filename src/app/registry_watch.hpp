#pragma once
// Tells the page when the registry of installed tools changes, whoever
// changed it: the page's own commands, an agent's call, another launcher on
// the same data folder, or the start-up sweep's repairs.
#include "core/file_watch.hpp"

#include <chrono>
#include <memory>
#include <mutex>

namespace gl::app {

class RegistryWatch {
public:
    // How often installed.json is looked at: a change reaches the page well
    // within a second.
    static constexpr std::chrono::milliseconds kInterval{250};

    // Watches <data_dir>/installed.json from now on, emitting
    // "installed-changed" with an empty object once per change of its
    // content; a watch already running is replaced. Without a thread for it
    // nothing is watched.
    void start(const fs::path& data_dir);
    // Ends the watch at once (idempotent).
    void stop();

private:
    std::mutex mutex_;
    std::unique_ptr<core::FileWatch> watch_;
};

}  // namespace gl::app
