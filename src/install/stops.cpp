/*
 * Counts running installs per tool id and keeps the stop requests beside them, so that requested()
 * can answer from both under one mutex.
 */
#include "install/stops.hpp"

namespace gl::install {

void InstallStops::begin(const std::string& id) {
    std::lock_guard lock(mutex_);
    ++running_[id];
}

void InstallStops::end(const std::string& id) {
    std::lock_guard lock(mutex_);
    // With two installs of one id, the first end() leaves the request standing for the second.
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

}  // namespace gl::install
