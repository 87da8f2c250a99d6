#pragma once
// Thread pools: a fixed worker pool for commands and a growing blocking pool
// for work that sleeps or waits on the disk for long. Both are stopped at the
// launcher's exit, before what their tasks use goes away.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace gl::core::pool {

using Task = std::function<void()>;
using Deadline = std::chrono::steady_clock::time_point;

// Threads started as tasks come, up to a limit, each running queued tasks in
// turn until the pool stops.
class Pool {
public:
    explicit Pool(unsigned max_threads);
    // Stops and waits for the running tasks without a bound.
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Queues `task`; once the pool is closed the task is dropped (destroyed
    // unrun) and the answer is false.
    bool submit(Task task);
    // From now on no task starts: the queued ones are dropped and later ones
    // refused. Tasks already running go on.
    void close();
    // Closes, then waits until `deadline` for the running tasks to end. True
    // when every thread has ended (and is joined); false while a task still
    // runs, and the pool must then outlive it (stop may be asked again).
    // Never from one of the pool's own tasks.
    bool stop(Deadline deadline);

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable ready_;  // a task was queued, or the pool closed
    std::condition_variable left_;   // a thread ended
    std::deque<Task> queue_;
    std::vector<std::thread> threads_;
    unsigned live_ = 0;  // threads that have not ended
    unsigned idle_ = 0;
    unsigned max_threads_;
    bool closed_ = false;
};

// Runs `task` on one of a fixed number of worker threads.
void run_worker(Task task);
// Runs `task` on a blocking thread; a new thread is started when none is idle.
void run_blocking(Task task);

// Stops both pools at exit (see Pool::stop): tasks queued or submitted from
// now on never run, and running ones are waited for until `deadline`. True
// when all of them ended in time.
bool stop(Deadline deadline);

}  // namespace gl::core::pool
