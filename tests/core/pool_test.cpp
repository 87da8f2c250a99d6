// Stopping a pool at exit: what is queued never runs, what runs is waited
// for up to the bound, and a task still running past it is reported.
#include "core/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace gl::core::pool {
namespace {

using namespace std::chrono_literals;

Deadline in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

TEST(PoolStop, ATaskRunningPastTheBoundIsReportedAndQueuedOnesNeverRun) {
    Pool pool(1);
    std::promise<void> started, release;
    auto released = release.get_future().share();
    std::atomic<bool> held_ended{false};
    ASSERT_TRUE(pool.submit([&, released] {
        started.set_value();
        released.wait();
        held_ended = true;
    }));
    started.get_future().wait();

    // Behind the held task on the one thread: queued, not started.
    std::atomic<int> queued_ran{0};
    auto dropped = std::make_shared<std::promise<int>>();
    auto dropped_result = dropped->get_future();
    ASSERT_TRUE(pool.submit([&queued_ran, dropped] {
        ++queued_ran;
        dropped->set_value(1);
    }));
    ASSERT_TRUE(pool.submit([&queued_ran] { ++queued_ran; }));
    dropped.reset();

    EXPECT_FALSE(pool.stop(in(50ms)));
    EXPECT_FALSE(held_ended);
    // A dropped task is destroyed unrun: whoever waits on its result hears so.
    EXPECT_THROW(dropped_result.get(), std::future_error);
    // Nothing new is taken once stopping began.
    EXPECT_FALSE(pool.submit([&queued_ran] { ++queued_ran; }));

    release.set_value();
    EXPECT_TRUE(pool.stop(in(60s)));
    EXPECT_TRUE(held_ended);
    EXPECT_EQ(queued_ran, 0);
}

TEST(PoolStop, WaitsForRunningTasksThatEndInTime) {
    Pool pool(4);
    constexpr int kTasks = 3;
    std::atomic<int> started{0}, ended{0};
    std::promise<void> all_started;
    for (int i = 0; i < kTasks; ++i) {
        ASSERT_TRUE(pool.submit([&] {
            if (++started == kTasks) all_started.set_value();
            std::this_thread::sleep_for(100ms);
            ++ended;
        }));
    }
    all_started.get_future().wait();
    EXPECT_TRUE(pool.stop(in(60s)));
    EXPECT_EQ(ended, kTasks);
}

TEST(PoolStop, IdlePoolStopsAndRefusesWork) {
    Pool pool(2);
    std::promise<void> ran;
    ASSERT_TRUE(pool.submit([&] { ran.set_value(); }));
    ran.get_future().wait();
    EXPECT_TRUE(pool.stop(in(60s)));
    bool late = false;
    EXPECT_FALSE(pool.submit([&] { late = true; }));
    EXPECT_TRUE(pool.stop(in(60s)));
    EXPECT_FALSE(late);
}

}  // namespace
}  // namespace gl::core::pool
