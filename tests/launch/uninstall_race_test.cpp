// Uninstalls that meet an update of the same tool: real threads, a real
// channel on loopback that answers slowly, and the swap journal a crash left.
#include "launch/launch.hpp"

#include "core/events.hpp"
#include "install/install.hpp"
#include "install/places.hpp"
#include "support/channel.hpp"
#include "support/data_folder.hpp"
#include "support/packaged.hpp"
#include "support/support.hpp"
#include "support/zip.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>

namespace gl::launch::race_tests {
namespace {

using test::eventually;
using test::read_text;
using test::TempDir;
using test::write_text;
using test::ZipEntry;

const std::string kKey(40, 'k');

struct Sandbox {
    TempDir tmp;
    core::DataPaths paths;
    fs::path channel_dir;
    Sandbox() {
        paths = test::make_data_folder(tmp / "data");
        channel_dir = tmp / "channel";
        fs::create_directories(channel_dir);
    }
    catalog::CatalogTool publish(const std::string& version) {
        const std::string file = "delta-" + version + ".zip";
        test::write_zip(channel_dir / file, {{"bin/", "", ZipEntry::Dir},
                                             {"bin/tool", "#!/bin/sh\necho " + version + "\n"},
                                             {"VERSION", version}});
        return test::packaged_tool(channel_dir, file, "delta", "Delta", version);
    }
    std::vector<std::string> tools_entries() const { return test::entry_names(paths.tools); }
};

// Whether an install-progress event of "delta" with `phase` came.
struct PhaseSeen {
    std::string phase;
    std::atomic<bool> seen{false};
    int handle = 0;
    explicit PhaseSeen(std::string p) : phase(std::move(p)) {
        handle = core::events::listen(core::events::kInstallProgress, [this](const Json& e) {
            if (e.value("id", "") == "delta" && e.value("phase", "") == phase) seen = true;
        });
    }
    ~PhaseSeen() { core::events::unlisten(handle); }
};

// The update is asked for while version 1.0 is installed; the uninstall
// comes at a random moment before the update's swap (the channel waits
// 300 ms before it answers, so the download is still running). Every run
// ends uninstalled, and the update says so.
TEST(UninstallRace, UninstallDuringAnUpdateAlwaysWins) {
    Sandbox s;
    test::ChannelServer channel({.folder = s.channel_dir, .key = kKey, .delay_ms = 300});
    const catalog::CatalogTool v1 = s.publish("1.0");
    const catalog::CatalogTool v2 = s.publish("2.0");
    std::mt19937 random(35);
    std::map<std::string, int> answers;
    constexpr int kRuns = 30;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto first = install::run_install(s.paths, v1, channel.config());
        ASSERT_TRUE(first) << first.error();
        PhaseSeen queued("queued");
        std::expected<core::InstalledTool, std::string> updated = std::unexpected(std::string("not run"));
        std::expected<void, std::string> removed = std::unexpected(std::string("not run"));
        std::thread update([&] { updated = install::run_install(s.paths, v2, channel.config()); });
        ASSERT_TRUE(eventually([&] { return queued.seen.load(); }));
        const auto pause = std::chrono::milliseconds(random() % 250);
        std::thread uninstall([&] {
            std::this_thread::sleep_for(pause);
            removed = remove_tool(s.paths, "delta", "Delta");
        });
        update.join();
        uninstall.join();
        ASSERT_TRUE(removed) << removed.error();
        ASSERT_FALSE(updated) << "the update installed " << updated->version << " after the uninstall";
        ++answers[updated.error()];
        EXPECT_TRUE(s.tools_entries().empty());
        EXPECT_TRUE(core::load_registry_as_written(s.paths.data).tools.empty());
        // What the update downloaded is not installed by a later start either.
        install::startup_sweep(s.paths);
        EXPECT_TRUE(s.tools_entries().empty());
        EXPECT_TRUE(core::load_registry_as_written(s.paths.data).tools.empty());
    }
    EXPECT_EQ(answers, (std::map<std::string, int>{{"Delta was uninstalled meanwhile; nothing was updated", kRuns}}));
}

// An update that already holds the tool's turn when an uninstall is asked
// for, but has not reached its swap, stops; an uninstall asked for once the
// update is past its swap waits for it and then removes what it installed.
TEST(UninstallRace, AnUpdatePastItsSwapFinishesAndTheUninstallFollows) {
    Sandbox s;
    test::ChannelServer channel({.folder = s.channel_dir, .key = kKey});
    ASSERT_TRUE(install::run_install(s.paths, s.publish("1.0"), channel.config()));
    const catalog::CatalogTool v2 = s.publish("2.0");
    std::atomic<bool> in_swap{false}, go_on{false};
    install::InstallControl control;
    // Called once the package is unpacked: from here on the update runs to its end.
    control.commit = [&] {
        in_swap = true;
        eventually([&] { return go_on.load(); });
        return true;
    };
    std::expected<core::InstalledTool, std::string> updated = std::unexpected(std::string("not run"));
    std::thread update([&] { updated = install::run_install(s.paths, v2, channel.config(), control); });
    ASSERT_TRUE(eventually([&] { return in_swap.load(); }));
    std::expected<void, std::string> removed = std::unexpected(std::string("not run"));
    std::thread uninstall([&] { removed = remove_tool(s.paths, "delta", "Delta"); });
    // Time for an uninstall that did not wait to do its work; this one waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    go_on = true;
    update.join();
    uninstall.join();
    ASSERT_TRUE(updated) << updated.error();
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_TRUE(s.tools_entries().empty());
    EXPECT_TRUE(core::load_registry_as_written(s.paths.data).tools.empty());
}

// A launcher killed between the two renames of its swap left the journal, the
// old version aside and no tool folder. Another launcher on the same data
// folder uninstalls the tool before any start-up sweep: its turn puts the old
// version back first and then removes it, so the next sweep has nothing to
// bring back.
TEST(UninstallRace, UninstallAfterASwapCutShortStaysUninstalled) {
    Sandbox s;
    core::InstalledTool rec;
    rec.id = "delta";
    rec.version = "1.0";
    rec.path = core::path_text(s.paths.tools / "delta");
    rec.exe = "bin/tool";
    rec.installedAt = 1;
    ASSERT_TRUE(core::put_installed(s.paths.data, rec));
    write_text(s.paths.tools / "delta.old-1700000000" / "bin" / "tool", "one");
    core::InstalledTool next = rec;
    next.version = "2.0";
    Json note{{"record", core::installed_to_json(next)},
              {"old", "delta.old-1700000000"},
              {"previous", core::installed_to_json(rec)}};
    write_text(s.paths.tools / install::detail::journal_name("delta"), core::dump_compact(note));

    ASSERT_TRUE(remove_tool(s.paths, "delta"));
    EXPECT_TRUE(s.tools_entries().empty());
    EXPECT_TRUE(core::load_registry_as_written(s.paths.data).tools.empty());
    install::startup_sweep(s.paths);
    EXPECT_TRUE(s.tools_entries().empty());
    EXPECT_TRUE(core::load_registry_as_written(s.paths.data).tools.empty());
}

}  // namespace
}  // namespace gl::launch::race_tests
