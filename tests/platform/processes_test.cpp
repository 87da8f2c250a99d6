// Starting programs and finding, ending and waiting for processes, on both
// systems, with the reporting child program as the process under test.
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace gl::test {
namespace {

#ifdef _WIN32
constexpr int kProgramNotFound = 2;  // ERROR_FILE_NOT_FOUND
#else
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
    // Several programs from one look, each with its own processes.
    auto each = platform::processes_running_each({other, dir / "ä" / "bin" / "absent", mine, mine});
    ASSERT_TRUE(each.has_value()) << each.error();
    ASSERT_EQ(each->size(), 4u);
    EXPECT_EQ(pids_of((*each)[0]), std::vector<int>{b.pid()});
    EXPECT_EQ(pids_of((*each)[1]), std::vector<int>{});
    EXPECT_EQ(pids_of((*each)[2]), std::vector<int>{a.pid()});
    EXPECT_EQ(pids_of((*each)[3]), std::vector<int>{a.pid()});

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

// Several processes end together, by force, through the system's way of
// ending a tool; an empty list has nobody to end.
TEST(PlatformProcesses, EndingSeveralTogether) {
    Running first(start(child_program(), {"wait"}));
    Running second(start(child_program(), {"wait"}));
    auto ended = platform::end_processes({first.pid(), second.pid()}, /*force=*/true);
    ASSERT_TRUE(ended.has_value()) << ended.error().message;
    // (Wine's taskkill ends them with another exit code than the system's.)
    EXPECT_TRUE(platform::wait_process_end(first.pid(), 30000));
    EXPECT_TRUE(platform::wait_process_end(second.pid(), 30000));
    auto nobody = platform::end_processes({}, /*force=*/true);
    ASSERT_FALSE(nobody.has_value());
    EXPECT_EQ(nobody.error().kind, platform::EndError::Kind::not_running);
}

// Where the child's standard streams lead for each choice of the request,
// read from the files this process's own streams pointed at meanwhile.
TEST(PlatformProcesses, StandardStreamsGoWhereTheRequestSays) {
    struct Case {
        const char* what;
        bool null_input;
        bool null_output;
        bool error_file;
        bool old_error_file;  // the error file exists already, wider and longer
        bool output_file = false;
    };
    const Case cases[] = {
        {"inherited", false, false, false, false},
        {"null input", true, false, false, false},
        {"null output", false, true, false, false},
        {"new error file", false, false, true, false},
        {"old error file", false, false, true, true},
        {"detached", true, true, true, false},
        {"output file", false, false, false, false, true},
        {"output and error files", true, false, true, true, true},
    };
    const std::string input = "the launcher's input\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        const fs::path report = dir / "report.txt";
        const fs::path log = dir / "stärt.log";
        const fs::path out_log = dir / "öut.log";
        if (c.old_error_file) {
            write_bytes(log, "an old line that must go, longer than the new ones\n");
#ifndef _WIN32
            fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::others_read | fs::perms::others_write);
#endif
        }
        platform::StartRequest request;
        request.program = child_program();
        request.args = {"streams", "marker on stdout", "marker on stderr"};
        request.env = {{"GL_CHILD_REPORT", text_of(report)}};
        request.null_input = c.null_input;
        request.null_output = c.null_output;
        if (c.error_file) request.error_file = log;
        if (c.output_file) request.output_file = out_log;

        std::expected<platform::StartedChild, std::string> started;
        std::optional<int> code;
        std::string out, err;
        {
            RedirectedStreams streams(dir, input);
            started = platform::start_child(request);
            if (started) {
                Running child(std::move(*started));
                code = child.exit_code();
            }
        }
        ASSERT_TRUE(started.has_value()) << started.error();
        EXPECT_EQ(code, 0);
        auto r = read_report(report);
        ASSERT_TRUE(r.has_value()) << read_bytes(report);
        EXPECT_EQ(r->input, c.null_input ? "" : input);
        const std::string captured_out = read_bytes(dir / "stdout.txt");
        const std::string captured_err = read_bytes(dir / "stderr.txt");
        EXPECT_EQ(captured_out.find("marker on stdout") != std::string::npos, !c.null_output && !c.output_file)
            << captured_out;
        EXPECT_EQ(captured_err.find("marker on stderr") != std::string::npos, !c.error_file) << captured_err;
        EXPECT_EQ(captured_out.find("marker on stderr"), std::string::npos);
        if (c.output_file) {
            const std::string written = read_bytes(out_log);
            EXPECT_TRUE(written.starts_with("marker on stdout")) << written;
            EXPECT_EQ(written.find("marker on stderr"), std::string::npos) << written;
        } else {
            EXPECT_FALSE(fs::exists(out_log));
        }
        if (!c.error_file) continue;
        const std::string logged = read_bytes(log);
        EXPECT_TRUE(logged.starts_with("marker on stderr")) << logged;
        EXPECT_EQ(logged.find("old line"), std::string::npos) << logged;
        EXPECT_EQ(logged.find("marker on stdout"), std::string::npos) << logged;
#ifndef _WIN32
        EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
    }
}

// An error file that cannot be opened stops the start before the program
// runs: the copy of the child would wait forever and show in the process list.
TEST(PlatformProcesses, ErrorFileThatCannotBeOpenedStartsNothing) {
    TempFolder dir;
    fs::create_directory(dir / "a folder");
    const fs::path copy = dir / (std::string("never started") + platform::exe_suffix());
    fs::copy_file(child_program(), copy);
    fs::permissions(copy, fs::perms::owner_all, fs::perm_options::add);
    std::vector<std::pair<std::string, fs::path>> cases = {
        {"folder missing", dir / "absent" / "start.log"},
        {"a folder itself", dir / "a folder"},
    };
#ifndef _WIN32
    // A FIFO without a reader: refused at once rather than waited on.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    cases.emplace_back("a FIFO", dir / "fifo");
#endif
    for (const auto& [what, log] : cases) {
        SCOPED_TRACE(what);
        platform::StartRequest request;
        request.program = copy;
        request.args = {"wait"};
        request.null_input = true;
        request.error_file = log;
        auto started = platform::start_child(request);
        if (started) {
            Running guard(std::move(*started));
            ADD_FAILURE() << "started as " << guard.pid();
            continue;
        }
        EXPECT_NE(started.error().find(" (os error "), std::string::npos) << started.error();
        EXPECT_EQ(pids_of(platform::processes_running(copy).value()), std::vector<int>{});
    }
    EXPECT_FALSE(fs::exists(dir / "absent"));
}

#ifndef _WIN32
// The launcher survives writes to closed pipes; the programs it starts still
// get the default action, so a tool piping into a closed reader ends as it
// would when started from a shell.
TEST(PlatformProcesses, IgnoredBrokenPipesAreNotPassedOn) {
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &before), 0);
    struct Restore {
        const struct sigaction& saved;
        ~Restore() { ::sigaction(SIGPIPE, &saved, nullptr); }
    } restore{before};

    platform::ignore_broken_pipe();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    errno = 0;
    EXPECT_EQ(::write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[1]);

    Running child(start(child_program(), {"broken-pipe"}));
    EXPECT_EQ(child.exit_code(), 128 + SIGPIPE);
}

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
