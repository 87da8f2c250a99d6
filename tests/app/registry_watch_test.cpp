// The watch on the registry of installed tools: every change of
// installed.json's content, whoever makes it, becomes one "installed-changed"
// event within a second; a rewrite of the same bytes becomes none.
#include "app/registry_watch.hpp"

#include "core/data.hpp"
#include "core/events.hpp"
#include "install/install.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

namespace gl::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every "installed-changed" event while it lives, with when it came.
struct ChangeLog {
    std::mutex mutex;
    std::vector<Clock::time_point> seen;
    std::vector<Json> payloads;
    int handle = 0;
    ChangeLog() {
        handle = core::events::listen(core::events::kInstalledChanged, [this](const Json& payload) {
            std::lock_guard lock(mutex);
            seen.push_back(Clock::now());
            payloads.push_back(payload);
        });
    }
    ~ChangeLog() { core::events::unlisten(handle); }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
    Clock::time_point last() {
        std::lock_guard lock(mutex);
        return seen.back();
    }
};

core::DataPaths data_paths(const fs::path& data) {
    core::DataPaths p{data, data / "tools", data / "cache", data / "cache" / "downloads"};
    fs::create_directories(p.tools);
    fs::create_directories(p.downloads);
    return p;
}

core::InstalledTool record(const core::DataPaths& paths, const std::string& id, const std::string& version) {
    write_text(paths.tools / id / "run", "x");
    return {id, version, core::path_text(paths.tools / id), "run", 5, 1, {}, false};
}

// Writes `text` as installed.json from another process, the way the
// launcher's own writes go: a temporary file renamed over the old one.
void write_from_another_process(const fs::path& data, const std::string& text) {
    const fs::path source = data / "next-registry";
    write_text(source, text);
    platform::StartRequest req;
    req.program = "/bin/sh";
    req.args = {"-c", "cp \"$0\" \"$1.writing\" && mv \"$1.writing\" \"$1\"", source.string(),
                (data / "installed.json").string()};
    req.null_input = true;
    auto child = platform::start_child(req);
    ASSERT_TRUE(child) << child.error();
    platform::wait_child_exit(*child->exit);
    ASSERT_EQ(child->exit->code, 0);
}

// Long enough for several looks of the watch: a change it was going to
// report would have been reported by then.
constexpr auto kQuiet = 4 * app::RegistryWatch::kInterval + 300ms;

TEST(RegistryWatch, EachChangeIsOneEventWithinASecondAndSameBytesNone) {
    struct Case {
        std::string name;
        // Changes the registry (or rewrites it) once.
        std::function<void(const core::DataPaths&)> change;
        std::size_t events;
    };
    const std::vector<Case> cases = {
        {"another process writes a new record",
         [](const core::DataPaths& p) {
             core::Registry reg;
             reg.tools["alpha"] = record(p, "alpha", "1.0.0");
             reg.tools["beta"] = record(p, "beta", "2.0.0");
             Json tools = Json::object();
             for (const auto& [id, rec] : reg.tools) tools[id] = core::installed_to_json(rec);
             write_from_another_process(p.data, core::dump_indented(Json{{"tools", tools}}));
         },
         1},
        {"another process rewrites the same bytes",
         [](const core::DataPaths& p) { write_from_another_process(p.data, read_text(p.data / "installed.json")); },
         0},
        {"this process records an install", [](const core::DataPaths& p) {
             ASSERT_TRUE(core::put_installed(p.data, record(p, "beta", "2.0.0")));
         },
         1},
        {"this process writes the registry unchanged",
         [](const core::DataPaths& p) { ASSERT_TRUE(core::write_registry(p.data, core::load_registry(p.data))); }, 0},
        {"a change that keeps the size and the time stamp",
         [](const core::DataPaths& p) {
             const fs::path file = p.data / "installed.json";
             const auto written = fs::last_write_time(file);
             std::string text = read_text(file);
             text[text.find("1.0.0")] = '7';
             ASSERT_TRUE(platform::replace_file(file, text));
             fs::last_write_time(file, written);
         },
         1},
        {"the file is removed", [](const core::DataPaths& p) { fs::remove(p.data / "installed.json"); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const core::DataPaths paths = data_paths(dir.path);
        ASSERT_TRUE(core::put_installed(paths.data, record(paths, "alpha", "1.0.0")));
        app::RegistryWatch watch;
        watch.start(paths.data);
        ChangeLog log;

        c.change(paths);
        const auto changed = Clock::now();
        if (c.events > 0) {
            ASSERT_TRUE(eventually([&] { return log.count() > 0; }, 5s)) << "no event";
            EXPECT_LE(log.last() - changed, 1s) << "the event came late";
        }
        std::this_thread::sleep_for(kQuiet);
        EXPECT_EQ(log.count(), c.events);
        std::lock_guard lock(log.mutex);
        for (const auto& payload : log.payloads) EXPECT_EQ(payload, Json::object());
    }
}

TEST(RegistryWatch, TheStartupSweepsRepairIsOneEvent) {
    TempDir dir;
    const core::DataPaths paths = data_paths(dir.path);
    // A removal cut short: the folder was renamed aside, its record stayed.
    ASSERT_TRUE(core::put_installed(paths.data, record(paths, "alpha", "1.0.0")));
    ASSERT_TRUE(core::put_installed(paths.data, record(paths, "beta", "1.0.0")));
    fs::rename(paths.tools / "alpha", paths.tools / "alpha.removing");
    const std::string before = read_text(paths.data / "installed.json");

    app::RegistryWatch watch;
    watch.start(paths.data);
    ChangeLog log;
    install::startup_sweep(paths);
    ASSERT_NE(read_text(paths.data / "installed.json"), before) << "the sweep repaired nothing";
    ASSERT_TRUE(eventually([&] { return log.count() > 0; }, 5s));
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(log.count(), 1u);
    EXPECT_EQ(core::load_registry(paths.data).tools.count("alpha"), 0u);
}

TEST(RegistryWatch, StopsAtOnceAndReportsNothingAfter) {
    TempDir dir;
    const core::DataPaths paths = data_paths(dir.path);
    app::RegistryWatch watch;
    watch.start(paths.data);
    ChangeLog log;
    // The launcher's exit waits for its threads within a bound: the watch
    // must not hold it up for a look's interval or more.
    const auto asked = Clock::now();
    watch.stop();
    EXPECT_LT(Clock::now() - asked, app::RegistryWatch::kInterval);
    watch.stop();  // again: nothing to stop

    ASSERT_TRUE(core::put_installed(paths.data, record(paths, "alpha", "1.0.0")));
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(log.count(), 0u);

    // Started again, it reports from its new start on.
    watch.start(paths.data);
    ASSERT_TRUE(core::remove_installed(paths.data, "alpha"));
    EXPECT_TRUE(eventually([&] { return log.count() == 1; }, 5s));
}

// What another program leaves where installed.json belongs never blocks the
// watch: a FIFO with no writer and a file far beyond any registry's size are
// one change each, and the watch still stops at once and sees the real file
// come back.
TEST(RegistryWatch, AFifoOrAHugeFileInThePlaceOfTheRegistryNeverBlocksIt) {
    TempDir dir;
    const core::DataPaths paths = data_paths(dir.path);
    const fs::path file = paths.data / "installed.json";
    ASSERT_TRUE(core::put_installed(paths.data, record(paths, "alpha", "1.0.0")));
    app::RegistryWatch watch;
    watch.start(paths.data);
    ChangeLog log;

    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_TRUE(eventually([&] { return log.count() == 1; }, 5s));
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(log.count(), 1u);

    fs::remove(file);
    write_text(file, "{\"tools\": " + std::string(64 << 20, ' ') + "}");
    EXPECT_TRUE(eventually([&] { return log.count() == 2; }, 5s));

    fs::remove(file);
    ASSERT_TRUE(core::put_installed(paths.data, record(paths, "alpha", "1.0.0")));
    EXPECT_TRUE(eventually([&] { return log.count() == 3; }, 5s));
    const auto asked = Clock::now();
    watch.stop();
    EXPECT_LT(Clock::now() - asked, app::RegistryWatch::kInterval);
}

}  // namespace
}  // namespace gl::test
