#pragma once
// Thread pools: a fixed worker pool for commands and a growing blocking pool
// for work that sleeps or waits on the disk for long.
#include <functional>

namespace gl::core::pool {

using Task = std::function<void()>;

// Runs `task` on one of a fixed number of worker threads.
void run_worker(Task task);
// Runs `task` on a blocking thread; a new thread is started when none is idle.
void run_blocking(Task task);

}  // namespace gl::core::pool
