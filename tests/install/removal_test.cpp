// Packages that hold read-only folders and files, as a normal user would
// install, update and remove them: the old copies of updates, a removed tool
// folder and what a crash left all go, and updates within one second never
// collide on the old copy's name. The bodies run as "nobody" when the tests
// run as root, where such modes stop nothing.
#include "install/install.hpp"
#include "install/places.hpp"

#include "core/util.hpp"
#include "support/channel.hpp"
#include "support/data_folder.hpp"
#include "support/packaged.hpp"
#include "support/normal_user.hpp"
#include "support/support.hpp"
#include "support/zip.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace gl::install {
namespace {

const std::string kReadOnlyKey(40, 'r');

// A package whose "ro" folder (0555) holds a 0444 file and a 0555 folder.
std::vector<test::ZipEntry> read_only_package(const std::string& version) {
    return {
        {"bin/", "", test::ZipEntry::Dir},
        {"bin/tool", "#!/bin/sh\necho " + version + "\n"},
        {"ro/deeper/", "", test::ZipEntry::Dir, 0555},
        {"ro/deeper/file.txt", version, test::ZipEntry::File, 0444},
        {"ro/file.txt", version, test::ZipEntry::File, 0444},
        {"ro/", "", test::ZipEntry::Dir, 0555},
    };
}

struct ReadOnlySandbox {
    test::TempDir tmp;
    core::DataPaths paths = test::make_data_folder(tmp / "data");
    fs::path channel_dir = tmp / "channel";
    ReadOnlySandbox() { fs::create_directories(channel_dir); }

    catalog::CatalogTool publish(const std::string& version) {
        const std::string file = "ro-" + version + ".zip";
        test::write_zip(channel_dir / file, read_only_package(version));
        return test::packaged_tool(channel_dir, file, "alpha", "Alpha", version);
    }
    std::vector<std::string> tools_entries() const { return test::entry_names(paths.tools); }
};

unsigned folder_mode(const fs::path& p) {
    std::error_code ec;
    const auto status = fs::symlink_status(p, ec);
    return ec ? 0 : static_cast<unsigned>(status.permissions() & fs::perms::mask);
}

TEST(ReadOnlyPackages, UpdatesInOneSecondEachReplaceTheLastAndLeaveNoCopy) {
    if (!test::body_as_normal_user()) return;
    ReadOnlySandbox s;
    test::ChannelServer channel({.folder = s.channel_dir, .key = kReadOnlyKey});
    auto first = run_install(s.paths, s.publish("1.0.0"), channel.config());
    ASSERT_TRUE(first) << first.error();
#ifndef _WIN32
    // The package's modes arrive as they are: a removal has to open them up
    // (Windows keeps no modes of folders).
    ASSERT_EQ(folder_mode(s.paths.tools / "alpha" / "ro"), 0555u);
#endif

    // Two updates within one and the same second; a second that ticks over
    // between them is tried again.
    bool same_second = false;
    for (int attempt = 0; attempt < 5 && !same_second; ++attempt) {
        const auto before = core::now_unix_seconds();
        for (const char* version : {"2.0.0", "3.0.0"}) {
            SCOPED_TRACE(version);
            auto updated = run_install(s.paths, s.publish(version), channel.config());
            ASSERT_TRUE(updated) << updated.error();
            EXPECT_EQ(updated->version, version);
            EXPECT_EQ(test::read_text(s.paths.tools / "alpha" / "ro" / "file.txt"), version);
            EXPECT_EQ(s.tools_entries(), std::vector<std::string>{"alpha"});
        }
        same_second = core::now_unix_seconds() == before;
    }
    EXPECT_TRUE(same_second) << "no two updates fell into one second";
    EXPECT_EQ(core::load_registry(s.paths.data).tools.at("alpha").version, "3.0.0");

    auto removed = remove_tool_folder(s.paths, "alpha", "alpha");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_TRUE(s.tools_entries().empty());
    EXPECT_TRUE(core::load_registry(s.paths.data).tools.empty());
}

TEST(ReadOnlyPackages, TheSweepRemovesReadOnlyLeftovers) {
    if (!test::body_as_normal_user()) return;
    ReadOnlySandbox s;
    const std::vector<std::string> leftovers = {
        detail::old_copy_name("alpha", 1700000000),
        detail::old_copy_name("alpha", 1700000000, 1),
        detail::staging_name("alpha"),
        detail::removing_name("alpha"),
    };
    for (const auto& name : leftovers) {
        const fs::path top = s.paths.tools / name;
        test::write_text(top / "ro" / "deeper" / "file.txt", name);
        fs::permissions(top / "ro" / "deeper" / "file.txt", fs::perms(0444));
        for (const fs::path& p : {top / "ro" / "deeper", top / "ro", top}) fs::permissions(p, fs::perms(0555));
    }
    startup_sweep(s.paths);
    EXPECT_TRUE(s.tools_entries().empty());
}

// A removal that an earlier one left half done (its read-only folder still
// there) no longer stands in the way of the next removal.
TEST(ReadOnlyPackages, AnUninstallOverAReadOnlyRemovalLeftover) {
    if (!test::body_as_normal_user()) return;
    ReadOnlySandbox s;
    test::write_text(s.paths.tools / "alpha" / "bin" / "tool", "x");
    core::InstalledTool t{"alpha", "1", core::path_text(s.paths.tools / "alpha"), "bin/tool", 1, 0, {}, false};
    ASSERT_TRUE(core::put_installed(s.paths.data, t));
    const fs::path stale = s.paths.tools / detail::removing_name("alpha");
    test::write_text(stale / "ro" / "file.txt", "from an earlier removal");
    fs::permissions(stale / "ro", fs::perms(0555));

    auto removed = remove_tool_folder(s.paths, "alpha", "alpha");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_TRUE(s.tools_entries().empty());
    EXPECT_TRUE(core::load_registry_as_written(s.paths.data).tools.empty());
}

}  // namespace
}  // namespace gl::install
