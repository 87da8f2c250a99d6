// What only Windows does: windows tell whether a process is in the
// background, a polite end closes them, paths compare without ASCII case, and
// text that no command line can carry is refused.
#include "../helpers.hpp"
#include "child_windows.hpp"

#include <gtest/gtest.h>

#include <windows.h>

namespace gl::test {
namespace {

// Starts the child program in several modes and checks what the platform calls tell about it:
// visible windows, polite and forced ends, lookup by path, and starts that are refused. A child
// runs on its own and makes its window some time after the start returns, so the tests wait for a
// window with `eventually` before they ask about it or act on it. The last test turns this round:
// no child may come into being there, and a report file that stays absent is the proof.
TEST(PlatformWindows, VisibleWindowsTellForegroundFromBackground) {
    Running shown(start(child_program(), {"window"}));
    Running hidden(start(child_program(), {"hidden-window"}));
    Running none(start(child_program(), {"wait"}));
    EXPECT_TRUE(eventually([&] { return platform::process_has_visible_window(shown.pid()); }));
    // The hidden window must exist before the next check. Without this wait that check would pass
    // merely because the child had made no window yet.
    ASSERT_TRUE(eventually([&] { return child_windows_of(hidden.pid()) > 0; }));
    EXPECT_FALSE(platform::process_has_visible_window(hidden.pid()));
    EXPECT_FALSE(platform::process_has_visible_window(none.pid()));
}

TEST(PlatformWindows, PoliteEndClosesTheWindows) {
    for (const char* mode : {"window", "hidden-window"}) {
        Running child(start(child_program(), {mode}));
        ASSERT_TRUE(eventually([&] { return child_windows_of(child.pid()) > 0; })) << mode;
        auto asked = platform::signal_process(child.pid(), /*force=*/false);
        ASSERT_TRUE(asked.has_value()) << asked.error();
        // Code 7 is the child's own way out after its window closed; a forced end gives 1, as the
        // last check of this test shows.
        EXPECT_EQ(child.exit_code(), 7) << mode << ": the child ends by itself once its window closes";
    }
    Running windowless(start(child_program(), {"wait"}));
    auto refused = platform::signal_process(windowless.pid(), /*force=*/false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "process " + std::to_string(windowless.pid()) +
                                   " has no window to close; it can only be ended by force");
    // A wait of 0 that reports no end shows that the refused request left the process running.
    EXPECT_FALSE(platform::wait_process_end(windowless.pid(), 0));
    ASSERT_TRUE(platform::signal_process(windowless.pid(), /*force=*/true).has_value());
    EXPECT_EQ(windowless.exit_code(), 1);
}

TEST(PlatformWindows, ExecutablesCompareWithoutAsciiCase) {
    TempFolder dir;
    const fs::path exe = dir / "Tool.exe";
    // The copy has a path of its own, so children started from the shared program elsewhere cannot
    // add to the count of exactly one.
    fs::copy_file(child_program(), exe);
    Running child(start(exe, {"wait"}));
    std::wstring shouted = exe.native();
    for (auto& c : shouted)
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    auto found = platform::processes_running(fs::path(shouted));
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().pid, child.pid());
}

TEST(PlatformWindows, TextNoCommandLineCarriesIsRefused) {
    TempFolder dir;
    struct Case {
        fs::path program;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        std::string error;
    };
    // The length 7 keeps the NUL and what follows it in the string; built from the literal alone
    // it would end at "cut".
    const Case cases[] = {
        {child_program(), {"report", std::string("cut\0off", 7)}, {}, "An argument holds a NUL character"},
        {dir / "a\"b.exe", {}, {}, "The program path holds a quotation mark"},
        {child_program(), {"report", "bad \xff"}, {}, "An argument is not valid UTF-8"},
        {child_program(), {"report"}, {{"A=B", "x"}}, "The environment variable A=B cannot be passed on"},
    };
    for (const auto& c : cases) {
        platform::StartRequest request;
        request.program = c.program;
        request.args = c.args;
        request.env = c.env;
        request.env.emplace_back("GL_CHILD_REPORT", text_of(dir / "report.txt"));
        auto r = platform::start_child(request);
        // A start that succeeds against expectation is waited for first, because the assertion
        // below leaves the test at once.
        if (r) platform::wait_child_exit(*r->exit);
        ASSERT_FALSE(r.has_value()) << c.error;
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
    EXPECT_FALSE(fs::exists(dir / "report.txt")) << "no child ran";
}

}  // namespace
}  // namespace gl::test
