// Lock files between processes: the child program takes or waits for the
// same lock through the same call as the test, as two bridges would.
#include "helpers.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace gl::test {
namespace {

constexpr int kChildTimedOut = 3;  // the child's exit code when its lock timed out

std::string timed_out(const fs::path& lock) { return "timed out waiting for the lock on " + text_of(lock); }

bool still_running(const Running& child) { return !platform::wait_child_exit_for(*child.child.exit, 0); }

// The holder goes away in each way a bridge can: it lets go while it keeps
// running, or it is killed holding the lock.
TEST(PlatformLocks, SecondLockWaitsUntilTheHolderLetsGoOrDies) {
    enum class End { Release, Kill };
    for (End end : {End::Release, End::Kill}) {
        SCOPED_TRACE(end == End::Release ? "holder releases" : "holder killed");
        TempFolder dir;
        const fs::path lock = dir / "autostart ✓.lock";
        const fs::path ready = dir / "ready";
        const fs::path release = dir / "release";
        Running holder(start(child_program(), {"lock", text_of(lock), "0", text_of(ready), text_of(release)}));
        ASSERT_TRUE(eventually([&] { return fs::exists(ready) || !still_running(holder); }));
        ASSERT_TRUE(fs::exists(ready)) << "the holder ended with " << holder.exit_code().value_or(-1);

        // Trying once and waiting a while both fail while the holder lives;
        // a single try tells the taken lock from a failure.
        for (int timeout : {0, 300}) {
            auto second = platform::lock_file(lock, timeout);
            ASSERT_FALSE(second.has_value()) << "granted with timeout " << timeout;
            EXPECT_EQ(second.error().message, timed_out(lock));
        }
        auto tried = platform::try_lock_file(lock);
        ASSERT_TRUE(tried.has_value()) << tried.error().message;
        EXPECT_FALSE(tried->has_value()) << "granted while the holder lives";
        EXPECT_TRUE(still_running(holder));

        if (end == End::Release) write_bytes(release, "");
        else ASSERT_TRUE(platform::signal_process(holder.pid(), /*force=*/true).has_value());
        // The wait starts while the lock is most likely still held.
        auto got = platform::lock_file(lock, 30000);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_TRUE(got->held());
        *got = platform::FileLock();
        tried = platform::try_lock_file(lock);
        ASSERT_TRUE(tried.has_value()) << tried.error().message;
        ASSERT_TRUE(tried->has_value()) << "refused after the holder went";
        EXPECT_TRUE((*tried)->held());
        if (end == End::Release) EXPECT_TRUE(still_running(holder)) << "the lock went with the object, not the process";
        else EXPECT_EQ(holder.exit_code(), kForcedExit);
    }
}

TEST(PlatformLocks, HeldUntilTheLastOwnerOfTheLockGoes) {
    TempFolder dir;
    const fs::path lock = dir / "install.lock";
    auto first = platform::lock_file(lock, 0);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    // Another open of the same file is refused within this process too.
    auto again = platform::lock_file(lock, 0);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message, timed_out(lock));
    auto tried = platform::try_lock_file(lock);
    ASSERT_TRUE(tried.has_value()) << tried.error().message;
    EXPECT_FALSE(tried->has_value());

    // Moving hands the lock on; the emptied object lets go of nothing.
    platform::FileLock moved = std::move(*first);
    EXPECT_FALSE(first->held());
    EXPECT_TRUE(moved.held());
    *first = platform::FileLock();
    platform::StartRequest wait;
    wait.program = child_program();
    wait.args = {"lock", text_of(lock), "200", text_of(dir / "never")};
    wait.error_file = dir / "waiter.log";
    auto started = platform::start_child(wait);
    ASSERT_TRUE(started.has_value()) << started.error();
    Running waiter(std::move(*started));
    EXPECT_EQ(waiter.exit_code(), kChildTimedOut);
    EXPECT_FALSE(fs::exists(dir / "never"));
    const std::string logged = read_bytes(dir / "waiter.log");
    EXPECT_NE(logged.find(timed_out(lock)), std::string::npos) << logged;

    moved = platform::FileLock();
    EXPECT_FALSE(moved.held());
    Running taker(start(child_program(), {"lock", text_of(lock), "30000", text_of(dir / "taken")}));
    EXPECT_TRUE(eventually([&] { return fs::exists(dir / "taken") || !still_running(taker); }));
    EXPECT_TRUE(fs::exists(dir / "taken")) << "the child ended with " << taker.exit_code().value_or(-1);
    // The lock file stays: a new one of the same name would be a second lock.
    EXPECT_TRUE(fs::exists(lock));
}

TEST(PlatformLocks, PathsThatCannotBeLockedFailWithTheSystemsText) {
    TempFolder dir;
    fs::create_directory(dir / "a folder");
    struct Case {
        const char* what;
        fs::path path;
    };
    const Case cases[] = {
        {"folder missing", dir / "absent" / "autostart.lock"},
        {"a folder itself", dir / "a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int timeout : {0, 200}) {
            auto r = platform::lock_file(c.path, timeout);
            ASSERT_FALSE(r.has_value());
            EXPECT_NE(r.error().message.find(" (os error "), std::string::npos) << r.error().message;
        }
        // A single try fails the same way instead of answering "taken".
        auto tried = platform::try_lock_file(c.path);
        ASSERT_FALSE(tried.has_value());
        EXPECT_NE(tried.error().message.find(" (os error "), std::string::npos) << tried.error().message;
    }
    auto missing = platform::lock_file(cases[0].path, 0);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().message.ends_with(" (os error " + std::to_string(kPathNotFound) + ")")) << missing.error().message;
    EXPECT_FALSE(fs::exists(dir / "absent")) << "the folder is not created";
}

// Callers act on the kind alone: a lock held by someone else is waited for
// again, a file that cannot be locked is reported.
TEST(PlatformLocks, ATakenLockTimesOutAndAPathThatCannotBeLockedFails) {
    TempFolder dir;
    fs::create_directory(dir / "a folder");
    const fs::path taken = dir / "taken.lock";
    auto holder = platform::lock_file(taken, 0);
    ASSERT_TRUE(holder.has_value()) << holder.error().message;
    using Kind = platform::LockError::Kind;
    struct Case {
        const char* what;
        fs::path path;
        Kind kind;
    };
    const Case cases[] = {
        {"held by another owner", taken, Kind::timed_out},
        {"folder missing", dir / "absent" / "x.lock", Kind::system},
        {"a folder itself", dir / "a folder", Kind::system},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int timeout : {0, 100}) {
            auto r = platform::lock_file(c.path, timeout);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
        }
        auto tried = platform::try_lock_file(c.path);
        if (c.kind == Kind::timed_out) {
            ASSERT_TRUE(tried.has_value()) << tried.error().message;
            EXPECT_FALSE(tried->has_value());
        } else {
            ASSERT_FALSE(tried.has_value());
            EXPECT_EQ(tried.error().kind, Kind::system) << tried.error().message;
        }
    }
}

#ifndef _WIN32
// Created for the user alone whatever the umask would allow; a file that
// exists keeps its permissions and its content.
TEST(PlatformLocks, NewLockFilesArePrivate) {
    TempFolder dir;
    const mode_t old_mask = ::umask(0);
    auto fresh = platform::lock_file(dir / "fresh.lock", 0);
    ::umask(old_mask);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "fresh.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    write_bytes(dir / "old.lock", "kept");
    ASSERT_EQ(::chmod((dir / "old.lock").c_str(), 0444), 0);
    auto old = platform::lock_file(dir / "old.lock", 0);
    ASSERT_TRUE(old.has_value()) << old.error().message;
    ASSERT_EQ(::stat((dir / "old.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    EXPECT_EQ(read_bytes(dir / "old.lock"), "kept");
}
#endif

}  // namespace
}  // namespace gl::test
