/*
 * Polls one file on its own thread and calls back when its content differs from the previous look.
 * The constructor records the starting state, and run() then compares each look with it and
 * replaces it. Only stopping_ is shared under mutex_; stop() sets it and wakes the wait.
 */
#include "core/file_watch.hpp"

#include "platform/platform.hpp"

namespace gl::core {

FileWatch::FileWatch(fs::path file, std::chrono::milliseconds interval, std::function<void()> changed)
    : file_(std::move(file)), interval_(interval), changed_(std::move(changed)) {
    // Both baselines are taken before the thread starts, so run() can use them without the lock.
    last_look_ = look_at(file_);
    last_content_ = content_of(file_);
    thread_ = std::thread([this] { run(); });
}

FileWatch::~FileWatch() { stop(); }

void FileWatch::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // A thread cannot join itself, hence the id check.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

FileWatch::Look FileWatch::look_at(const fs::path& file) {
    std::error_code ec;
    Look out;
    auto size = fs::file_size(file, ec);
    if (ec) return out;
    auto written = fs::last_write_time(file, ec);
    if (ec) return out;
    out.present = true;
    out.size = size;
    out.written = written;
    return out;
}

std::optional<std::string> FileWatch::content_of(const fs::path& file) {
    auto text = platform::read_file(file);
    if (!text) return std::nullopt;
    return std::move(*text);
}

void FileWatch::run() {
    platform::set_thread_name("file-watch");
    std::unique_lock lock(mutex_);
    for (;;) {
        if (wake_.wait_for(lock, interval_, [this] { return stopping_; })) return;
        // Released during file access and the callback, so stop() can set the flag meanwhile; the
        // wait needs it held again.
        lock.unlock();
        const Look now = look_at(file_);
        const bool recent = now.present && fs::file_time_type::clock::now() - now.written < kRecentWrite;
        bool differs = false;
        if (now != last_look_ || recent) {
            auto content = content_of(file_);
            differs = content != last_content_;
            last_content_ = std::move(content);
        }
        last_look_ = now;
        if (differs && changed_) changed_();
        lock.lock();
    }
}

}  // namespace gl::core
