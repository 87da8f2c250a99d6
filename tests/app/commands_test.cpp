// The page's command table over a test context: each command reaches its
// module with the context's data folder and window, and the hooks between
// modules run exactly when they should.
#include "app/commands.hpp"
#include "catalog/catalog.hpp"
#include "detect/pe_fixture.hpp"
#include "core/util.hpp"
#include "install/install.hpp"
#include "support/channel.hpp"
#include "support/support.hpp"
#include "support/zip.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace gl::test {
namespace {

using test::eventually;

using namespace std::chrono_literals;

// A context whose data folder is a temporary one, with a recording window.
struct TestApp {
    // Declared first so that it is destroyed last: the folder outlives the context and the command
    // table that work in it. The atomic counters also make the struct uncopyable, which matters
    // because the callbacks below hold its address.
    TempDir data;
    app::Context ctx;
    std::atomic<int> hides{0}, shows{0};
    std::vector<core::Command> table;
    TestApp() {
        // The folders are made on each call, so a test can count on them as soon as a command has
        // asked for its paths, and a folder removed meanwhile comes back.
        ctx.data_paths = [this] {
            core::DataPaths p{data.path, data.path / "tools", data.path / "cache", data.path / "cache" / "downloads"};
            fs::create_directories(p.tools);
            fs::create_directories(p.downloads);
            return p;
        };
        ctx.version = "9.8.7";
        // The second callback counts hides and the third shows. The counters are atomic because a
        // show can arrive after the command has answered, while the test is polling for it.
        ctx.window = {[] { return true; }, [this] { ++hides; }, [this] { ++shows; }};
        // Tests replace hooks and settings on ctx after this point and expect the commands to
        // notice, so the table has to work on this very context and not on a copy of it.
        table = app::command_table(ctx);
    }
    // Goes through the same steps as a caller from the page: look the command up, check the
    // arguments against its declaration, then run it. An unknown name or bad arguments come back
    // as an error result, so a typo in a test shows up as a failed expectation with a message.
    core::CommandResult call(const std::string& name, const Json& args) {
        const core::Command* c = core::find_command(table, name);
        if (!c) return std::unexpected("no command " + name);
        if (auto problem = core::check_command_args(*c, args)) return std::unexpected(*problem);
        return c->run(args);
    }
};

// Only lays out the files and returns the record; the tool counts as installed once the caller
// passes it to put_installed. The program is a one-byte text file, so tests that launch it must
// first put a real program in its place.
core::InstalledTool tool_in(const fs::path& dir, const std::string& id) {
    core::InstalledTool t;
    t.id = id;
    t.version = "1.0.0";
    t.path = (dir / "tools" / id).string();
    t.exe = id;
    write_text(fs::path(t.path) / t.exe, "x");
    return t;
}

TEST(AppCommands, LauncherStateListsSettingsAndInstalledInIdOrder) {
    TestApp app;
    const fs::path& dir = app.data.path;
    // Stored in reverse order on purpose: with liverant first, an answer in order of insertion
    // would fail the id checks at the end.
    ASSERT_TRUE(core::put_installed(dir, tool_in(dir, "liverant")));
    ASSERT_TRUE(core::put_installed(dir, tool_in(dir, "fabricor")));
    ASSERT_TRUE(core::write_settings(dir, core::Settings{false, true, true, true}));
    auto s = app.call("launcher_state", Json::object());
    ASSERT_TRUE(s) << s.error();
    // Collected into a vector so that the comparison covers order as well as names. The expected
    // order is not alphabetical, so it holds only if the JSON object keeps its members as they
    // were inserted.
    std::vector<std::string> keys;
    for (auto& [k, v] : s->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "rootDir", "toolsDir", "settings", "installed"}));
    EXPECT_EQ((*s)["version"], "9.8.7");
    EXPECT_EQ((*s)["rootDir"], dir.string());
    EXPECT_EQ((*s)["toolsDir"], (dir / "tools").string());
    EXPECT_EQ((*s)["settings"], core::settings_to_json(core::Settings{false, true, true, true}));
    ASSERT_EQ((*s)["installed"].size(), 2u);
    EXPECT_EQ((*s)["installed"][0]["id"], "fabricor");
    EXPECT_EQ((*s)["installed"][1]["id"], "liverant");
}

TEST(AppCommands, SaveSettingsAnswersSavedSettingsAndRunsTheAgentHookOnlyOnChange) {
    TestApp app;
    int calls = 0;
    // Counts calls only; the real hook would start a server and write client files.
    app.ctx.hooks.agent_switch = [&](const core::DataPaths&, const core::Settings&) { ++calls; };
    auto save = [&](core::Settings s) { return app.call("save_settings", Json{{"settings", core::settings_to_json(s)}}); };
    auto r = save(core::Settings{false, false, true, false});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, core::settings_to_json(core::Settings{false, false, true, false}));
    EXPECT_EQ(calls, 0);
    // The fourth member is agentServer. It goes from false to true here, so the count becomes 1;
    // the next save flips only the first member and leaves the count at 1.
    ASSERT_TRUE(save(core::Settings{false, false, true, true}));
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(save(core::Settings{true, false, true, true}));
    EXPECT_EQ(calls, 1);
    // Read back from disk, since the answers alone would not show that the last save was stored.
    EXPECT_EQ(core::load_settings(app.data.path), (core::Settings{true, false, true, true}));
}

TEST(AppCommands, SaveSettingsWriteFailureAnswersTheErrorAndChangesNothing) {
    TestApp app;
    // A folder where the file should be makes the rename fail.
    fs::create_directories(app.data / "settings.json" / "blocker");
    auto r = app.call("save_settings", Json{{"settings", core::settings_to_json(core::Settings{false, false, false, false})}});
    ASSERT_FALSE(r);
    // Only the start of the suffix is compared, because the error number depends on which way the
    // rename fails.
    EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
    EXPECT_TRUE(fs::is_directory(app.data / "settings.json" / "blocker"));
}

TEST(AppCommands, LaunchHidesTheWindowOnlyWithCloseOnLaunch) {
    for (bool close_on_launch : {false, true}) {
        TestApp app;
        // A short-lived program recorded as the tool.
        core::InstalledTool t = tool_in(app.data.path, "sleeper");
        // tool_in has already written a file of this name, so without overwrite_existing the copy
        // would fail. The copy also brings the execute permission along, which the text file
        // lacks.
        fs::copy_file("/bin/sleep", fs::path(t.path) / t.exe, fs::copy_options::overwrite_existing);
        t.args = {"0.3"};
        ASSERT_TRUE(core::put_installed(app.data.path, t));
        core::Settings s;
        s.closeOnLaunch = close_on_launch;
        ASSERT_TRUE(core::write_settings(app.data.path, s));
        auto r = app.call("launch_tool", Json{{"id", "sleeper"}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->is_null());
        // The hide must have happened by the time the command answers, so it is checked at once.
        // The show comes later and has to be awaited.
        EXPECT_EQ(app.hides.load(), close_on_launch ? 1 : 0);
        if (close_on_launch) {
            EXPECT_TRUE(eventually([&] { return app.shows.load() == 1; }));
        }

        auto bad = app.call("launch_tool", Json{{"id", "other"}});
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), "That tool is not installed");
    }
}

// A package of `size` bytes on a channel folder and its catalog entry.
catalog::CatalogTool publish(const fs::path& folder, const std::string& id, std::size_t size) {
    std::string blob(size, '\0');
    // Fills the blob with varied bytes that are the same on every run: the first three are 0, 187
    // and 119. A blob of zeros could shrink to almost nothing in an archive, and the download
    // would end too soon to be cancelled.
    for (std::size_t i = 0; i < size; ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_zip(folder / (id + ".zip"), {{"bin/", "", ZipEntry::Dir}, {"bin/tool", "#!/bin/sh\n"}, {"data.bin", blob}});
    // Size and hash are taken from the finished archive as it lies on disk, because those are the
    // bytes the channel hands out and the ones the catalog entry has to match.
    const std::string bytes = read_text(folder / (id + ".zip"));
    unsigned char digest[32];
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    catalog::CatalogTool t;
    t.id = t.name = id;
    t.version = "1.0.0";
    t.file = id + ".zip";
    t.exe = "bin/tool";
    t.sha256 = core::hex_lower(digest, len);
    t.downloadSize = bytes.size();
    return t;
}

TEST(AppCommands, CancelStopsThePagesInstallAndTheWindowsCloseStopsAll) {
    TestApp app;
    TempDir channel_dir;
    test::ChannelServer channel({.folder = channel_dir.path, .rate = 64 * 1024});
    app.ctx.channel = channel.config();
    // The blob is 1048576 bytes, sixteen times the channel's rate of 65536, which leaves ample
    // time to cancel while the download is under way.
    const auto tool = publish(channel_dir.path, "slowpoke", 1 << 20);
    const Json arg{{"tool", catalog::catalog_tool_to_json(tool)}};
    // Nothing runs: nothing to stop.
    EXPECT_EQ(app.call("cancel_install", Json{{"id", "slowpoke"}}), Json(false));

    // Written by the install thread and read only after the join, so it needs no lock. Being
    // optional, it tells an install that never answered from one that answered with an error.
    std::optional<core::CommandResult> result;
    std::thread install([&] { result = app.call("install_tool", arg); });
    // The partial file is the sign that the download has begun. Cancelling before that could find
    // no install to stop and answer false, as the call above did.
    const fs::path part = app.data.path / "cache" / "downloads" / "slowpoke.part";
    ASSERT_TRUE(eventually([&] { return fs::exists(part); }));
    EXPECT_EQ(app.call("cancel_install", Json{{"id", "slowpoke"}}), Json(true));
    install.join();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), install::kInstallCancelled);
    // A cancelled install must leave neither a record nor files among the tools.
    EXPECT_TRUE(core::load_registry(app.data.path).tools.empty());
    EXPECT_TRUE(fs::is_empty(app.data.path / "tools"));

    // Stopping one install does not stop the next one of the same tool ...
    {
        TestApp quick;
        test::ChannelServer fast({.folder = channel_dir.path});
        quick.ctx.channel = fast.config();
        quick.table = app::command_table(quick.ctx);
        auto done = quick.call("install_tool", arg);
        ASSERT_TRUE(done) << done.error();
    }
    // ... while a closing window stops every install, also one that begins later.
    app.ctx.install_stops->request_all();
    // Can run on the test's own thread, unlike the first install: the stop is already requested,
    // so the call is expected to return without waiting for the slow channel.
    auto late = app.call("install_tool", arg);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), install::kInstallCancelled);
    EXPECT_TRUE(core::load_registry(app.data.path).tools.empty());
}

TEST(AppCommands, CatalogAnswerSaysWhereItCameFrom) {
    TestApp app;
    TempDir channel_dir;
    write_text(channel_dir.path / "catalog.json",
               R"({"schema":1,"generated":"2026-12-01","tools":[]})");
    // No channel reachable and nothing fetched before: the built-in list.
    app.ctx.channel.base_url = "http://127.0.0.1:9";
    app.table = app::command_table(app.ctx);
    // This step has to come before the one with a channel: a successful fetch leaves a cache
    // behind, and from then on the answer would be "cache" instead of "seed".
    auto seed = app.call("fetch_catalog", Json{{"force", true}});
    ASSERT_TRUE(seed) << seed.error();
    EXPECT_EQ((*seed)["offline"], true);
    EXPECT_EQ((*seed)["source"], "seed");
    // From the channel, then from the cache it left once the channel is gone.
    {
        test::ChannelServer channel({.folder = channel_dir.path});
        app.ctx.channel = channel.config();
        app.table = app::command_table(app.ctx);
        auto fresh = app.call("fetch_catalog", Json{{"force", true}});
        ASSERT_TRUE(fresh) << fresh.error();
        EXPECT_EQ((*fresh)["source"], "channel") << fresh->dump();
    }
    // The server went away with the block above, and its address with it. Port 9 on the loopback
    // address normally has no listener, so the connection is refused quickly.
    app.ctx.channel.base_url = "http://127.0.0.1:9";
    app.table = app::command_table(app.ctx);
    auto cached = app.call("fetch_catalog", Json{{"force", true}});
    ASSERT_TRUE(cached) << cached.error();
    EXPECT_EQ((*cached)["offline"], true);
    EXPECT_EQ((*cached)["source"], "cache");
}

TEST(AppCommands, RunningToolsAreListedAndQuitEndsThem) {
    TestApp app;
    core::InstalledTool t = tool_in(app.data.path, "sleeper");
    fs::copy_file("/bin/sleep", fs::path(t.path) / t.exe, fs::copy_options::overwrite_existing);
    // Thirty seconds outlasts the checks, so the tool disappears from the list because it was told
    // to quit and not because it finished by itself.
    t.args = {"30"};
    ASSERT_TRUE(core::put_installed(app.data.path, t));
    // Installed but never launched; the size check below would give 2 if installed tools were
    // listed as running.
    ASSERT_TRUE(core::put_installed(app.data.path, tool_in(app.data.path, "idle")));
    EXPECT_EQ(app.call("running_tools", Json::object()), Json::object());
    ASSERT_TRUE(app.call("launch_tool", Json{{"id", "sleeper"}}));
    // Kept outside the lambda so that the answer that ended the polling can be inspected
    // afterwards.
    Json running;
    ASSERT_TRUE(eventually([&] {
        running = *app.call("running_tools", Json::object());
        return running.contains("sleeper");
    }));
    EXPECT_EQ(running.size(), 1u) << running.dump();
    EXPECT_GT(running["sleeper"].get<int>(), 0);
    auto quit = app.call("quit_tool", Json{{"id", "sleeper"}});
    ASSERT_TRUE(quit) << quit.error();
    EXPECT_EQ((*quit)["image"], "sleeper");
    // The process may take a moment to go after quit_tool has answered, hence the polling.
    EXPECT_TRUE(eventually([&] { return app.call("running_tools", Json::object()) == Json::object(); }));
}

// The refusal names the tool as the catalog does: the cached catalog, else
// the built-in one, else by its id.
TEST(AppCommands, UninstallOfARunningToolNamesItAndSaysToStopIt) {
    struct Case {
        std::string id;
        bool cached;  // the cached catalog lists the id as "Sleepy <id>"
        std::string name;
    };
    // The built-in catalog knows liverant as "Liverant"; a cached one overrides that name; sleeper
    // is in neither, so its id has to serve.
    const std::vector<Case> cases = {
        {"liverant", false, "Liverant"},
        {"liverant", true, "Sleepy liverant"},
        {"sleeper", false, "sleeper"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp app;
        core::InstalledTool t = tool_in(app.data.path, c.id);
        fs::copy_file("/bin/sleep", fs::path(t.path) / t.exe, fs::copy_options::overwrite_existing);
        t.args = {"30"};
        ASSERT_TRUE(core::put_installed(app.data.path, t));
        if (c.cached) {
            // Starts from the built-in catalog so that the cached file is a complete one and
            // differs only in the name under test.
            catalog::Catalog cached = catalog::seed_catalog();
            for (auto& tool : cached.tools)
                if (tool.id == c.id) tool.name = "Sleepy " + c.id;
            write_text(catalog::catalog_cache_path(app.ctx.data_paths()), catalog::write_catalog(cached));
        }
        ASSERT_TRUE(app.call("launch_tool", Json{{"id", c.id}}));
        Json running;
        ASSERT_TRUE(eventually([&] {
            running = *app.call("running_tools", Json::object());
            return running.contains(c.id);
        }));
        const int pid = running[c.id].get<int>();

        auto r = app.call("uninstall_tool", Json{{"id", c.id}});
        ASSERT_FALSE(r);
        // For the cached case and process 4242 the text reads: Sleepy liverant is running. Stop
        // it, then try again (liverant (process 4242) runs from it).
        EXPECT_EQ(r.error(), c.name + " is running. Stop it, then try again (" + c.id + " (process " +
                                 std::to_string(pid) + ") runs from it)");
        EXPECT_TRUE(core::load_registry(app.data.path).tools.contains(c.id));
        // Ends the program and waits until it is gone before the temporary folder it runs from is
        // removed.
        ASSERT_TRUE(app.call("quit_tool", Json{{"id", c.id}}));
        EXPECT_TRUE(eventually([&] { return app.call("running_tools", Json::object()) == Json::object(); }));
    }
}

TEST(AppCommands, UninstallRunsTheAgentHookOnlyWithAgentServerOn) {
    for (bool agent_on : {false, true}) {
        TestApp app;
        core::Settings s;
        s.agentServer = agent_on;
        ASSERT_TRUE(core::write_settings(app.data.path, s));
        std::vector<std::string> calls;
        app.ctx.hooks.after_uninstall = [&](const core::DataPaths&, const std::string& id) { calls.push_back(id); };
        // A folder without a registry record: uninstalling still succeeds and deletes it, so the
        // hook's behaviour can be tested without a full install.
        write_text(app.data / "tools" / "gone" / "f", "x");
        auto r = app.call("uninstall_tool", Json{{"id", "gone"}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(fs::exists(app.data / "tools" / "gone"));
        EXPECT_EQ(calls, agent_on ? std::vector<std::string>{"gone"} : std::vector<std::string>{});
    }
}

TEST(AppCommands, DetectAndAdoptAnswerJsonShapes) {
    TestApp app;
    TempDir place;
    // Both variables point at folders that do not exist, so applications installed on the machine
    // running the test cannot be found in place of the fixture.
    ScopedEnv dirs("XDG_DATA_DIRS", (place.path / "none").string());
    ScopedEnv home("XDG_DATA_HOME", (place.path / "none-home").string());
    write_text(place / "Fabricor" / "Fabricor.exe", build_pe(PeSpec{true, true, {5, 6, 7, 8}}));
    const std::string exe = (place / "Fabricor" / "Fabricor.exe").string();
    catalog::CatalogTool t;
    t.id = "fabricor";
    t.name = "Fabricor";
    t.version = "2.1.0";
    t.exe = "bin/Fabricor.exe";
    // The second list holds the fixture's full path, and the answer's source "path" confirms that
    // this is what matched.
    t.detect = catalog::Detect{{"fabricor"}, {exe}, {}};
    Json tool = catalog::catalog_tool_to_json(t);

    auto found = app.call("detect_tool", Json{{"tool", tool}});
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->dump(), "{\"exe\":\"" + exe + "\",\"version\":\"5.6.7.8\",\"dataDir\":null,\"source\":\"path\"}");

    struct Case {
        Json version;  // null, a string, or absent (discarded)
        std::string want;
    };
    // Without a version from the caller the record takes the file's own.
    const Case cases[] = {{Json(nullptr), "5.6.7.8"}, {Json("9.9"), "9.9"}, {Json::value_t::discarded, "5.6.7.8"}};
    for (const auto& c : cases) {
        Json args{{"tool", tool}, {"path", exe}};
        // Null and a missing member are different requests, so the discarded value stands for
        // leaving "version" out altogether. Both must fall back to 5.6.7.8.
        if (!c.version.is_discarded()) args["version"] = c.version;
        auto rec = app.call("adopt_tool", args);
        ASSERT_TRUE(rec) << rec.error();
        EXPECT_EQ((*rec)["version"], c.want);
        EXPECT_EQ((*rec)["external"], true);
        // The record keeps the folder that holds the program, although the caller passed the
        // program's own path.
        EXPECT_EQ((*rec)["path"], (place / "Fabricor").string());
        // The rounds share one registry, so each adoption also has to replace the version stored
        // by the round before.
        EXPECT_EQ(core::load_registry(app.data.path).tools.at("fabricor").version, c.want);
    }
    // The path exists but is a folder, which is refused in the same words as a missing file.
    auto refused = app.call("adopt_tool", Json{{"tool", tool}, {"path", place.path.string()}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "That file does not exist");
}

TEST(AppCommands, UpdaterInstallWithoutACheckHasNothingPending) {
    TestApp app;
    auto r = app.call("updater_install", Json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No launcher update is pending");
    // A check without a configured key offers nothing and says why.
    auto check = app.call("updater_check", Json::object());
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), "No updater public key is configured");
}

}  // namespace
}  // namespace gl::test
