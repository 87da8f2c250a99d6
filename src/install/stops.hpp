#pragma once
// Requests to stop installs that run, by tool id: the page's Cancel and the
// window's close reach an install whoever started it (the page or an agent).
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace gl::install {

class InstallStops {
public:
    // Marks an install of `id` as running for as long as it lives.
    class Running {
    public:
        Running(InstallStops& stops, std::string id) : stops_(stops), id_(std::move(id)) { stops_.begin(id_); }
        ~Running() { stops_.end(id_); }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        InstallStops& stops_;
        std::string id_;
    };

    void begin(const std::string& id);
    void end(const std::string& id);
    // Asks the installs of `id` to stop; false when none runs.
    bool request(const std::string& id);
    // Every install stops, and one that begins later stops at once.
    void request_all();
    bool requested(const std::string& id) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, int> running_;
    std::set<std::string> stopping_;
    bool all_ = false;
};

}  // namespace gl::install
