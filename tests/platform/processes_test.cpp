// Starting programs and finding, ending and waiting for processes, on both
// systems, with the reporting child program as the process under test.
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace gl::test {
namespace {

#ifdef _WIN32
constexpr int kForcedExit = 1;     // TerminateProcess with exit code 1
constexpr int kProgramNotFound = 2;  // ERROR_FILE_NOT_FOUND
#else
constexpr int kForcedExit = 128 + 9;  // SIGKILL
constexpr int kProgramNotFound = 2;   // ENOENT
#endif

// Runs the child in report mode and reads what it received.
ChildReport run_report(const TempFolder& dir, std::vector<std::string> args,
                       std::vector<std::pair<std::string, std::string>> env = {}, const fs::path& working_dir = {},
                       const std::string& probe = "") {
    const fs::path report = dir / "report.txt";
    fs::remove(report);
    args.insert(args.begin(), "report");
    env.emplace_back("GL_CHILD_REPORT", text_of(report));
    env.emplace_back("GL_CHILD_PROBE", probe);
    Running child(start(child_program(), std::move(args), std::move(env), working_dir));
    EXPECT_EQ(child.exit_code(), 0);
    auto r = read_report(report);
    if (!r) ADD_FAILURE() << "unreadable report: " << read_bytes(report);
    return r.value_or(ChildReport{});
}

std::vector<int> pids_of(const std::vector<platform::ProcessEntry>& list) {
    std::vector<int> out;
    for (const auto& p : list) out.push_back(p.pid);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(PlatformProcesses, ArgumentsArriveExactlyAsGiven) {
    TempFolder dir;
    // Each list goes through one command line on Windows: a quoting fault
    // splits, joins or shifts arguments, which the whole list shows.
    const std::vector<std::vector<std::string>> lists = {
        {},
        {""},
        {"", "", "x", ""},
        {"plain", "two words", "  padded  ", "tab\there", "line\nbreak"},
        {"quote\"inside", "\"quoted whole\"", "\"", "\"\"", "a\"b\"c"},
        {"back\\slash", "trailing\\", "trailing two\\\\", "space then trailing \\", "C:\\Program Files\\"},
        {"\\\"escaped quote", "a\\\\\"b", "\\\\\\", "\\\"", "end\\\" x"},
        {"ünïcødé ✓", "日本語", "emoji 🙂"},
        {"%PATH%", "$HOME", "&|<>^;", "$(echo injected)", "`id`", "' single '", "--flag=value with space"},
    };
    for (const auto& args : lists) {
        auto r = run_report(dir, args);
        EXPECT_EQ(r.args, args);
    }
}

TEST(PlatformProcesses, ChildGetsWorkingFolderAndEnvironment) {
    TempFolder dir;
    const fs::path work = dir / "wörk folder";
    fs::create_directory(work);
    EnvOverride inherited("GL_TEST_INHERITED", "from the launcher");
    EnvOverride replaced("GL_TEST_REPLACED", "old");
    EnvOverride users_own("GL_TEST_USERS_OWN", "the user's");
    EnvOverride launchers_own("GL_TEST_LAUNCHERS_OWN", std::nullopt);
    // Set for the launcher's libraries only, unless the user set it already.
    platform::set_launcher_variable("GL_TEST_LAUNCHERS_OWN", "launcher only");
    platform::set_launcher_variable("GL_TEST_USERS_OWN", "launcher's");
    EXPECT_EQ(env_text("GL_TEST_LAUNCHERS_OWN"), "launcher only");
    EXPECT_EQ(env_text("GL_TEST_USERS_OWN"), "the user's");

    auto r = run_report(dir, {}, {{"GL_TEST_ADDED", "välue with spaces = and ;"}, {"GL_TEST_REPLACED", "new"}}, work,
                        "GL_TEST_ADDED,GL_TEST_REPLACED,GL_TEST_INHERITED,GL_TEST_USERS_OWN,GL_TEST_LAUNCHERS_OWN");
    EXPECT_TRUE(same_file(u8(r.cwd), work)) << r.cwd;
    const std::map<std::string, std::optional<std::string>> want = {
        {"GL_TEST_ADDED", "välue with spaces = and ;"},
        {"GL_TEST_REPLACED", "new"},
        {"GL_TEST_INHERITED", "from the launcher"},
        {"GL_TEST_USERS_OWN", "the user's"},
        {"GL_TEST_LAUNCHERS_OWN", std::nullopt},
    };
    EXPECT_EQ(r.env, want);

    // Without a working folder the child starts in the launcher's.
    auto here = run_report(dir, {});
    EXPECT_TRUE(same_file(u8(here.cwd), fs::current_path())) << here.cwd;
}

TEST(PlatformProcesses, ExitCodesAndStartFailures) {
    TempFolder dir;
    for (int code : {0, 5, 42}) {
        Running child(start(child_program(), {"exit", std::to_string(code)}));
        EXPECT_EQ(child.exit_code(), code);
    }
    platform::StartRequest missing;
    missing.program = dir / "no such program";
    auto r = platform::start_child(missing);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().ends_with(" (os error " + std::to_string(kProgramNotFound) + ")")) << r.error();

    platform::StartRequest nowhere;
    nowhere.program = child_program();
    nowhere.args = {"exit", "0"};
    nowhere.working_dir = dir / "no such folder";
    auto n = platform::start_child(nowhere);
    ASSERT_FALSE(n.has_value());
    EXPECT_NE(n.error().find(" (os error "), std::string::npos) << n.error();
}

TEST(PlatformProcesses, SnapshotShowsChildrenWithTheirImages) {
    Running child(start(child_program(), {"wait"}));
    auto all = platform::process_snapshot();
    ASSERT_TRUE(all.has_value()) << all.error();
    const platform::ProcessEntry* found = nullptr;
    for (const auto& p : *all) {
        EXPECT_NE(p.pid, static_cast<int>(platform::current_pid())) << "the snapshot leaves the launcher out";
        if (p.pid == child.pid()) found = &p;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->image_name, text_of(child_program().filename()));
    ASSERT_TRUE(found->image_path.has_value());
    EXPECT_TRUE(same_file(*found->image_path, child_program())) << text_of(*found->image_path);
    EXPECT_EQ(found->parent_pid, static_cast<int>(platform::current_pid()));
    EXPECT_TRUE(found->own_user);
    EXPECT_TRUE(same_file(platform::process_image_path(child.pid()).value_or(""), child_program()));
}

// Only the instances of exactly the tool's executable count, by full path:
// a copy of the same program elsewhere, and the launcher itself, never do.
TEST(PlatformProcesses, RunningInstancesAreMatchedByFullPath) {
    TempFolder dir;
    const std::string name = std::string("tool ✓") + platform::exe_suffix();
    fs::create_directories(dir / "ä" / "bin");
    fs::create_directories(dir / "other");
    const fs::path mine = dir / "ä" / "bin" / u8(name);
    const fs::path other = dir / "other" / u8(name);
    fs::copy_file(child_program(), mine);
    fs::copy_file(child_program(), other);
    fs::permissions(mine, fs::perms::owner_all, fs::perm_options::add);
    fs::permissions(other, fs::perms::owner_all, fs::perm_options::add);
    Running a(start(mine, {"wait"}));
    Running b(start(other, {"wait"}));
    ASSERT_TRUE(eventually([&] { return platform::process_image_path(b.pid()).has_value(); }));

    auto found = platform::processes_running(mine);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(pids_of(*found), std::vector<int>{a.pid()});
    ASSERT_FALSE(found->empty());
    EXPECT_EQ(found->front().image_name, name);
    // Another spelling of the same path finds the same process.
    auto roundabout = platform::processes_running(dir / "other" / ".." / u8("ä") / "." / "bin" / u8(name));
    ASSERT_TRUE(roundabout.has_value());
    EXPECT_EQ(pids_of(*roundabout), std::vector<int>{a.pid()});
    EXPECT_EQ(pids_of(platform::processes_running(other).value()), std::vector<int>{b.pid()});
    EXPECT_EQ(pids_of(platform::processes_running(dir / "ä" / "bin" / "absent").value()), std::vector<int>{});
    // The running test program is the launcher here: never its own target.
    EXPECT_EQ(pids_of(platform::processes_running(*platform::executable_path()).value()), std::vector<int>{});

    auto inside = platform::processes_inside(dir / "ä");
    ASSERT_TRUE(inside.has_value()) << inside.error();
    EXPECT_EQ(pids_of(*inside), std::vector<int>{a.pid()});
}

TEST(PlatformProcesses, EndingByForceAndWaiting) {
    Running child(start(child_program(), {"wait"}));
    EXPECT_FALSE(platform::wait_process_end(child.pid(), 0));
    ASSERT_TRUE(platform::signal_process(child.pid(), /*force=*/true).has_value());
    EXPECT_TRUE(platform::wait_process_end(child.pid(), 30000));
    EXPECT_EQ(child.exit_code(), kForcedExit);
    EXPECT_EQ(platform::process_image_path(child.pid()), std::nullopt);
    EXPECT_TRUE(platform::wait_process_end(child.pid(), 0));
}

#ifndef _WIN32
TEST(PlatformProcesses, EndingPolitelySendsTerm) {
    Running child(start(child_program(), {"wait"}));
    ASSERT_TRUE(platform::signal_process(child.pid(), /*force=*/false).has_value());
    EXPECT_EQ(child.exit_code(), 128 + 15);
}

// Without a display nothing can be told, so the process counts as showing a
// window and is never ended as a background instance.
TEST(PlatformProcesses, WindowsCountAsVisibleWhenNoDisplayTells) {
    Running child(start(child_program(), {"wait"}));
    EnvOverride no_display("DISPLAY", std::nullopt);
    EXPECT_TRUE(platform::process_has_visible_window(child.pid()));
}
#endif

}  // namespace
}  // namespace gl::test
