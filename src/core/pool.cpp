#include "core/pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace gl::core::pool {

namespace {

// Threads are detached and live for the rest of the process; tasks still
// queued when the program exits are dropped with it.
struct Pool {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Task> queue;
    unsigned threads = 0;
    unsigned idle = 0;
    unsigned max_threads;

    explicit Pool(unsigned max) : max_threads(max) {}

    void submit(Task task) {
        std::unique_lock lock(mutex);
        queue.push_back(std::move(task));
        if (idle == 0 && threads < max_threads) {
            ++threads;
            std::thread([this] { loop(); }).detach();
        }
        ready.notify_one();
    }

    void loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            ++idle;
            ready.wait(lock, [this] { return !queue.empty(); });
            --idle;
            Task task = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }
};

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

}  // namespace gl::core::pool
