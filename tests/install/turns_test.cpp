// What keeps a tool's record and folder together when launchers share a data
// folder: a kill at each step of an update while another launcher writes the
// registry, the swap journal's replay, and the turns that changes of one tool
// take. Other launchers are this test binary started again.
#include "install/install.hpp"
#include "install/places.hpp"

#include "core/events.hpp"
#include "core/util.hpp"
#include "platform/platform.hpp"
#include "support/channel.hpp"
#include "support/data_folder.hpp"
#include "support/packaged.hpp"
#include "support/support.hpp"
#include "support/zip.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

namespace gl::install::turn_tests {
namespace {

using test::eventually;
using test::read_text;
using test::TempDir;
using test::write_text;
using test::ZipEntry;

const std::string kKey(40, 'k');

// A package whose VERSION file tells which version its files are.
std::vector<ZipEntry> versioned(const std::string& version, const std::string& filler = "") {
    return {{"bin/", "", ZipEntry::Dir},
            {"bin/tool", "#!/bin/sh\necho " + version + "\n"},
            {"VERSION", version},
            {"data/filler.bin", filler}};
}

struct Sandbox {
    TempDir tmp;
    core::DataPaths paths;
    fs::path channel_dir;
    Sandbox() {
        paths = test::make_data_folder(tmp / "data");
        channel_dir = tmp / "channel";
        fs::create_directories(channel_dir);
    }
    catalog::CatalogTool publish(const std::string& id, const std::string& version, const std::string& filler = "") {
        const std::string file = id + "-" + version + ".zip";
        test::write_zip(channel_dir / file, versioned(version, filler));
        return test::packaged_tool(channel_dir, file, id, id, version);
    }
    std::vector<std::string> tools_entries() const { return test::entry_names(paths.tools); }
    // The record of `id` as written matches its folder: the version its
    // VERSION file names and the size it measures.
    void expect_whole(const std::string& id, const std::string& version) const {
        const core::Registry reg = core::load_registry_as_written(paths.data);
        ASSERT_TRUE(reg.tools.contains(id)) << id << " lost its record";
        const core::InstalledTool& rec = reg.tools.at(id);
        const fs::path folder = paths.tools / id;
        EXPECT_EQ(rec.path, core::path_text(folder));
        EXPECT_EQ(rec.version, version);
        EXPECT_EQ(read_text(folder / "VERSION"), version) << id << ": record and files differ";
        EXPECT_EQ(rec.sizeOnDisk, folder_size(folder));
        EXPECT_TRUE(core::load_registry(paths.data).tools.contains(id)) << id << " is missing from the library";
    }
};

Json entry_json(const catalog::CatalogTool& t) {
    return Json{{"id", t.id}, {"version", t.version}, {"file", t.file}, {"sha256", t.sha256}};
}

catalog::CatalogTool entry_from(const Json& j) {
    catalog::CatalogTool t;
    t.id = t.name = j["id"];
    t.version = j["version"];
    t.file = j["file"];
    t.exe = "bin/tool";
    t.sha256 = j["sha256"];
    return t;
}

// Starts this test binary again with one test and one variable; pid 0 when
// it could not start.
platform::StartedChild start_self(const std::string& test_name, const std::string& variable, const Json& given) {
    platform::StartRequest request;
    request.program = platform::executable_path().value_or(fs::path());
    request.args = {"--gtest_filter=" + test_name};
    request.env = {{variable, given.dump()}};
    request.null_input = true;
    auto started = platform::start_child(request);
    return started ? std::move(*started) : platform::StartedChild{};
}

bool exited_cleanly(const platform::StartedChild& child) {
    if (child.pid <= 0) return false;
    platform::wait_child_exit(*child.exit);
    return child.exit->code == 0;
}

core::ChannelConfig channel_from(const Json& j) {
    core::ChannelConfig c;
    c.base_url = j["url"];
    c.access_key = j["key"];
    return c;
}

// ---- a kill at each step of an update while another launcher writes ---------

int g_park_step = 0;
std::string g_park_marker;

// At the chosen step the install says so in the marker file and waits there
// to be killed.
bool park_at_chosen_step(InstallStep step) {
    if (static_cast<int>(step) != g_park_step) return false;
    std::ofstream(core::path_from_text(g_park_marker)) << g_park_step;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The update of EachStepOfAnUpdateWhileAnotherLauncherWrites..., in a process
// of its own.
TEST(InstallKill, UpdateProcess) {
    auto given = core::env_var("GL_TEST_PARKED_UPDATE");
    if (!given) GTEST_SKIP() << "started by InstallKill.EachStepOfAnUpdateWhileAnotherLauncherWritesKeepsEveryRecord";
    Json j = *core::parse_json(*given);
    const core::DataPaths paths = test::make_data_folder(core::path_from_text(j["data"].get<std::string>()));
    g_park_step = j["step"];
    g_park_marker = j["marker"];
    set_stop_hook(park_at_chosen_step);
    (void)run_install(paths, entry_from(j["tool"]), channel_from(j));
    FAIL() << "the install went past step " << g_park_step;
}

// The other launcher on the same data folder: installs one tool and removes
// another, each a registry write.
TEST(InstallKill, OtherLauncherWrites) {
    auto given = core::env_var("GL_TEST_OTHER_WRITER");
    if (!given) GTEST_SKIP() << "started by InstallKill.EachStepOfAnUpdateWhileAnotherLauncherWritesKeepsEveryRecord";
    Json j = *core::parse_json(*given);
    const core::DataPaths paths = test::make_data_folder(core::path_from_text(j["data"].get<std::string>()));
    auto installed = run_install(paths, entry_from(j["tool"]), channel_from(j));
    ASSERT_TRUE(installed) << installed.error();
    const std::string removed = j["remove"];
    ASSERT_TRUE(remove_tool_folder(paths, removed, removed));
}

TEST(InstallKill, EachStepOfAnUpdateWhileAnotherLauncherWritesKeepsEveryRecord) {
    for (int step = 1; step <= kInstallSteps; ++step) {
        SCOPED_TRACE("killed at step " + std::to_string(step));
        Sandbox s;
        test::ChannelServer channel({.folder = s.channel_dir, .key = kKey});
        const auto cfg = channel.config();
        ASSERT_TRUE(run_install(s.paths, s.publish("delta", "1.0"), cfg));
        ASSERT_TRUE(run_install(s.paths, s.publish("doomed", "1.0"), cfg));
        const catalog::CatalogTool update = s.publish("delta", "2.0", std::string(64 * 1024, 'u'));
        const catalog::CatalogTool other = s.publish("other", "3.0");

        const fs::path marker = s.tmp / "parked";
        Json base{{"data", core::path_text(s.paths.data)}, {"url", cfg.base_url}, {"key", cfg.access_key}};
        Json parked = base;
        parked["tool"] = entry_json(update);
        parked["step"] = step;
        parked["marker"] = core::path_text(marker);
        const platform::StartedChild updater = start_self("InstallKill.UpdateProcess", "GL_TEST_PARKED_UPDATE", parked);
        ASSERT_GT(updater.pid, 0);
        ASSERT_TRUE(eventually([&] { return fs::exists(marker); })) << "the update never reached its step";

        // With the update held at its step (its folder aside at step 4),
        // another launcher installs one tool and uninstalls another.
        Json writes = base;
        writes["tool"] = entry_json(other);
        writes["remove"] = "doomed";
        EXPECT_TRUE(exited_cleanly(start_self("InstallKill.OtherLauncherWrites", "GL_TEST_OTHER_WRITER", writes)));

        // Ended outright: SIGKILL, or TerminateProcess on Windows.
        ASSERT_TRUE(platform::signal_process(updater.pid, /*force=*/true));
        platform::wait_child_exit(*updater.exit);
        // And once more after the kill, before the next start.
        ASSERT_TRUE(core::remove_installed(s.paths.data, "never-installed"));

        startup_sweep(s.paths);

        const bool new_in_place = step >= static_cast<int>(InstallStep::NewMovedIn);
        s.expect_whole("delta", new_in_place ? "2.0" : "1.0");
        s.expect_whole("other", "3.0");
        EXPECT_FALSE(core::load_registry_as_written(s.paths.data).tools.contains("doomed"));
        EXPECT_EQ(s.tools_entries(), (std::vector<std::string>{"delta", "other"}));
        // The next update goes through.
        ASSERT_TRUE(run_install(s.paths, update, cfg));
        s.expect_whole("delta", "2.0");
    }
}

// ---- the swap journal's replay ------------------------------------------------

core::InstalledTool record_of(const core::DataPaths& paths, const std::string& id, const std::string& version) {
    core::InstalledTool t;
    t.id = id;
    t.version = version;
    t.path = core::path_text(paths.tools / id);
    t.exe = "bin/tool";
    t.installedAt = 1700000000;
    t.sizeOnDisk = 3;
    return t;
}

// A swap cut short between its two renames: the old version is aside, the
// new one still staged, and the journal says what to do.
TEST(SwapJournal, UndoPutsBackFolderAndRecordTogether) {
    struct Case {
        const char* what;
        bool journal_has_previous;   // a journal of this launcher, or of an older one
        bool registry_has_record;    // or a program that drops hidden records wrote it meanwhile
        bool previous_of_other_id;   // a "previous" naming another tool is not written
        bool record_after;
    };
    const Case cases[] = {
        {"record dropped meanwhile: it comes back", true, false, false, true},
        {"record kept: it stays as it is", true, true, false, true},
        {"older journal, record kept", false, true, false, true},
        {"older journal, record dropped: only the folder comes back", false, false, false, false},
        {"a previous record of another tool is not written", true, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox s;
        const core::InstalledTool old_rec = record_of(s.paths, "delta", "1.0");
        const core::InstalledTool new_rec = record_of(s.paths, "delta", "2.0");
        write_text(s.paths.tools / "delta.old-1700000000" / "bin" / "tool", "one");
        write_text(s.paths.tools / "delta.old-1700000000" / "VERSION", "1.0");
        write_text(s.paths.tools / "delta.staging" / "bin" / "tool", "two");
        ASSERT_TRUE(core::put_installed(s.paths.data, record_of(s.paths, "bystander", "9")));
        if (c.registry_has_record) {
            ASSERT_TRUE(core::put_installed(s.paths.data, old_rec));
        }
        Json note{{"record", core::installed_to_json(new_rec)}, {"old", "delta.old-1700000000"}};
        if (c.journal_has_previous) {
            core::InstalledTool previous = old_rec;
            if (c.previous_of_other_id) previous.id = "bystander";
            note["previous"] = core::installed_to_json(previous);
        }
        write_text(s.paths.tools / detail::journal_name("delta"), core::dump_compact(note));

        startup_sweep(s.paths);

        EXPECT_EQ(s.tools_entries(), std::vector<std::string>{"delta"});
        EXPECT_EQ(read_text(s.paths.tools / "delta" / "VERSION"), "1.0");
        const core::Registry reg = core::load_registry_as_written(s.paths.data);
        EXPECT_EQ(reg.tools.contains("delta"), c.record_after);
        if (c.record_after) {
            EXPECT_EQ(reg.tools.at("delta"), old_rec);
        }
        EXPECT_EQ(reg.tools.at("bystander"), record_of(s.paths, "bystander", "9"));
    }
}

// ---- turns of one tool across launchers -----------------------------------------

// The other launcher of UpdateWaitingForAnotherLaunchersUninstallGivesWay:
// takes the tool's turn for a removal, says so, and removes the tool when
// told to go on.
TEST(ToolTurns, UninstallingLauncher) {
    auto given = core::env_var("GL_TEST_UNINSTALLER");
    if (!given) GTEST_SKIP() << "started by ToolTurns.UpdateWaitingForAnotherLaunchersUninstallGivesWay";
    Json j = *core::parse_json(*given);
    const core::DataPaths paths = test::make_data_folder(core::path_from_text(j["data"].get<std::string>()));
    auto turn = take_tool_turn(paths, "delta", ChangeKind::removal);
    ASSERT_TRUE(turn) << turn.error();
    std::ofstream(core::path_from_text(j["holding"].get<std::string>())) << "1";
    ASSERT_TRUE(eventually([&] { return fs::exists(core::path_from_text(j["go"].get<std::string>())); }));
    ASSERT_TRUE(remove_tool_folder(paths, "delta", "delta"));
}

// Another launcher holds the tool's turn for an uninstall when the update is
// asked for: the update waits, then finds the tool gone and changes nothing.
TEST(ToolTurns, UpdateWaitingForAnotherLaunchersUninstallGivesWay) {
    Sandbox s;
    test::ChannelServer channel({.folder = s.channel_dir, .key = kKey});
    ASSERT_TRUE(run_install(s.paths, s.publish("delta", "1.0"), channel.config()));
    const catalog::CatalogTool update = s.publish("delta", "2.0");
    const fs::path holding = s.tmp / "holding", go = s.tmp / "go";
    const platform::StartedChild other =
        start_self("ToolTurns.UninstallingLauncher", "GL_TEST_UNINSTALLER",
                   Json{{"data", core::path_text(s.paths.data)}, {"holding", core::path_text(holding)},
                        {"go", core::path_text(go)}});
    ASSERT_GT(other.pid, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(holding); }));

    std::atomic<bool> queued{false};
    const int listening = core::events::listen(core::events::kInstallProgress, [&](const Json& p) {
        if (p.value("id", "") == "delta" && p.value("phase", "") == "queued") queued = true;
    });
    std::expected<core::InstalledTool, std::string> updated = std::unexpected(std::string("not run"));
    std::thread t([&] { updated = run_install(s.paths, update, channel.config()); });
    // The update is asked for ("queued") while the tool is still installed;
    // it waits for the other launcher, which then removes the tool.
    ASSERT_TRUE(eventually([&] { return queued.load(); }));
    std::ofstream(go) << "1";
    EXPECT_TRUE(exited_cleanly(other));
    t.join();
    core::events::unlisten(listening);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), "delta was uninstalled meanwhile; nothing was updated");
    EXPECT_TRUE(s.tools_entries().empty());
    EXPECT_TRUE(core::load_registry_as_written(s.paths.data).tools.empty());
    for (const auto& r : channel.requests()) EXPECT_FALSE(r.starts_with("GET /download/delta-2.0.zip")) << r;
}

}  // namespace
}  // namespace gl::install::turn_tests
