#include "core/pool.hpp"

#include <algorithm>

namespace gl::core::pool {

Pool::Pool(unsigned max_threads) : max_threads_(max_threads) {}

Pool::~Pool() {
    close();
    std::unique_lock lock(mutex_);
    left_.wait(lock, [this] { return live_ == 0; });
    auto threads = std::move(threads_);
    lock.unlock();
    for (auto& t : threads) t.join();
}

bool Pool::submit(Task task) {
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            queue_.push_back(std::move(task));
            if (idle_ == 0 && threads_.size() < max_threads_) {
                threads_.emplace_back([this] { loop(); });
                ++live_;
            }
            ready_.notify_one();
            return true;
        }
    }
    // A refused task is destroyed here, outside the lock: what it holds
    // (a promise someone waits on) may lead back into the pool.
    return false;
}

void Pool::close() {
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(queue_);
    }
    ready_.notify_all();
    // The dropped tasks are destroyed unrun, outside the lock.
}

bool Pool::stop(Deadline deadline) {
    close();
    std::unique_lock lock(mutex_);
    if (!left_.wait_until(lock, deadline, [this] { return live_ == 0; })) return false;
    auto threads = std::move(threads_);
    threads_.clear();
    lock.unlock();
    for (auto& t : threads) t.join();
    return true;
}

void Pool::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        ready_.wait(lock, [this] { return !queue_.empty() || closed_; });
        --idle_;
        // Closing empties the queue: nothing more to run.
        if (closed_) break;
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // what the task held goes before the lock is taken again
        lock.lock();
    }
    --live_;
    left_.notify_all();
}

namespace {

// Never destroyed: after a stop that ran out of time, a task may still run
// on one of their threads while the process ends.
Pool& workers() {
    static Pool* p = new Pool(std::max(4u, std::thread::hardware_concurrency()));
    return *p;
}

Pool& blockers() {
    static Pool* p = new Pool(512);
    return *p;
}

}  // namespace

void run_worker(Task task) { workers().submit(std::move(task)); }
void run_blocking(Task task) { blockers().submit(std::move(task)); }

bool stop(Deadline deadline) {
    // Both close first, so a worker task cannot hand new work to the
    // blocking pool while the workers are waited for.
    workers().close();
    blockers().close();
    const bool workers_ended = workers().stop(deadline);
    const bool blockers_ended = blockers().stop(deadline);
    return workers_ended && blockers_ended;
}

}  // namespace gl::core::pool
