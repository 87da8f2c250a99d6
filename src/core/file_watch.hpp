#pragma once
// Watching one small file for changes of its content, by looking at it from
// a thread of its own: portable, and blind to writes that leave the bytes as
// they were.
#include "core/util.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace gl::core {

class FileWatch {
public:
    // Takes the file's first look before it returns, so that every change
    // after that is reported; then looks again every `interval`. A look
    // stats the file and reads it only when the stat differs from the last
    // one, or while the file was modified less than kRecentWrite ago (a
    // second write within the file system's timestamp resolution keeps the
    // stat). `changed` runs on the watch's thread once per look that finds
    // other content than the last one did: a missing or unreadable file
    // counts as one content of its own. It must not stop the watch.
    FileWatch(fs::path file, std::chrono::milliseconds interval, std::function<void()> changed);
    // Stops the watch.
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    // Ends the thread and waits for it: at once, unless `changed` runs.
    // Idempotent.
    void stop();

    static constexpr std::chrono::seconds kRecentWrite{2};

private:
    struct Look {
        bool present = false;
        std::uintmax_t size = 0;
        fs::file_time_type written{};
        bool operator==(const Look&) const = default;
    };
    static Look look_at(const fs::path& file);
    static std::optional<std::string> content_of(const fs::path& file);
    void run();

    fs::path file_;
    std::chrono::milliseconds interval_;
    std::function<void()> changed_;
    Look last_look_;
    std::optional<std::string> last_content_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace gl::core
