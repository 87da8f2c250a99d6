/*
 * Starts, ends and removes tools and opens links and folders through the launch functions, with
 * real processes, a real registry on disk and shell scripts in place of the desktop's opener.
 * Installed copies the sample tool into a temporary folder and registers it; the tool then writes
 * its arguments, folder and environment to a record file, which the tests read back. The
 * environment a tool is to see has to be set before start_tool, and each pid goes into the fixture
 * so that the process is ended with the test. Checks that need fork, /proc or shell scripts run on
 * POSIX systems, and elsewhere tests of the same names are skipped.
 */
#include "launch/launch.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <random>
#include <thread>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace gl::test {
namespace {

using test::eventually;

using namespace std::chrono_literals;

#ifdef _WIN32
// Windows keeps no zombies: an ended process no longer reports the
// still-active exit code.
bool process_gone(int pid) { return platform::wait_process_end(pid, 0); }
#else
// A zombie would still answer kill(pid, 0); a reaped child does not.
bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
#endif

// A data folder with the sample tool installed under a name of its own, so
// that ending processes by image name touches only this test's copies.
struct Installed {
    // The launcher's data folder with the registry. The tool itself lives in `place`, outside the
    // launcher's own tools folder, and the removal tests depend on that.
    TempDir data;
    TempDir place;
    // Random per fixture, such as glt-48213 plus the platform's suffix.
    std::string image;
    fs::path folder;
    std::vector<int> pids;  // ended at the end of the test
    // Started tools run without a display, announce nothing, and describe
    // themselves into the record file.
    ScopedEnv display{"DISPLAY", std::nullopt};
    ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
    ScopedEnv no_announce{"GEARLOFT_SAMPLE_NO_ANNOUNCE", "1"};
    // Built from `place`, so that member has to stay declared above: members are initialised in
    // the order of their declaration.
    ScopedEnv agent_dir{"GEARLOFT_AGENT_DIR", (place.path / "agent").string()};
    ScopedEnv record_env{"GEARLOFT_SAMPLE_RECORD", (place.path / "record.json").string()};
    // Cleared here, so that a value seen in the tool's environment can only have been set by
    // start_tool.
    ScopedEnv agent{"GEARLOFT_AGENT", std::nullopt};
    ScopedEnv launched{"GEARLOFT_LAUNCHED", std::nullopt};

    explicit Installed(std::vector<std::string> args = {}, bool external = false) {
        std::random_device rd;
        image = "glt-" + std::to_string(rd() % 1000000) + platform::exe_suffix();
        folder = place.path / "Sample Tool";
        fs::create_directories(folder / "bin");
        fs::copy_file(GEARLOFT_SAMPLE_TOOL_BIN, folder / "bin" / image);
        core::InstalledTool rec;
        rec.id = "sample";
        rec.version = "1.0.0";
        // The record keeps the folder as a full path and the program relative to it, with a
        // forward slash. Error messages repeat the program in this relative form.
        rec.path = folder.string();
        rec.exe = "bin/" + image;
        rec.installedAt = 1;
        rec.args = std::move(args);
        rec.external = external;
        auto put = core::put_installed(data.path, rec);
        // A constructor cannot use ASSERT, which returns from the function, so a failed set-up
        // throws.
        if (!put) throw std::runtime_error(put.error());
    }
    // Signals all tools first and then waits for each. This body runs before the members are
    // destroyed, so the temporary folders and the environment are still in place until the tools
    // have gone.
    ~Installed() {
        for (int pid : pids) (void)platform::signal_process(pid, /*force=*/true);
        for (int pid : pids) eventually([&] { return process_gone(pid); });
    }
    fs::path record_file() const { return place.path / "record.json"; }
    // Gives a null value when no record comes in time, so callers check is_object() before they
    // look inside.
    Json wait_record() const {
        Json rec;
        eventually([&] {
            auto text = platform::read_file(record_file());
            if (!text) return false;
            auto parsed = core::parse_json(*text);
            // The file may be read while the tool is still writing it. Text that does not parse
            // yet counts as "not there" and is tried again.
            if (!parsed) return false;
            rec = *parsed;
            return true;
        });
        return rec;
    }
};

TEST(Launch, StartsToolWithItsEnvironmentArgumentsAndFolder) {
    struct Case {
        launch::AgentMode mode;
        std::vector<std::string> head;  // arguments before the record's
        bool agent_env;
    };
    // The mode decides both the arguments put in front of the recorded ones and whether
    // GEARLOFT_AGENT is set.
    const Case cases[] = {
        {launch::AgentMode::None, {}, false},
        {launch::AgentMode::Agent, {"--agent"}, true},
        {launch::AgentMode::AgentBackground, {"--agent", "--background"}, true},
    };
    // A space and an ampersand would be changed or cut by a shell in between, so this also shows
    // that the environment is passed on as it is.
    ScopedEnv mark("GL_LAUNCH_TEST_MARK", "a b&c");
    for (const auto& c : cases) {
        // A new fixture for each case, so a record left by the previous tool cannot be taken for
        // this one's.
        Installed t({"--safe", "two words"});
        auto pid = launch::start_tool(t.data.path, "sample", false, c.mode);
        ASSERT_TRUE(pid) << pid.error();
        // Noted before anything else is checked, so that the tool is ended even when a check below
        // fails.
        t.pids.push_back(*pid);
        Json rec = t.wait_record();
        ASSERT_TRUE(rec.is_object()) << "the tool wrote no record";
        // For the mode Agent the whole list is the program's full path, --agent, --safe, "two
        // words". The last one must stay a single argument.
        std::vector<std::string> want{(t.folder / "bin" / t.image).string()};
        want.insert(want.end(), c.head.begin(), c.head.end());
        want.push_back("--safe");
        want.push_back("two words");
        EXPECT_EQ(rec["argv"].get<std::vector<std::string>>(), want);
        EXPECT_EQ(rec["pid"].get<int>(), *pid);
        // The tool runs in its installed folder, not in the bin folder of its program.
        EXPECT_EQ(rec["cwd"], t.folder.string());
        EXPECT_EQ(rec["env"]["GEARLOFT_LAUNCHED"], "1");
        EXPECT_EQ(rec["env"]["GL_LAUNCH_TEST_MARK"], "a b&c");
        // Without an agent mode the variable has to be absent, not just empty.
        EXPECT_EQ(rec["env"].contains("GEARLOFT_AGENT"), c.agent_env);
        if (c.agent_env) {
            EXPECT_EQ(rec["env"]["GEARLOFT_AGENT"], "1");
        }
    }
}

TEST(Launch, RefusesUnknownOrMissingTools) {
    Installed t;
    // The record stays and only the program goes, which must give another message than an id
    // without a record.
    fs::remove(t.folder / "bin" / t.image);
    auto missing = launch::start_tool(t.data.path, "sample", false, launch::AgentMode::None);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "bin/" + t.image + " is missing. Reinstall the tool");
    auto unknown = launch::start_tool(t.data.path, "nope", false, launch::AgentMode::None);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "That tool is not installed");
    // A process started by mistake needs a moment to write its record; checking at once would
    // prove nothing.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(t.record_file())) << "something was started";
}

TEST(Launch, ExecutableThatCannotRun) {
    Installed t;
#ifndef _WIN32
    ::chmod((t.folder / "bin" / t.image).c_str(), 0644);
#endif
    // The file exists, so the check for a missing program passes and the failure comes from the
    // system when it is asked to run it.
    write_text(t.folder / "bin" / t.image, "not a program");
    auto r = launch::start_tool(t.data.path, "sample", false, launch::AgentMode::None);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(std::string(platform::system_name()) + " refused to start bin/" + t.image + ": "))
        << r.error();
    EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
}

// Window hooks that record what the launch did to the main window.
struct FakeWindow {
    // Atomic because showing the window again happens after start_tool has returned, while the
    // test thread is polling the counters.
    std::atomic<bool> exists{true};
    std::atomic<int> hides{0};
    std::atomic<int> shows{0};
    // The order is: does the window exist, hide it, show it. The functions keep a pointer to this
    // object, so it has to outlive the launch that uses them.
    launch::WindowHooks hooks() {
        return {[this] { return exists.load(); }, [this] { ++hides; }, [this] { ++shows; }};
    }
};

TEST(Launch, HidesLauncherUntilToolEnds) {
    // Declared before the fixture and therefore destroyed after it, so the window is still there
    // while the fixture waits for its tools to end.
    FakeWindow w;
    Installed t({"--exit-after-ms", "400"});
    auto pid = launch::start_tool(t.data.path, "sample", true, launch::AgentMode::None, w.hooks());
    ASSERT_TRUE(pid) << pid.error();
    t.pids.push_back(*pid);
    // Checked without waiting: the window is already hidden when start_tool returns.
    EXPECT_EQ(w.hides.load(), 1);
    ASSERT_TRUE(eventually([&] { return w.shows.load() == 1; })) << "window never shown again";
    // Shown only once the tool is gone, and the child was reaped (no zombie).
    EXPECT_TRUE(process_gone(*pid));
    EXPECT_EQ(w.hides.load(), 1);
}

TEST(Launch, LeavesWindowAloneWithoutHideOrWindow) {
    FakeWindow w;
    Installed t({"--exit-after-ms", "100"});
    // Two ways to leave the window alone: here it exists but hiding was not asked for, and below
    // hiding is asked for but there is no window.
    auto visible = launch::start_tool(t.data.path, "sample", false, launch::AgentMode::None, w.hooks());
    ASSERT_TRUE(visible);
    t.pids.push_back(*visible);
    w.exists = false;
    auto no_window = launch::start_tool(t.data.path, "sample", true, launch::AgentMode::None, w.hooks());
    ASSERT_TRUE(no_window);
    t.pids.push_back(*no_window);
    // Showing the window again would follow the end of a tool, so the counters are read only after
    // both have ended.
    ASSERT_TRUE(eventually([&] { return process_gone(*visible) && process_gone(*no_window); }));
    EXPECT_EQ(w.hides.load(), 0);
    EXPECT_EQ(w.shows.load(), 0);
}

TEST(Launch, EndedToolsAreReaped) {
    Installed t({"--exit-after-ms", "0"});
    auto pid = launch::start_tool(t.data.path, "sample", false, launch::AgentMode::None);
    ASSERT_TRUE(pid);
    t.pids.push_back(*pid);
    // On POSIX an ended child answers kill(pid, 0) until its parent has waited for it. This
    // therefore passes only if the launcher collects the exit of tools nobody asks about.
    EXPECT_TRUE(eventually([&] { return process_gone(*pid); }));
}

TEST(Quit, EndsRunningToolPolitelyOrByForce) {
    struct Case {
        std::vector<std::string> args;
        bool force;
        bool ends;
    };
    // A polite request ends a normal tool and not one that ignores it; force ends that one too. A
    // request that was ignored is still reported as a success, because it was sent.
    const Case cases[] = {
        {{}, false, true},
        {{"--ignore-term"}, false, false},
        {{"--ignore-term"}, true, true},
    };
    for (const auto& c : cases) {
        Installed t(c.args);
        // The discovery file is written once the tool's signal handling is in place.
        ScopedEnv announce("GEARLOFT_SAMPLE_NO_ANNOUNCE", std::nullopt);
#ifdef _WIN32
        // taskkill without /f asks a process to close its windows: the tool
        // shows one (in the background it has none, and only force ends it).
        const auto mode = launch::AgentMode::Agent;
#else
        const auto mode = launch::AgentMode::AgentBackground;
#endif
        auto pid = launch::start_tool(t.data.path, "sample", false, mode);
        ASSERT_TRUE(pid);
        t.pids.push_back(*pid);
        // Without this wait the request could arrive before --ignore-term has taken effect and end
        // a tool that should have survived it.
        ASSERT_TRUE(eventually([&] { return fs::exists(t.place / "agent" / "sample.json"); }));
        auto r = launch::quit_tool(t.data.path, "sample", c.force);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->image, t.image);
        EXPECT_EQ(r->forced, c.force);
        if (c.ends) {
            EXPECT_TRUE(eventually([&] { return process_gone(*pid); }));
        } else {
            // Nothing marks the moment at which a request has been ignored, so the tool gets half
            // a second in which it could have ended.
            std::this_thread::sleep_for(500ms);
            EXPECT_FALSE(process_gone(*pid)) << "a tool that ignores the request kept running";
        }
    }
}

TEST(Quit, ReportsToolsThatAreNotRunning) {
    Installed t;
    auto r = launch::quit_tool(t.data.path, "sample", false);
    ASSERT_FALSE(r);
    // A known tool that does not run is named by its program file. An id without a record gets a
    // message of its own, with or without force.
    EXPECT_EQ(r.error(), t.image + " is not running");
    auto unknown = launch::quit_tool(t.data.path, "other", true);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "That tool is not installed");
}

core::DataPaths paths_in(const fs::path& data) { return core::DataPaths{data, data / "tools", data / "cache", data / "cache/downloads"}; }

TEST(Remove, ExternalRecordKeepsItsFiles) {
    Installed t({}, /*external=*/true);
    core::DataPaths p = paths_in(t.data.path);
    // Even a folder of the launcher's own under that id stays for an external copy.
    write_text(p.tools / "sample" / "keep.txt", "x");
    // For an external copy, removing means taking it out of the registry: neither the recorded
    // folder nor one under the launcher's tools folder is touched.
    ASSERT_TRUE(launch::remove_tool(p, "sample"));
    EXPECT_TRUE(fs::exists(t.folder / "bin" / t.image));
    EXPECT_TRUE(fs::exists(p.tools / "sample" / "keep.txt"));
    EXPECT_TRUE(core::load_registry(t.data.path).tools.empty());
}

TEST(Remove, OwnFolderGoesWhateverTheRecordSays) {
    Installed t;  // record points outside the tools folder
    // The launcher deletes the folder it derives from the id under its tools folder, not the path
    // in the record. A damaged or edited record therefore cannot direct the removal elsewhere.
    core::DataPaths p = paths_in(t.data.path);
    write_text(p.tools / "sample" / "bin" / "tool", "x");
    write_text(p.tools / "sample-other" / "stay.txt", "x");
    ASSERT_TRUE(launch::remove_tool(p, "sample"));
    EXPECT_FALSE(fs::exists(p.tools / "sample"));
    // A folder whose name merely begins with the id belongs to another tool.
    EXPECT_TRUE(fs::exists(p.tools / "sample-other" / "stay.txt"));
    EXPECT_TRUE(fs::exists(t.folder / "bin" / t.image)) << "the record's own path is not the launcher's to delete";
    EXPECT_TRUE(core::load_registry(t.data.path).tools.empty());
}

TEST(Remove, UnknownIdSucceedsAndRewritesRegistry) {
    TempDir data;
    core::DataPaths p = paths_in(data.path);
    // The unusual spacing is there to be lost: it shows that the registry is written again even
    // though there was nothing to remove.
    write_text(data / "installed.json", "{ \"tools\" : { } }");
    ASSERT_TRUE(launch::remove_tool(p, "never installed"));
    EXPECT_EQ(read_text(data / "installed.json"), "{\n  \"tools\": {}\n}");
}

TEST(Remove, FolderNameComesFromTheId) {
    TempDir data;
    core::DataPaths p = paths_in(data.path);
    write_text(p.tools / "My-Tool-" / "x", "x");
    write_text(data / "outside" / "y", "y");
    // The space and the exclamation mark each become a hyphen, which gives the folder "My-Tool-".
    ASSERT_TRUE(launch::remove_tool(p, "My Tool!"));
    EXPECT_FALSE(fs::exists(p.tools / "My-Tool-"));
    // The id is turned into a single folder name under the tools folder, so the dots and the slash
    // in it cannot lead out to data/outside.
    ASSERT_TRUE(launch::remove_tool(p, "../outside"));
    EXPECT_TRUE(fs::exists(data / "outside" / "y"));
}

// The stand-in opener is a shell script named xdg-open; Windows opens folders
// through explorer and links through ShellExecuteExW, which the platform
// tests start for real.
[[maybe_unused]] constexpr const char* kNoOpenerHere = "the stand-in opener is a shell script named xdg-open";

#ifndef _WIN32
// A stand-in opener on PATH that writes each argument it gets on a line.
struct FakeOpener {
    // Declared before `path`, which is built from it.
    TempDir dir;
    // The folder goes in front, so that this xdg-open is found before a real one. The rest of PATH
    // stays because the script itself calls mv.
    ScopedEnv path{"PATH", dir.path.string() + ":" + core::env_var("PATH").value_or("/usr/bin:/bin")};
    FakeOpener() {
        // The script collects into got.tmp and renames it at the end, so `got` is complete from
        // the moment it exists. The quoted "$@" keeps each argument whole, and the file is made
        // even when there is no argument.
        write_text(dir / "xdg-open",
                   "#!/bin/sh\nout=\"" + (dir / "got").string() +
                       "\"\n: > \"$out.tmp\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out.tmp\"; done\n"
                       "mv \"$out.tmp\" \"$out\"\n");
        fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    }
    // Gives nothing when the opener was not run within 30 seconds.
    std::optional<std::string> received() {
        if (!eventually([&] { return fs::exists(dir / "got"); }, 30s)) return std::nullopt;
        return read_text(dir / "got");
    }
};
#endif

#ifndef _WIN32
TEST(Open, LinksReachTheHandlerAsOneArgument) {
    // The second link is full of shell syntax: a command substitution, a separator, a pipe, quotes
    // and a star. It must arrive as plain text.
    const std::string cases[] = {
        "https://example.invalid/a?x=1&y=2",
        "https://example.invalid/$(touch pwned);`id`|cat 'q' \"d\" *",
    };
    for (const auto& url : cases) {
        // A new opener for each link, so the file written for the previous one cannot be read
        // again.
        FakeOpener opener;
        ASSERT_TRUE(launch::open_url(url));
        // One line for each argument: a link that was split at its spaces would come back as
        // several lines.
        EXPECT_EQ(opener.received(), url + "\n");
        EXPECT_FALSE(fs::exists(opener.dir / "pwned"));
    }
}
#else
TEST(Open, LinksReachTheHandlerAsOneArgument) {
    GTEST_SKIP() << kNoOpenerHere;
}
#endif

TEST(Open, RefusesLinksThatAreNotHttps) {
#ifndef _WIN32
    FakeOpener opener;
#endif
    const std::string cases[] = {"http://example.invalid", "HTTPS://example.invalid", " https://x", "file:///etc",
                                 "https:/x", ""};
    for (const auto& url : cases) {
        auto r = launch::open_url(url);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error(), "Refusing to open that");
    }
#ifndef _WIN32
    // The opener would run in a process of its own, so it gets time to leave its file before the
    // file's absence is checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(opener.dir / "got"));
#endif
}

#ifndef _WIN32
TEST(Open, FoldersOpenOnlyWhenThere) {
    FakeOpener opener;
    TempDir place;
    // A space and an ampersand in the name show that the path, too, is handed over as one
    // argument.
    fs::create_directories(place / "with space & more");
    auto missing = launch::open_path((place / "nothing").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "That folder does not exist yet");
    ASSERT_TRUE(launch::open_path((place / "with space & more").string()));
    EXPECT_EQ(opener.received(), (place / "with space & more").string() + "\n");
}
#else
TEST(Open, FoldersOpenOnlyWhenThere) {
    GTEST_SKIP() << kNoOpenerHere;
}
#endif

#ifndef _WIN32
TEST(Open, MissingHandlerGivesTheSystemError) {
    TempDir empty;
    // PATH holds one empty folder, so no opener can be found and the error is the system's own
    // from trying to start it.
    ScopedEnv path("PATH", empty.path.string());
    auto r = launch::open_url("https://example.invalid");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
}
#else
TEST(Open, MissingHandlerGivesTheSystemError) {
    GTEST_SKIP() << kNoOpenerHere;
}
#endif

// A desktop without a handler for folders: the opener runs and says so with
// its exit status, which comes back as the failure the page shows.
#ifndef _WIN32
TEST(Open, AnOpenerThatFindsNoHandlerIsAFailure) {
    TempDir dir;
    // This opener starts properly and then fails. Its exit status of 3 appears in the message, the
    // text it prints does not.
    write_text(dir / "xdg-open", "#!/bin/sh\necho 'no method available' >&2\nexit 3\n");
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    ScopedEnv path("PATH", dir.path.string() + ":/usr/bin:/bin");
    TempDir place;
    auto r = launch::open_path(place.path.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The desktop found no program to open it (xdg-open ended with status 3)");
}
#else
TEST(Open, AnOpenerThatFindsNoHandlerIsAFailure) {
    GTEST_SKIP() << kNoOpenerHere;
}
#endif

}  // namespace
}  // namespace gl::test

#ifndef _WIN32
namespace gl::test {
namespace {

// Starts `program` as the unprivileged user "nobody" (the test runs as root);
// -1 when that is not possible here.
int start_as_nobody(const fs::path& program) {
    // Only root may switch to another user. For anyone else the caller leaves out that part of the
    // test and checks the rest.
    if (::getuid() != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::unsetenv("GEARLOFT_SAMPLE_RECORD");
        // The group has to change first, because after setuid the process no longer has the right
        // to do it. _exit leaves without running the test program's exit handlers or writing its
        // buffered output a second time.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
        ::execl(program.c_str(), program.c_str(), "--background", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // A failed fork gives -1 as well. A failure after the fork cannot be seen here, so the caller
    // waits until the process shows up under the other user.
    return pid;
}

// The owner of /proc/<pid> tells which user the process runs as. Right after the fork it is still
// root, so callers poll until the change has happened.
bool running_as(int pid, unsigned uid) {
    struct stat st {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == uid &&
           !process_gone(pid);
}

TEST(Quit, EndsOnlyTheToolsOwnProcesses) {
    Installed t;
    // The same program under the same file name in another folder, and the
    // tool's own executable run by another user: both must survive.
    TempDir elsewhere;
    fs::create_directories(elsewhere / "bin");
    fs::copy_file(GEARLOFT_SAMPLE_TOOL_BIN, elsewhere / "bin" / t.image);
    platform::StartRequest decoy_req;
    decoy_req.program = elsewhere / "bin" / t.image;
    decoy_req.args = {"--background"};
    // Without this the second program would write the record file that the test waits for below,
    // and the wait could end before the real tool is up.
    decoy_req.env = {{"GEARLOFT_SAMPLE_RECORD", ""}};
    auto decoy = platform::start_child(decoy_req);
    ASSERT_TRUE(decoy) << decoy.error();
    t.pids.push_back(decoy->pid);

    for (fs::path p = t.folder / "bin"; p != p.root_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    const int other_user = start_as_nobody(t.folder / "bin" / t.image);
    // Forked here, so reaped here: a zombie would look alive to the checks.
    struct Reap {
        int pid;
        ~Reap() {
            // Has to stop a pid of -1 here: kill with -1 would signal every process the test is
            // allowed to reach.
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    } reap{other_user};
    if (other_user > 0) {
        // Makes sure the process really runs as the other user. Otherwise its survival below would
        // say nothing about how quit_tool chooses.
        ASSERT_TRUE(eventually([&] { return running_as(other_user, 65534); })) << "no process as another user";
    }

    auto pid = launch::start_tool(t.data.path, "sample", false, launch::AgentMode::AgentBackground);
    ASSERT_TRUE(pid) << pid.error();
    t.pids.push_back(*pid);
    // The record is written by the tool itself, so it is certain to run when it is asked to end.
    ASSERT_TRUE(t.wait_record().is_object());

    // Three processes now share the file name. Only the one that runs the installed program as the
    // launcher's own user may be ended, even by force.
    auto r = launch::quit_tool(t.data.path, "sample", /*force=*/true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->image, t.image);
    EXPECT_TRUE(eventually([&] { return process_gone(*pid); }));
    // Time for a signal sent to the wrong process to take effect before the survivors are checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(process_gone(decoy->pid)) << "a same-named program in another folder was ended";
    if (other_user > 0) {
        EXPECT_TRUE(running_as(other_user, 65534)) << "another user's process was ended";
    }
    // With the tool gone, nothing of it runs, whatever else shares its name.
    auto again = launch::quit_tool(t.data.path, "sample", true);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), t.image + " is not running");
}

TEST(Launch, ToolsGetTheUsersEnvironmentAndNoStrayDescriptors) {
    Installed t;
    // What the launcher sets for its own libraries stays its own.
    platform::set_launcher_variable("GL_LAUNCHER_ONLY_SETTING", "x");
    // A descriptor opened without close-on-exec, as some libraries do.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // A high number that the tool would hardly use for a file of its own. The copy made by dup2
    // does not carry the close-on-exec flag, so only the launcher can keep it from the tool.
    ASSERT_EQ(::dup2(leaked, 233), 233);
    auto pid = launch::start_tool(t.data.path, "sample", false, launch::AgentMode::None);
    ::close(233);
    ::close(leaked);
    ::unsetenv("GL_LAUNCHER_ONLY_SETTING");
    ASSERT_TRUE(pid) << pid.error();
    t.pids.push_back(*pid);
    // The list of descriptors comes from the tool's own record, so it shows what was open in the
    // tool and not what the launcher meant to pass.
    Json rec = t.wait_record();
    ASSERT_TRUE(rec.is_object());
    EXPECT_FALSE(rec["env"].contains("GL_LAUNCHER_ONLY_SETTING"));
    EXPECT_EQ(rec["env"]["GEARLOFT_LAUNCHED"], "1");
    ASSERT_TRUE(rec["fds"].is_array());
    // (The list also holds the descriptor the tool reads it through.)
    for (const auto& fd : rec["fds"]) EXPECT_NE(fd.get<int>(), 233) << "the tool inherited the launcher's descriptor";
}

// A tool reads nothing of the launcher's standard input (an agent client's
// pipe when the bridge started the launcher); its output and errors still go
// where the launcher's go. The launcher's three streams are a pipe and two
// files here, so that none of them is the null device by chance.
TEST(Launch, ToolsGetTheNullDeviceAsInputAndTheLaunchersOutput) {
    Installed t;
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    // The index is the stream number: 0 input, 1 output, 2 errors. All of them carry
    // close-on-exec, so the tool can get them only through its standard streams.
    const int opened[3] = {
        input[0],
        ::open((t.place.path / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600),
        ::open((t.place.path / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600),
    };
    ASSERT_GE(opened[1], 0);
    ASSERT_GE(opened[2], 0);
    // Writes out what the test program has buffered so far; otherwise that text would end up in
    // the files that replace the streams.
    std::fflush(stdout);
    std::fflush(stderr);
    int saved[3];
    for (int fd = 0; fd < 3; ++fd) {
        // Asks for a copy numbered 10 or higher, clear of the three streams being replaced, and
        // closed by itself in the started tool.
        saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
        ::dup2(opened[fd], fd);
    }
    auto pid = launch::start_tool(t.data.path, "sample", false, launch::AgentMode::None);
    // The streams are put back before the first check, so that a failure message reaches the real
    // output and not out.txt.
    for (int fd = 0; fd < 3; ++fd) {
        ::dup2(saved[fd], fd);
        ::close(saved[fd]);
    }
    ASSERT_TRUE(pid) << pid.error();
    t.pids.push_back(*pid);
    ASSERT_TRUE(t.wait_record().is_object());  // the tool is up

    // Two descriptors lead to the same file when device and inode agree. Calling stat on the entry
    // under /proc follows it to the file the tool has open.
    auto same = [&](int tool_fd, const struct stat& want) {
        struct stat got {};
        const std::string link = "/proc/" + std::to_string(*pid) + "/fd/" + std::to_string(tool_fd);
        return ::stat(link.c_str(), &got) == 0 && got.st_dev == want.st_dev && got.st_ino == want.st_ino;
    };
    struct stat null_device {}, out {}, err {};
    ASSERT_EQ(::stat("/dev/null", &null_device), 0);
    ASSERT_EQ(::fstat(opened[1], &out), 0);
    ASSERT_EQ(::fstat(opened[2], &err), 0);
    // The launcher's input was the pipe at the time of the start, so finding the null device here
    // means that it was replaced on purpose.
    EXPECT_TRUE(same(0, null_device));
    EXPECT_TRUE(same(1, out));
    EXPECT_TRUE(same(2, err));
    // opened[0] is the same descriptor as input[0] and must be closed only once.
    for (int fd : {input[0], input[1], opened[1], opened[2]}) ::close(fd);
}

TEST(Uninstall, RemovesOnlyTheFolderThatBelongsToTheId) {
    struct Case {
        const char* what;
        std::vector<std::string> recorded;  // ids with a record naming their folder
        std::string remove;
        bool folder_goes;
    };
    // ".." and "tool" share the folder "tool"; "a/b" and "a-b" share "a-b".
    const Case cases[] = {
        {"an unrecorded id never takes another tool's folder", {"a-b"}, "a/b", false},
        {"the same for a name made of dots", {"tool"}, "..", false},
        {"a recorded id takes its own folder", {"a/b"}, "a/b", true},
        {"a leftover folder that no record names goes", {}, "a/b", true},
    };
    for (const auto& c : cases) {
        TempDir data;
        core::DataPaths paths{data.path, data / "tools", data / "cache", data / "cache" / "downloads"};
        const std::string folder_name = core::tool_folder_name(c.remove);
        // The folder is there in every case, with or without a record, so its absence afterwards
        // can only come from remove_tool.
        write_text(paths.tools / folder_name / "run", "x");
        for (const auto& id : c.recorded) {
            core::InstalledTool rec;
            rec.id = id;
            rec.version = "1";
            rec.path = (paths.tools / core::tool_folder_name(id)).string();
            rec.exe = "run";
            ASSERT_TRUE(core::put_installed(paths.data, rec));
        }
        auto r = launch::remove_tool(paths, c.remove);
        // Removing succeeds even when the folder is kept: the id is not installed afterwards, and
        // that is all the call promises.
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        EXPECT_EQ(fs::exists(paths.tools / folder_name), !c.folder_goes) << c.what;
        auto left = core::load_registry_as_written(paths.data);
        EXPECT_FALSE(left.tools.contains(c.remove)) << c.what;
        for (const auto& id : c.recorded)
            if (id != c.remove) {
                // Removing one id must not cost another its record, even though both lead to the
                // same folder name.
                EXPECT_TRUE(left.tools.contains(id)) << c.what << ": the other record went";
            }
    }
}

TEST(Uninstall, RefusedWhileTheToolRunsFromItsFolder) {
    TempDir data;
    core::DataPaths paths{data.path, data / "tools", data / "cache", data / "cache" / "downloads"};
    const fs::path folder = paths.tools / "runner";
    fs::create_directories(folder);
    fs::copy_file(GEARLOFT_SAMPLE_TOOL_BIN, folder / "runner");
    core::InstalledTool rec;
    rec.id = "runner";
    rec.version = "1";
    rec.path = folder.string();
    rec.exe = "runner";
    ASSERT_TRUE(core::put_installed(paths.data, rec));
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv no_record("GEARLOFT_SAMPLE_RECORD", std::nullopt);
    auto pid = launch::start_tool(paths.data, "runner", false, launch::AgentMode::AgentBackground);
    ASSERT_TRUE(pid) << pid.error();
    // Between the fork and the start of the new program the child still shows the image of its
    // parent. The removal can find the tool by its path only from this point on.
    ASSERT_TRUE(eventually([&] { return platform::process_image_path(*pid) == folder / "runner"; }));

    // The message names the tool as people know it and says what to do.
    auto r = launch::remove_tool(paths, "runner", "Runner Deluxe");
    // The refusal comes before anything is deleted: the program and the record are both checked to
    // be there further down.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Runner Deluxe is running. Stop it, then try again (runner (process " +
                             std::to_string(*pid) + ") runs from it)");
    // Without a display name the message falls back to the id.
    auto unnamed = launch::remove_tool(paths, "runner");
    ASSERT_FALSE(unnamed);
    EXPECT_TRUE(unnamed.error().starts_with("runner is running. Stop it, then try again (")) << unnamed.error();
    EXPECT_TRUE(fs::exists(folder / "runner"));
    EXPECT_TRUE(core::load_registry(paths.data).tools.contains("runner"));

    ::kill(*pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return process_gone(*pid); }));
    // The same call goes through once the process has ended, so the refusal left nothing behind
    // that blocks a later try.
    ASSERT_TRUE(launch::remove_tool(paths, "runner"));
    EXPECT_FALSE(fs::exists(folder));
}

TEST(Open, OnlyFoldersAndPlainLinks) {
    TempDir dir;
    write_text(dir / "program", "#!/bin/sh\n");
    struct Case {
        std::string what;
        // Filled in while the array is being built, so all five calls have been made before the
        // loop checks the first one.
        std::expected<void, std::string> result;
        std::string error;
    };
    // The link with a NUL is built with an explicit length, because a plain C string would end at
    // the NUL and the part behind it would never reach the check.
    const Case cases[] = {
        {"a file", launch::open_path((dir / "program").string()), "That is not a folder"},
        {"a missing path", launch::open_path((dir / "nope").string()), "That folder does not exist yet"},
        {"a NUL inside a link", launch::open_url(std::string("https://example.test/\0/../file:///etc", 38)),
         "Refusing to open that"},
        {"a line break inside a link", launch::open_url("https://example.test/\nx"), "Refusing to open that"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.what;
        EXPECT_EQ(c.result.error(), c.error) << c.what;
    }
}

}  // namespace
}  // namespace gl::test
#else
namespace gl::test {
namespace {

// What these check belongs to Linux alone: another user's processes started
// with fork and setuid, /proc, descriptors a child inherits, permission
// bits, and programs that are shell scripts.
TEST(Quit, EndsOnlyTheToolsOwnProcesses) { GTEST_SKIP() << "starts a process as another user with fork and setuid"; }
// Keeps the suite and test name of the version for the other platforms, so that a run lists it as
// skipped instead of leaving it out.
TEST(Launch, ToolsGetTheUsersEnvironmentAndNoStrayDescriptors) {
    GTEST_SKIP() << "reads the child's descriptors from /proc";
}
TEST(Launch, ToolsGetTheNullDeviceAsInputAndTheLaunchersOutput) {
    GTEST_SKIP() << "reads the child's descriptors from /proc";
}
TEST(Uninstall, RemovesOnlyTheFolderThatBelongsToTheId) { GTEST_SKIP() << "written with POSIX calls"; }
TEST(Uninstall, RefusedWhileTheToolRunsFromItsFolder) { GTEST_SKIP() << "written with POSIX calls"; }
TEST(Open, OnlyFoldersAndPlainLinks) { GTEST_SKIP() << "the programs it hands over are shell scripts"; }

}  // namespace
}  // namespace gl::test
#endif
