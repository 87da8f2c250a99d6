// Ending a tool's processes through taskkill and showing a folder through
// explorer: the system's programs run for real (wine's under wine).
#include "../helpers.hpp"
#include "child_windows.hpp"
#include "platform/common/ascii.hpp"

#include <gtest/gtest.h>

#include <windows.h>

namespace gl::test {
namespace {

// Without /f taskkill asks each process to close its windows: both children
// close theirs and end by themselves (the child's exit code for that is 7).
TEST(PlatformEnding, TaskkillAsksEveryGivenProcessToClose) {
    Running first(start(child_program(), {"window"}));
    Running second(start(child_program(), {"window"}));
    ASSERT_TRUE(eventually([&] { return child_windows_of(first.pid()) > 0 && child_windows_of(second.pid()) > 0; }));
    auto ended = platform::end_processes({first.pid(), second.pid()}, /*force=*/false);
    ASSERT_TRUE(ended.has_value()) << ended.error().message;
    EXPECT_EQ(first.exit_code(), 7);
    EXPECT_EQ(second.exit_code(), 7);
}

// Only the processes named are touched: another instance of the same
// program goes on running.
TEST(PlatformEnding, TaskkillLeavesOtherInstancesOfTheImageAlone) {
    Running tool(start(child_program(), {"wait"}));
    Running unrelated(start(child_program(), {"wait"}));
    auto ended = platform::end_processes({tool.pid()}, /*force=*/true);
    ASSERT_TRUE(ended.has_value()) << ended.error().message;
    EXPECT_TRUE(platform::wait_process_end(tool.pid(), 30000));
    EXPECT_FALSE(platform::wait_process_end(unrelated.pid(), 0));
}

// Wine's taskkill writes its complaints to standard output, the system's to
// standard error; only standard error is the message.
bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// A failed taskkill is its own standard error, trimmed, or "not running"
// when it wrote nothing there: for a process that has no window to close,
// and for a process id that no process has (Windows' ids are multiples of 4).
TEST(PlatformEnding, TaskkillFailuresAreItsOwnText) {
    Running windowless(start(child_program(), {"wait"}));
    const int never = 99999;
    for (auto [pid, force] : {std::pair{windowless.pid(), false}, std::pair{never, true}}) {
        auto refused = platform::end_processes({pid}, force);
        ASSERT_FALSE(refused.has_value()) << pid;
        if (under_wine()) {
            EXPECT_EQ(refused.error().kind, platform::EndError::Kind::not_running) << refused.error().message;
        } else {
            EXPECT_EQ(refused.error().kind, platform::EndError::Kind::system);
            EXPECT_NE(refused.error().message.find(std::to_string(pid)), std::string::npos) << refused.error().message;
            EXPECT_NE(refused.error().message.back(), '\n');
        }
    }
    EXPECT_FALSE(platform::wait_process_end(windowless.pid(), 0)) << "asked politely, it goes on";
}

// explorer is started from the Windows folder with the folder as its one
// argument; what it started is ended again here.
TEST(PlatformEnding, FolderOpensInExplorer) {
    TempFolder dir;
    const fs::path folder = dir / "a folder, with ünïcode & spaces";
    fs::create_directory(folder);
    auto before = platform::process_snapshot();
    ASSERT_TRUE(before.has_value()) << before.error();
    auto opened = platform::open_folder(folder);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    std::vector<int> explorers;
    ASSERT_TRUE(eventually([&] {
        explorers.clear();
        auto now = platform::process_snapshot();
        if (!now) return false;
        for (const auto& p : *now) {
            if (p.parent_pid != static_cast<int>(platform::current_pid())) continue;
            std::string name = p.image_name;
            for (auto& c : name) c = platform::ascii_lower(c);
            if (name == "explorer.exe") explorers.push_back(p.pid);
        }
        return !explorers.empty();
    })) << "no explorer.exe started by this process";
    for (int pid : explorers) (void)platform::signal_process(pid, /*force=*/true);
}

}  // namespace
}  // namespace gl::test
