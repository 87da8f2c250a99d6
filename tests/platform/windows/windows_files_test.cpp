// Replacing a file that another program holds open, which Windows refuses
// while the hold lasts.
#include "../helpers.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <thread>

namespace gl::test {
namespace {

// The target open for reading and writing, without leave to delete or rename
// it, as a program that keeps its file open holds it.
HANDLE hold(const fs::path& file) {
    return CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool temporary_file_in(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().native().find(L".tmp-") != std::wstring::npos) return true;
    return false;
}

TEST(PlatformWindows, ReplaceWaitsForAShortHold) {
    TempFolder dir;
    const fs::path target = dir / "installed.json";
    write_bytes(target, "old");
    HANDLE h = hold(target);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The holder lets go soon after the replacement has begun, well within
    // the retries.
    std::thread holder([&] {
        eventually([&] { return temporary_file_in(dir.path); }, std::chrono::seconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        CloseHandle(h);
    });
    auto r = platform::replace_file(target, "new");
    holder.join();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(read_bytes(target), "new");
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"installed.json"});
}

TEST(PlatformWindows, ReplaceGivesUpOnALastingHold) {
    TempFolder dir;
    const fs::path target = dir / "installed.json";
    write_bytes(target, "old");
    HANDLE h = hold(target);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto r = platform::replace_file(target, "new");
    CloseHandle(h);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().ends_with(" (os error 5)") || r.error().ends_with(" (os error 32)")) << r.error();
    EXPECT_EQ(read_bytes(target), "old");
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"installed.json"});
}

}  // namespace
}  // namespace gl::test
