// The launcher's agent tools run against real parts: a local channel with
// zip packages of the sample suite tool, a temporary data folder, and the
// sample tool's own agent server as the other side of the handshake.
#include "agent/loopback.hpp"
#include "agent/server.hpp"
#include "agent_tools/agent_tools.hpp"
#include "agent_tools/handshake.hpp"
#include "catalog/catalog.hpp"
#include "core/util.hpp"
#include "install/install.hpp"
#include "platform/platform.hpp"
#include "support/channel.hpp"
#include "support/flood.hpp"
#include "support/support.hpp"
#include "support/zip.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>

namespace gl {
namespace {

using agent::CallResult;
using test::ScopedEnv;
using test::TempDir;

std::string sha256_of(const fs::path& file) {
    std::string bytes = test::read_text(file);
    auto digest = platform::sha256(bytes);
    return digest ? core::hex_lower(digest->data(), digest->size()) : std::string("(no digest: " + digest.error() + ")");
}

// The sample tool as it is installed: its program file in the package.
const std::string kSampleExe = std::string("bin/sample") + platform::exe_suffix();

// "(ok)" stands in when there is no error, so a call that succeeds against expectation fails the
// comparison with readable text instead of dereferencing an empty optional.
std::string error_code(const CallResult& r) { return r.error ? r.error->code : "(ok)"; }
std::string error_message(const CallResult& r) { return r.error ? r.error->message : "(ok)"; }
// The first content item's text. Anything else gives "(failed: ...)" with the error's message, so
// a mismatch in a test's output shows at once why the call failed; a call that is ok but has no
// content gives "(failed: (ok))".
std::string summary(const CallResult& r) {
    return r.ok && r.content && !r.content->empty() ? r.content->front().text.value_or("") : "(failed: " + error_message(r) + ")";
}

// A data folder, a channel serving the sample tool as "sample", and the ten
// handlers on a table, called the way the server's workers call them.
struct World {
    TempDir tmp;
    fs::path data = tmp / "data";
    ScopedEnv data_env{"GEARLOFT_DATA_DIR", core::path_text(data)};
    ScopedEnv agent_env{"GEARLOFT_AGENT_DIR", std::nullopt};
    ScopedEnv home_env{"HOME", core::path_text(tmp / "home")};
#ifdef _WIN32
    // Windows finds the home folder through the user's profile, which no
    // variable moves: the clients' own variables name the same files there.
    ScopedEnv claude_env{"CLAUDE_CONFIG_DIR", core::path_text(tmp / "home")};
    ScopedEnv codex_env{"CODEX_HOME", core::path_text(tmp / "home" / ".codex")};
#else
    ScopedEnv claude_env{"CLAUDE_CONFIG_DIR", std::nullopt};
    ScopedEnv codex_env{"CODEX_HOME", std::nullopt};
#endif
    ScopedEnv bridge_env{"GEARLOFT_MCP_EXE", GEARLOFT_SAMPLE_TOOL_BIN};
    ScopedEnv no_announce{"GEARLOFT_SAMPLE_NO_ANNOUNCE", std::nullopt};
    fs::path channel_dir = tmp / "channel";
    std::unique_ptr<test::ChannelServer> channel;
    bool window = true;
    int wait_seconds = 60;
    std::vector<agent::ToolDef> table;
    std::shared_ptr<agent::EventHub> hub = std::make_shared<agent::EventHub>();
    // The stops the page asks for, shared with the launcher's own installs.
    std::shared_ptr<install::InstallStops> stops = std::make_shared<install::InstallStops>();

    // `channel_delay_ms`: the channel waits this long before every answer.
    explicit World(bool with_channel = true, int channel_delay_ms = 0) {
        // The order counts: the folders first, then the package and catalog in them, then the
        // channel that serves them, and rebuild() last because it asks the channel for its
        // configuration.
        fs::create_directories(tmp / "home");
        fs::create_directories(data);
        fs::create_directories(channel_dir);
        if (with_channel) {
            publish("1.0.0");
            channel = std::make_unique<test::ChannelServer>(
                test::ChannelOptions{.folder = channel_dir, .delay_ms = channel_delay_ms});
        }
        rebuild();
    }
    // Runs before any member is destroyed, so the executable's path, by which the instances are
    // found, still lies in an existing data folder.
    ~World() { kill_instances(); }

    void rebuild() {
        agent_tools::ToolEnvironment env;
        env.data_paths = core::resolve_data_paths;
        if (channel) env.channel = channel->config();
        else env.channel.base_url = "http://127.0.0.1:9";  // nothing listens: the seed answers
        env.agent_dir = [](const core::DataPaths& p) { return p.data / "agent"; };
        env.main_window = [this] { return window; };
        env.launch_wait_seconds = wait_seconds;
        env.install_stops = stops;
        table = agent_tools::launcher_tools(env);
    }

    // Runs the channel anew at `rate` bytes per second for packages (0: full speed).
    void restart_channel(unsigned rate) {
        // The old server ends before the new one starts on the same folder. The handlers still
        // hold the old server's configuration at that point, hence the rebuild; a server started
        // from the old table would keep it, so tests restart the channel before they start one.
        channel.reset();
        channel = std::make_unique<test::ChannelServer>(test::ChannelOptions{.folder = channel_dir, .rate = rate});
        rebuild();
    }

    // Writes the catalog with "sample" at `version`; a `bad_sum` entry fails
    // its checksum; `extra_files` small files make a package that takes long
    // to unpack.
    void publish(const std::string& version, bool bad_sum = false, int extra_files = 0) {
        std::vector<test::ZipEntry> entries = {
            {"readme.txt", "sample tool " + version},
            {"bin/", "", test::ZipEntry::Dir},
            {kSampleExe, test::read_text(GEARLOFT_SAMPLE_TOOL_BIN), test::ZipEntry::File, 0755}};
        for (int i = 0; i < extra_files; ++i) entries.push_back({"data/f" + std::to_string(i) + ".txt", version});
        test::write_zip(channel_dir / "sample.zip", entries);
        catalog::Catalog c;
        c.generated = "2024-05-01";
        catalog::CatalogTool t;
        t.id = "sample";
        t.name = "Sample";
        t.category = "test";
        t.version = version;
        t.file = "sample.zip";
        t.exe = kSampleExe;
        t.sha256 = bad_sum ? std::string(64, 'a') : sha256_of(channel_dir / "sample.zip");
        t.downloadSize = fs::file_size(channel_dir / "sample.zip");
        t.size = t.downloadSize;
        c.tools.push_back(t);
        catalog::CatalogTool soon = t;
        soon.id = "later";
        soon.status = "coming-soon";
        c.tools.push_back(soon);
        test::write_text(channel_dir / "catalog.json", catalog::write_catalog(c));
    }

    // Runs the handler on the caller's thread, without the call registry: no queueing and no
    // time-out of the registry's applies. `state` is the flag the handler watches; passing
    // kCancelled or kTimedOut gives a call that was already ended when its handler began. An
    // unknown name fails the test and answers an empty result.
    CallResult call(const std::string& name, const Json& args, const std::string& call_id = "c1",
                    std::uint8_t state = agent::kRunning) {
        for (auto& d : table)
            if (d.name == name) {
                agent::CallContext ctx{call_id, hub, std::make_shared<std::atomic<std::uint8_t>>(state)};
                return d.handler(args, ctx);
            }
        ADD_FAILURE() << "no tool " << name;
        return {};
    }

    // The reference points into `table`, so it is good until the next rebuild(). There is nothing
    // to refer to for an unknown name, hence the exception where call() records a failure.
    const agent::ToolDef& tool(const std::string& name) const {
        for (const auto& d : table)
            if (d.name == name) return d;
        throw std::runtime_error("no tool " + name);
    }

    fs::path agent_dir() const { return data / "agent"; }
    fs::path exe() const {
        return data / "tools" / "sample" / "bin" / core::path_from_text(std::string("sample") + platform::exe_suffix());
    }
    fs::path discovery() const { return agent_dir() / "sample.json"; }

    std::vector<int> instances() const {
        std::vector<int> pids;
        if (auto p = platform::processes_running(exe()))
            for (auto& e : *p) pids.push_back(e.pid);
        return pids;
    }
    void kill_instances() {
        for (int pid : instances()) {
            (void)platform::signal_process(pid, /*force=*/true);
            platform::wait_process_end(pid, 10000);
        }
    }
    std::vector<agent::AgentEvent> events() {
        std::lock_guard lock(hub->mutex);
        return {hub->log.begin(), hub->log.end()};
    }
};

// ---- the table ----------------------------------------------------------------------

TEST(LauncherTools, DescribePublishesTheToolTableWithItsHash) {
    using namespace std::chrono_literals;
    TempDir dir;
    agent::ServerOptions o;
    o.version = "9.8.7";
    o.agent_dir = dir / "agent";
    o.tools = agent_tools::launcher_tools({});
    auto server = agent::start_server(o);
    ASSERT_TRUE(server) << server.error();
    auto r = agent::loopback_request((*server)->port, (*server)->token, "GET", "/describe", std::nullopt, 5000ms,
                                     30000ms);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->status, 200);
    auto j = core::parse_json(r->body);
    ASSERT_TRUE(j);
    std::vector<std::string> keys;
    for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"tool", "version", "protocol", "schemaHash", "tools"}));
    EXPECT_EQ((*j)["version"], "9.8.7");
    const Json& tools = (*j)["tools"];
    ASSERT_EQ(tools.size(), 10u);

    // The hash is SHA-256 over the compact tools array exactly as sent.
    std::string text = core::dump_compact(tools);
    auto at = r->body.find(R"("tools":)");
    EXPECT_EQ(r->body.substr(at + 8, text.size()), text);
    auto digest = platform::sha256(text);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ((*j)["schemaHash"], "sha256:" + core::hex_lower(digest->data(), digest->size()));

    const auto defs = agent_tools::launcher_tools({});
    const char* names[] = {"catalog.list", "catalog.refresh", "tool.status", "tool.install", "tool.update",
                           "tool.uninstall", "tool.launch", "tool.quit", "agent.enable", "agent.status"};
    for (std::size_t i = 0; i < 10; ++i) {
        const Json& t = tools[i];
        EXPECT_EQ(t["name"], names[i]);
        std::vector<std::string> members;
        for (auto it = t.begin(); it != t.end(); ++it) members.push_back(it.key());
        EXPECT_EQ(members, (std::vector<std::string>{"name", "title", "description", "inputSchema", "outputSchema",
                                                      "annotations"}));
        // The schemas go out exactly as stored, member order included.
        EXPECT_EQ(core::dump_compact(t["inputSchema"]), defs[i].input_schema) << names[i];
        EXPECT_EQ(core::dump_compact(t["outputSchema"]), *defs[i].output_schema) << names[i];
        EXPECT_EQ(t["annotations"]["readOnlyHint"], defs[i].read_only);
    }
    EXPECT_EQ(tools[5]["annotations"]["destructiveHint"], true);
    EXPECT_EQ(tools[6]["annotations"]["idempotentHint"], false);
    EXPECT_EQ(tools[0]["title"], "List the catalog");

    // Any change of a hint, text or schema changes the hash.
    auto base = agent::schema_hash(agent::describe_tools(defs));
    ASSERT_TRUE(base.has_value()) << base.error();
    EXPECT_EQ(*base, (*j)["schemaHash"]);
    auto changed = defs;
    changed[9].idempotent = false;
    EXPECT_NE(agent::schema_hash(agent::describe_tools(changed)), base);
    changed = defs;
    changed[0].input_schema = R"({"type":"object"})";
    EXPECT_NE(agent::schema_hash(agent::describe_tools(changed)), base);
    agent::shutdown_server(**server);
}

// Every row is whole: a handler, a name no other row has, and schemas that
// parse as JSON objects (a schema that does not parse is published as null).
TEST(LauncherTools, EveryRowHasItsHandlerItsOwnNameAndSchemasThatParse) {
    std::set<std::string> names;
    for (const auto& row : agent_tools::launcher_tools({})) {
        EXPECT_TRUE(row.handler) << row.name;
        EXPECT_TRUE(names.insert(row.name).second) << row.name << " comes twice";
        EXPECT_FALSE(row.title.empty()) << row.name;
        EXPECT_FALSE(row.description.empty()) << row.name;
        auto input = core::parse_json(row.input_schema);
        EXPECT_TRUE(input && input->is_object()) << row.name;
        ASSERT_TRUE(row.output_schema) << row.name;
        auto output = core::parse_json(*row.output_schema);
        EXPECT_TRUE(output && output->is_object()) << row.name;
    }
    EXPECT_EQ(names.size(), 10u);
}

// ---- scheduling ---------------------------------------------------------------------

// The real tools through the call registry that /call uses: reading tools run
// side by side, a changing one waits until they are done.
TEST(AgentToolScheduling, ReadsOverlapAndAnInstallWaitsForThem) {
    // Every channel answer takes 1.5 s, so catalog.list (which fetches the
    // catalog into an empty data folder) is in flight while the rest runs.
    World w(true, 1500);
    // Unlike World::call(), this goes through run_call and a registry of the test's own, because
    // the order in which calls are let in is what is being tested.
    auto registry = std::make_shared<agent::CallRegistry>();
    registry->hub = w.hub;
    // The name, id and arguments are copied into the task, while `registry` and `w` are taken by
    // reference. That holds because the destructor of a std::async future waits for its task, and
    // the futures are declared after both and so are destroyed first.
    auto run = [&](const std::string& name, const std::string& id, Json args) {
        return std::async(std::launch::async, [&, name, id, args] {
            return agent::run_call(registry, w.tool(name), id, args, 120000);
        });
    };
    auto list = run("catalog.list", "list", Json::object());
    // The list must have been let in before the others are sent. Otherwise the install could come
    // first and the test would show nothing about waiting.
    ASSERT_TRUE(test::eventually([&] { return agent::registry_load(*registry).busy; }));

    // tool.status (no id: no channel) starts beside the list and answers first.
    auto status = run("tool.status", "status", Json::object()).get();
    EXPECT_TRUE(status.ok) << error_message(status);
    // A zero wait only asks for the state. With launch::async the answer cannot be `deferred`, so
    // `timeout` means the list is still running although the status has already answered.
    EXPECT_EQ(list.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // tool.install is queued until the list has answered.
    auto install = run("tool.install", "install", Json{{"id", "sample"}});
    // With the status answered and the list running, the one queued call is the install. The
    // missing executable then shows that it waits before doing its work, not after.
    ASSERT_TRUE(test::eventually([&] { return agent::registry_load(*registry).queue == 1; }));
    EXPECT_FALSE(fs::exists(w.exe()));
    auto listed = list.get();
    EXPECT_TRUE(listed.ok) << error_message(listed);
    // One, not two: the coming-soon entry that publish() adds is left out of a plain list.
    EXPECT_EQ(summary(listed), "1 tools in the catalog.");
    auto installed = install.get();
    EXPECT_TRUE(installed.ok) << error_message(installed);
    EXPECT_TRUE(fs::exists(w.exe()));
    EXPECT_EQ(agent::registry_load(*registry).queue, 0u);
}

// ---- arguments and refusals ---------------------------------------------------------

TEST(AgentToolArguments, RefusalsCarryTheirCodeAndExactMessage) {
    World w;
    test::write_text(w.data / "settings.json", R"({"updateLauncherOnStart":true,"updateToolsOnStart":true,"closeOnLaunch":false})");
    struct Case {
        std::string tool;
        Json args;
        bool window;
        std::string code;
        std::string message;
    };
    const std::string needs_id = "This call needs a id.";
    const std::string no_window = "The launcher is not running, so that call cannot be carried out.";
    // The rows fix how arguments are read. Ids are trimmed, so " nope " is reported as nope, and a
    // blank, null or numeric id counts as missing. `all` has to be the boolean true: with a blank
    // id, "yes" is neither choice, while {"id":"sample","all":false} names one tool. The
    // tool.launch row has no window and still gets not_found, so the missing install is reported
    // first there.
    const std::vector<Case> cases = {
        {"tool.install", Json::object(), true, "bad_args", needs_id},
        {"tool.install", {{"id", "   "}}, true, "bad_args", needs_id},
        {"tool.install", {{"id", 7}}, true, "bad_args", needs_id},
        {"tool.uninstall", {{"id", "\t \n"}, {"confirm", true}}, true, "bad_args", needs_id},
        {"tool.launch", {{"id", ""}}, true, "bad_args", needs_id},
        {"tool.quit", {{"id", nullptr}}, true, "bad_args", needs_id},
        {"tool.install", {{"id", "sample"}}, false, "internal", no_window},
        {"tool.install", {{"id", " nope "}}, true, "not_found", "The catalog has no tool called nope."},
        {"tool.status", {{"id", "nope"}}, true, "not_found", "The catalog has no tool called nope."},
        {"tool.update", Json::object(), true, "bad_args", "Name one id, or pass all: true. Not both and not neither."},
        {"tool.update", {{"id", "  "}, {"all", "yes"}}, true, "bad_args",
         "Name one id, or pass all: true. Not both and not neither."},
        {"tool.update", {{"id", "sample"}, {"all", true}}, true, "bad_args",
         "Name one id, or pass all: true. Not both and not neither."},
        {"tool.update", {{"all", true}}, false, "internal", no_window},
        {"tool.update", {{"id", "sample"}, {"all", false}}, true, "not_found",
         "sample is not installed. Install it first with tool.install."},
        {"tool.uninstall", {{"id", "sample"}}, true, "not_found",
         "sample is not installed. Install it first with tool.install."},
        {"tool.launch", {{"id", "sample"}}, false, "not_found",
         "sample is not installed. Install it first with tool.install."},
        {"agent.enable", Json::object(), true, "bad_args", "This call needs enabled: true or enabled: false."},
        {"agent.enable", {{"enabled", 1}}, true, "bad_args", "This call needs enabled: true or enabled: false."},
    };
    for (const auto& c : cases) {
        // No rebuild is needed, since the handlers ask for the window through the World at each
        // call.
        w.window = c.window;
        auto r = w.call(c.tool, c.args);
        EXPECT_FALSE(r.ok) << c.tool << " " << c.args.dump();
        EXPECT_EQ(error_code(r), c.code) << c.tool << " " << c.args.dump();
        EXPECT_EQ(error_message(r), c.message) << c.tool << " " << c.args.dump();
        // A call without an error has already failed the checks above; the test only avoids
        // reading the empty optional and goes on to the next row.
        if (r.error) {
            EXPECT_FALSE(r.error->retryable);
        }
    }
    EXPECT_FALSE(fs::exists(w.data / "tools" / "sample")) << "a refused call changed nothing";
}

TEST(AgentToolPercent, IntegerDivisionOverflowAndCap) {
    struct Case {
        Json payload;
        int pct;
    };
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Integer arithmetic: 199 * 100 / 200 is 99, and 300 of 200 gives 150, capped at 100. A
    // product too large for 64 bits is held at max, so max / 2 of max answers 1 and not 50, while
    // max of max / 50 gives max / (max / 50) = 50. A negative or textual `received`, and a total
    // that is missing, zero, negative or fractional, answer 0.
    const std::vector<Case> cases = {
        {{{"received", 50}, {"total", 200}}, 25},
        {{{"received", 199}, {"total", 200}}, 99},
        {{{"received", 300}, {"total", 200}}, 100},
        {{{"received", -5}, {"total", 200}}, 0},
        {{{"received", 5}, {"total", 0}}, 0},
        {{{"received", 5}, {"total", -1}}, 0},
        {{{"received", 5}, {"total", 1.5}}, 0},
        {{{"received", "5"}, {"total", 10}}, 0},
        {{{"received", max / 2}, {"total", max}}, 1},  // the product overflows: max / max
        {{{"received", max}, {"total", max / 50}}, 50},
        {{{"received", 10}}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(agent_tools::progress_percent(c.payload), c.pct) << c.payload.dump();
}

// ---- catalog ----------------------------------------------------------------------------

TEST(CatalogTools, ListFiltersComingSoonAndRefreshNamesTheSource) {
    // Without a channel the catalog comes from the built-in seed and says so with `offline`. A
    // plain list of it is empty while includeComingSoon gives all of it, so none of the seed's
    // entries passes the plain filter.
    World seed(false);
    auto r = seed.call("catalog.list", Json::object());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(summary(r), "0 tools in the catalog.");
    EXPECT_TRUE(r.structured->at("offline").get<bool>());
    auto all = seed.call("catalog.list", {{"includeComingSoon", true}});
    EXPECT_EQ(all.structured->at("tools").size(), catalog::seed_catalog().tools.size());
    // The text "true" is not the boolean: the filter stays on and the list is empty, with no error
    // for the wrong type.
    EXPECT_EQ(seed.call("catalog.list", {{"includeComingSoon", "true"}}).structured->at("tools").size(), 0u);

    // From here on the process's environment is that of `w`, so `seed` is not called again. It was
    // declared first, so the variables are put back in the reverse order at the end.
    World w;
    r = w.call("catalog.list", Json::object());
    EXPECT_EQ(summary(r), "1 tools in the catalog.");
    const Json& e = r.structured->at("tools").at(0);
    // Walks the entry to pin the order of its keys as well as their names. This order is not
    // alphabetical, so it rests on Json keeping insertion order, as do the comparisons of dump()
    // texts throughout these tests.
    std::vector<std::string> keys;
    for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "version", "status", "category", "size"}));
    EXPECT_EQ(e.at("size"), fs::file_size(w.channel_dir / "sample.zip"));
    EXPECT_EQ(w.call("catalog.list", {{"includeComingSoon", true}}).structured->at("tools").size(), 2u);

    auto refresh = w.call("catalog.refresh", Json::object());
    EXPECT_EQ(summary(refresh), "Catalog 2024-05-01 from channel, 2 tools.");
    // The count here is 2 because a refresh counts all entries, the coming-soon one included.
    EXPECT_EQ(refresh.structured->dump(), R"({"version":"2024-05-01","schema":1,"source":"channel","tools":2})");
}

// ---- install, update, uninstall ------------------------------------------------------------

TEST(LifecycleTools, InstallUpdateAndUninstallThroughTheChannel) {
    // One World carries the tool through its whole life, and each step starts from the state the
    // step before it left. A step moved or removed changes the versions that later steps expect.
    World w;
    // Agent access off: installed, not registered.
    auto r = w.call("tool.install", {{"id", " sample "}}, "install-1");
    ASSERT_TRUE(r.ok) << error_message(r);
    EXPECT_EQ(summary(r), "Installed sample 1.0.0.");
    EXPECT_EQ(r.structured->at("path"), core::path_text(w.data / "tools" / "sample"));
    EXPECT_EQ(r.structured->at("clients").dump(), R"({"registered":false,"reason":"agent access is off"})");
    EXPECT_TRUE(fs::exists(w.exe()));

    // Progress of that call: its id, never decreasing, ending at 100.
    std::vector<int> pcts;
    // The call id given to the install picks out its own events, since the hub's log is shared by
    // all calls of this World.
    for (const auto& e : w.events())
        if (e.callId == "install-1" && e.kind == "progress") pcts.push_back(*e.pct);
    // Stops here if empty, because back() below needs at least one element.
    ASSERT_FALSE(pcts.empty());
    EXPECT_TRUE(std::is_sorted(pcts.begin(), pcts.end()));
    EXPECT_EQ(pcts.back(), 100);

    // All current: skipped.
    r = w.call("tool.update", {{"all", true}});
    ASSERT_TRUE(r.ok) << error_message(r);
    EXPECT_EQ(summary(r), "0 updated, 1 skipped, 0 failed.");
    EXPECT_EQ(r.structured->dump(),
              R"({"updated":[],"skipped":[{"id":"sample","reason":"already current"}],"failed":[]})");

    // A named current id is reinstalled.
    r = w.call("tool.update", {{"id", "sample"}, {"all", false}});
    // Before and after are the same version: naming an id asks for the reinstall, whereas `all`
    // skips a tool that is current. `all: false` beside the id changes nothing.
    EXPECT_EQ(summary(r), "1 updated, 0 skipped, 0 failed.");
    EXPECT_EQ(r.structured->at("updated").dump(), R"([{"id":"sample","before":"1.0.0","after":"1.0.0"}])");

    // A call cancelled before it began updates nothing and says so.
    w.publish("2.0.0");
    // The context is already cancelled when the handler starts. The message names no tool because
    // none had been begun; an update stopped during a tool names that tool and the version that
    // stays.
    r = w.call("tool.update", {{"all", true}}, "c2", agent::kCancelled);
    EXPECT_EQ(error_code(r), "cancelled");
    EXPECT_EQ(error_message(r), "Cancelled the update.");
    EXPECT_EQ(core::load_registry(w.data).tools.at("sample").version, "1.0.0");

    // Every to-do failing: the summary is the error.
    w.publish("2.0.0", /*bad_sum=*/true);
    // The one tool to update has a wrong checksum. With nothing updated and something failed, the
    // call as a whole is an error and the counts become its message.
    r = w.call("tool.update", {{"all", true}});
    EXPECT_EQ(error_code(r), "tool_failed");
    EXPECT_EQ(error_message(r), "0 updated, 0 skipped, 1 failed.");

    // The same version with its true digest. The update that follows reports 1.0.0 as `before`,
    // which shows that the failed attempt left the record alone.
    w.publish("2.0.0");
    r = w.call("tool.update", {{"all", true}});
    EXPECT_EQ(r.structured->at("updated").dump(), R"([{"id":"sample","before":"1.0.0","after":"2.0.0"}])");

    // Status of the installed tool.
    r = w.call("tool.status", Json::object());
    EXPECT_EQ(summary(r), "1 tools installed.");
    const Json& st = r.structured->at("tools").at(0);
    // Here `path` is the executable, whereas tool.install answers the tool's folder. The fields
    // for a running instance are present as null when there is none, and comparing the dump checks
    // that too.
    EXPECT_EQ(st.dump(), Json({{"id", "sample"}, {"installed", true}, {"version", "2.0.0"},
                               {"path", core::path_text(w.exe())}, {"external", false}, {"runningPid", nullptr},
                               {"agentReachable", false}, {"agentPort", nullptr}})
                             .dump());

    // Uninstall needs confirm, then removes the folder and reports the keys.
    const std::string folder = core::path_text(w.data / "tools" / "sample");
    // The text "true" does not confirm. The refusal names the folder that would go, so the caller
    // can see what it is agreeing to.
    r = w.call("tool.uninstall", {{"id", "sample"}, {"confirm", "true"}});
    EXPECT_EQ(error_message(r), "Pass confirm: true to remove " + folder + ".");
    EXPECT_TRUE(fs::exists(w.exe()));
    r = w.call("tool.uninstall", {{"id", "sample"}, {"confirm", true}});
    ASSERT_TRUE(r.ok) << error_message(r);
    EXPECT_EQ(summary(r), "Removed " + folder + ".");
    EXPECT_TRUE(r.structured->at("clients").contains("removed"));
    EXPECT_FALSE(fs::exists(folder));
}

TEST(LifecycleTools, InstallWithAgentAccessOnRegistersTheTool) {
    // With `agentServer` on in the settings and a client file in the home folder, the install also
    // writes client keys. Both are put there before the call; without the setting the same install
    // answers "agent access is off".
    World w;
    test::write_text(w.data / "settings.json",
                     R"({"updateLauncherOnStart":true,"updateToolsOnStart":true,"closeOnLaunch":false,"agentServer":true})");
    test::write_text(w.tmp / "home" / ".claude.json", "{}");
    auto r = w.call("tool.install", {{"id", "sample"}});
    ASSERT_TRUE(r.ok) << error_message(r);
    const Json& c = r.structured->at("clients");
    EXPECT_EQ(c.at("registered"), true) << c.dump();
    // Two keys: the launcher's own and the tool's. The uninstall at the end takes out the tool's
    // key alone, as the launcher is still there to be reached.
    EXPECT_EQ(c.at("added"), Json::array({"gearloft", "gearloft-sample"})) << c.dump();
    auto status = w.call("agent.status", Json::object());
    EXPECT_EQ(summary(status), "Agent access is on, consent from settings.");
    // Neither the launcher nor the tool runs an agent server in this data folder, so both entries
    // are present but not live and carry no port or pid.
    EXPECT_EQ(status.structured->at("handshakes").dump(),
              R"([{"tool":"gearloft","live":false},{"tool":"sample","live":false}])");
    r = w.call("tool.uninstall", {{"id", "sample"}, {"confirm", true}});
    EXPECT_EQ(r.structured->at("clients").at("removed"), Json::array({"gearloft-sample"}));
}

TEST(LifecycleTools, AdoptedCopyNeedsConfirmAndKeepsItsFiles) {
    World w;
    fs::path own = w.tmp / "own copy";
    fs::create_directories(own / "bin");
    test::write_text(own / "bin" / "tool", "x");
    core::InstalledTool rec;
    rec.id = "sample";
    rec.version = "0.9";
    rec.path = core::path_text(own);
    rec.exe = "bin/tool";
    rec.external = true;
    ASSERT_TRUE(core::put_installed(w.data, rec));
    // Its status names the version adoption recorded, and none for a copy
    // whose version could not be read.
    EXPECT_EQ(summary(w.call("tool.status", {{"id", "sample"}})), "sample 0.9 is installed.");
    rec.version = "";
    ASSERT_TRUE(core::put_installed(w.data, rec));
    EXPECT_EQ(summary(w.call("tool.status", {{"id", "sample"}})), "sample is installed.");
    const std::string target = "the registry entry for sample (your own copy at " + core::path_text(own) + " stays)";
    auto r = w.call("tool.uninstall", {{"id", "sample"}});
    EXPECT_EQ(error_code(r), "bad_args");
    EXPECT_EQ(error_message(r), "Pass confirm: true to remove " + target + ".");
    r = w.call("tool.update", {{"all", true}});
    EXPECT_EQ(r.structured->at("skipped").dump(), R"([{"id":"sample","reason":"your own copy"}])");
    r = w.call("tool.uninstall", {{"id", "sample"}, {"confirm", true}});
    EXPECT_EQ(summary(r), "Removed " + target + ".");
    EXPECT_TRUE(fs::exists(own / "bin" / "tool"));
}

// ---- handshake -----------------------------------------------------------------------------

// A sample tool in agent mode, started directly; its discovery file is in `dir`.
// A real agent server on loopback serving the world's agent tool table.
std::expected<std::shared_ptr<agent::AgentServer>, std::string> start_table_server(const World& w) {
    // The table is copied here, so a rebuild() of the world afterwards does not reach this server;
    // restart the channel first. The handlers inside still point back to the world, which has to
    // outlive the server. Its discovery record goes to a folder of its own, apart from the data
    // folder's agent records.
    agent::ServerOptions options;
    options.version = "1.0.0";
    options.agent_dir = w.tmp / "server";
    options.tools = w.table;
    return agent::start_server(std::move(options));
}

// The server writes its record where the world's agent.status looks for it. That call runs on the
// test's own thread and not through the flooded server, so it shows whether the record is still
// held live while connections are short. The health probe at the end does go over the network,
// with the flood still in place.
TEST(Handshake, ALauncherUnderAFloodOfConnectionsStaysDiscoverable) {
    World w;
    agent::ServerOptions options;
    options.version = "1.0.0";
    options.agent_dir = w.agent_dir();
    options.tools = w.table;
    auto server = agent::start_server(std::move(options));
    ASSERT_TRUE(server) << server.error();
    const auto& s = **server;
    // Idle connections without the token and streams that are never read.
    test::Flood flood(s.port, {.idle = 200, .slow = 0, .streams = 150, .token = s.token});
    // Compared as text, so a live entry must have just these four members in this order, with the
    // port and pid of the server itself.
    const Json entry = {{"tool", "gearloft"}, {"live", true}, {"port", s.port}, {"pid", s.pid}};
    // Over more than one head deadline, so that the server closes and the
    // flood opens connections meanwhile.
    for (int i = 0; i < 3; ++i) {
        auto status = w.call("agent.status", Json::object());
        ASSERT_TRUE(status.ok) << error_message(status);
        EXPECT_EQ(status.structured->at("handshakes").at(0).dump(), entry.dump()) << "round " << i;
        EXPECT_TRUE(fs::exists(s.discovery_file)) << "round " << i;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_TRUE(agent_tools::probe_health(s.port, s.token));
    agent::shutdown_server(**server);
}

// The sample tool in agent mode, announcing itself in `dir`, without a
// window. `windowed`: on Windows with its window, which is what a polite
// stop closes there (Linux stops it with SIGTERM either way).
struct AgentTool {
    int pid = -1;
    std::shared_ptr<platform::ChildExit> exit;
    AgentTool(const fs::path& dir, std::vector<std::pair<std::string, std::string>> env = {}, bool windowed = false) {
        platform::StartRequest request;
        request.program = core::path_from_text(GEARLOFT_SAMPLE_TOOL_BIN);
        request.args = {"--agent"};
#ifndef _WIN32
        windowed = false;
#endif
        if (!windowed) request.args.push_back("--background");
        request.env = std::move(env);
        request.env.emplace_back("GEARLOFT_AGENT_DIR", core::path_text(dir));
        request.null_input = true;
        auto started = platform::start_child(request);
        if (!started) throw std::runtime_error("cannot start the sample tool: " + started.error());
        pid = started->pid;
        exit = started->exit;
    }
    ~AgentTool() { stop(); }
    // Ends the tool at once (no clean exit: its record stays behind).
    void stop() {
        if (pid <= 0) return;
        (void)platform::signal_process(pid, /*force=*/true);
        platform::wait_child_exit(*exit);
        pid = -1;
    }
};

TEST(Handshake, OnlyAGoneProcessMakesARecordStale) {
    TempDir dir;
    AgentTool tool(dir.path);
    const fs::path file = dir / "sample.json";
    ASSERT_TRUE(test::eventually([&] { return fs::exists(file); }));
    const Json real = *core::parse_json(test::read_text(file));
    auto live = agent_tools::live_handshake(dir.path, "sample");
    ASSERT_TRUE(live);
    EXPECT_EQ(live->pid, static_cast<std::uint32_t>(tool.pid));
    EXPECT_EQ(agent_tools::handshake_entry(dir.path, "sample").dump(),
              Json({{"tool", "sample"}, {"live", true}, {"port", real["port"]}, {"pid", tool.pid}}).dump());
    // The health probe answers the tool's pid behind its token, and nothing without it.
    auto health = agent_tools::probe_health(live->port, live->token);
    ASSERT_TRUE(health);
    EXPECT_EQ(core::parse_json(*health)->at("pid"), tool.pid);
    EXPECT_FALSE(agent_tools::probe_health(live->port, "wrong"));

    // A launcher's agent server that answers every connection 503.
    agent::ServerOptions full;
    full.agent_dir = dir / "busy";
    full.max_connections = 0;
    auto busy = agent::start_server(full);
    ASSERT_TRUE(busy) << busy.error();
    EXPECT_FALSE(agent_tools::probe_health((*busy)->port, (*busy)->token));

    // A dead process for a pid: a child that has ended and been reaped.
    platform::StartRequest quick;
    quick.program = core::path_from_text(GEARLOFT_SAMPLE_TOOL_BIN);
    quick.args = {"--background", "--exit-after-ms", "0"};
    quick.null_input = true;
    auto ended = platform::start_child(quick);
    ASSERT_TRUE(ended) << ended.error();
    ASSERT_EQ(platform::wait_child_exit_for(*ended->exit, 60000), 0);
    const int dead = ended->pid;
    const auto self = platform::current_pid();

    struct Case {
        std::string name;
        std::function<std::string(Json)> content;
        bool live;
        bool deleted;
    };
    const std::vector<Case> cases = {
        {"process gone", [&](Json j) { j["pid"] = dead; return j.dump(); }, false, true},
        {"pid zero", [&](Json j) { j["pid"] = 0; return j.dump(); }, false, true},
        // A running process keeps its record whatever its port says.
        {"another live pid answers the port", [&](Json j) { j["pid"] = self; return j.dump(); }, true, false},
        {"wrong token", [&](Json j) { j["token"] = "nope"; return j.dump(); }, true, false},
        {"nothing listens", [&](Json j) { j["port"] = 9; return j.dump(); }, true, false},
        {"a server answering 503",
         [&](Json j) {
             j["pid"] = self;
             j["port"] = (*busy)->port;
             j["token"] = (*busy)->token;
             return j.dump();
         },
         true, false},
        // Unreadable records are left alone.
        {"port zero", [&](Json j) { j["port"] = 0; return j.dump(); }, false, false},
        {"no token", [&](Json j) { j.erase("token"); return j.dump(); }, false, false},
        {"pid is text", [&](Json j) { j["pid"] = "1"; return j.dump(); }, false, false},
        {"not JSON", [&](Json) { return std::string("{not json"); }, false, false},
    };
    for (const auto& c : cases) {
        const fs::path other = dir / "other.json";
        test::write_text(other, c.content(real));
        auto found = agent_tools::live_handshake(dir.path, "other");
        EXPECT_EQ(found.has_value(), c.live) << c.name;
        if (c.live) {
            EXPECT_TRUE(agent_tools::handshake_is_live(*found)) << c.name;
            const Json entry = agent_tools::handshake_entry(dir.path, "other");
            EXPECT_EQ(entry.at("live"), true) << c.name;
            EXPECT_EQ(entry.at("pid"), found->pid) << c.name;
        } else {
            EXPECT_EQ(agent_tools::handshake_entry(dir.path, "other").dump(), R"({"tool":"other","live":false})") << c.name;
        }
        EXPECT_EQ(!fs::exists(other), c.deleted) << c.name;
    }
    // The busy server's own record was never touched, nor the tool's.
    EXPECT_TRUE(fs::exists((*busy)->discovery_file));
    EXPECT_TRUE(fs::exists(file));
    agent::shutdown_server(**busy);
    // Once the tool is gone, its record is stale and goes.
    tool.stop();
    EXPECT_FALSE(agent_tools::live_handshake(dir.path, "sample"));
    EXPECT_FALSE(fs::exists(file));
}

TEST(SampleTool, EventsStreamACallsProgressLiveAndEndWithTheTool) {
    TempDir dir;
    AgentTool tool(dir.path, {{"GEARLOFT_SAMPLE_KEEPALIVE_MS", "50"}}, /*windowed=*/true);
    ASSERT_TRUE(test::eventually([&] { return fs::exists(dir / "sample.json"); }));
    auto rec = agent::find_live(dir.path, "sample");
    ASSERT_TRUE(rec);
    using namespace std::chrono_literals;
    using Next = agent::LoopbackEventStream::Next;
    auto stream = agent::LoopbackEventStream::open(rec->port, rec->token, 0, 5000ms);
    ASSERT_TRUE(stream) << stream.error();
    Json event;
    // Open and quiet: keep-alive comments only.
    EXPECT_EQ(stream->next(200ms, event), Next::Idle);

    // A long call: its first progress events arrive while it still runs.
    auto call = std::async(std::launch::async, [&] {
        return agent::loopback_request(rec->port, rec->token, "POST", "/call",
                                       R"({"id":"w1","tool":"sample.work","args":{"steps":100,"stepMs":100}})",
                                       5000ms, 120000ms);
    });
    auto next_event = [&] {
        for (int i = 0; i < 300; ++i)
            if (auto n = stream->next(100ms, event); n != Next::Idle) return n;
        return Next::Idle;
    };
    for (int step = 1; step <= 2; ++step) {
        ASSERT_EQ(next_event(), Next::Event) << stream->reason();
        EXPECT_EQ(event.at("kind"), "progress");
        EXPECT_EQ(event.at("callId"), "w1");
        EXPECT_EQ(event.at("pct"), step);
        EXPECT_EQ(event.at("message"), "Step " + std::to_string(step) + " of 100");
    }
    EXPECT_EQ(call.wait_for(0s), std::future_status::timeout) << "the events came while the call ran";
    auto cancel = agent::loopback_request(rec->port, rec->token, "POST", "/cancel", R"({"id":"w1"})", 5000ms, 30000ms);
    ASSERT_TRUE(cancel) << cancel.error();
    ASSERT_EQ(call.wait_for(60s), std::future_status::ready);
    auto answer = call.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_NE(answer->body.find("cancelled"), std::string::npos) << answer->body;

    // A stream opened later replays from `since`.
    auto replay = agent::LoopbackEventStream::open(rec->port, rec->token, 1, 5000ms);
    ASSERT_TRUE(replay) << replay.error();
    Json first;
    ASSERT_EQ(replay->next(30000ms, first), Next::Event) << replay->reason();
    EXPECT_EQ(first.at("seq"), 2);

    // The stream ends when the tool stops (asked politely: a clean exit that
    // also removes its own discovery record).
    auto asked = platform::signal_process(tool.pid, /*force=*/false);
    ASSERT_TRUE(asked) << asked.error();
    Next n;
    while ((n = next_event()) == Next::Event) {
    }
    EXPECT_EQ(n, Next::Ended);
    EXPECT_NE(stream->reason(), "");
    EXPECT_EQ(platform::wait_child_exit_for(*tool.exit, 60000), 0);
    tool.pid = -1;
    EXPECT_FALSE(fs::exists(dir / "sample.json"));
}

// ---- launch and quit --------------------------------------------------------------------------

TEST(LaunchTool, AgentLaunchReuseQuitAndRefusals) {
    World w;
    ASSERT_TRUE(w.call("tool.install", {{"id", "sample"}}).ok);

    // A discovery file of a dead process: tool.status removes it.
    fs::create_directories(w.agent_dir());
    test::write_text(w.discovery(), R"({"tool":"sample","pid":999999999,"port":9,"token":"t"})");
    auto r = w.call("tool.status", {{"id", "sample"}});
    EXPECT_EQ(summary(r), "sample 1.0.0 is installed.");
    EXPECT_EQ(r.structured->at("tools").at(0).at("agentReachable"), false);
    EXPECT_FALSE(fs::exists(w.discovery()));

    // Agent launch: waits for the port, with progress 10 then 100.
    r = w.call("tool.launch", {{"id", "sample"}, {"agent", true}}, "launch-1");
    ASSERT_TRUE(r.ok) << error_message(r);
    const auto port = r.structured->at("port").get<int>();
    const auto pid = r.structured->at("pid").get<int>();
    EXPECT_EQ(summary(r), "Started sample with its agent server on port " + std::to_string(port) + ".");
    EXPECT_EQ(r.structured->dump(), Json({{"pid", pid}, {"port", port}, {"started", true}, {"attached", false},
                                          {"background", false}}).dump());
    std::vector<std::pair<int, std::string>> progress;
    for (const auto& e : w.events())
        if (e.callId == "launch-1") progress.emplace_back(*e.pct, e.message);
    EXPECT_EQ(progress, (std::vector<std::pair<int, std::string>>{
                            {10, "Waiting for sample to open its agent port"}, {100, "Agent port is live"}}));

    r = w.call("tool.status", {{"id", "sample"}});
    const Json& st = r.structured->at("tools").at(0);
    EXPECT_EQ(st.at("runningPid"), pid);
    EXPECT_EQ(st.at("agentReachable"), true);
    EXPECT_EQ(st.at("agentPort"), port);

    // Open with agent access: reused, background ignored, nothing started.
    r = w.call("tool.launch", {{"id", "sample"}, {"background", true}});
    EXPECT_EQ(summary(r), "sample was already open, so the agent is driving that window on port " +
                              std::to_string(port) + ".");
    EXPECT_EQ(r.structured->dump(), Json({{"pid", pid}, {"port", port}, {"started", false}, {"attached", true},
                                          {"background", false}}).dump());
    EXPECT_EQ(w.instances().size(), 1u);

    // Quit removes the discovery file. It names the program's file (on
    // Windows with its ".exe").
    r = w.call("tool.quit", {{"id", "sample"}});
    const std::string image = std::string("sample") + platform::exe_suffix();
    EXPECT_EQ(summary(r), "Closed " + image + ".");
    EXPECT_EQ(r.structured->dump(), Json({{"closed", image}, {"forced", false}}).dump());
    EXPECT_FALSE(fs::exists(w.discovery()));
    ASSERT_TRUE(test::eventually([&] { return w.instances().empty(); }));
    EXPECT_EQ(error_code(w.call("tool.quit", {{"id", "sample"}, {"force", true}})), "tool_failed");

    // Open without agent access: an agent launch is refused, a plain one starts a second instance.
    r = w.call("tool.launch", {{"id", "sample"}});
    ASSERT_TRUE(r.ok) << error_message(r);
    const int plain = r.structured->at("pid").get<int>();
    EXPECT_EQ(summary(r), "Started sample.");
    EXPECT_EQ(r.structured->dump(),
              Json({{"pid", plain}, {"started", true}, {"background", false}, {"attached", false}}).dump());
    ASSERT_TRUE(test::eventually([&] { return w.instances().size() == 1; }));
    r = w.call("tool.launch", {{"id", "sample"}, {"agent", true}});
    EXPECT_EQ(error_code(r), "app_not_running");
    EXPECT_EQ(error_message(r), "sample is open as pid " + std::to_string(plain) +
                                    " but without agent access, so it has no port to drive. Close it, or turn on "
                                    "agent access in Gearloft and start it again.");
    r = w.call("tool.launch", {{"id", "sample"}});
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(test::eventually([&] { return w.instances().size() == 2; }));
}

TEST(LaunchTool, ATimeoutOrACancelLeavesTheToolRunning) {
    World w;
    ASSERT_TRUE(w.call("tool.install", {{"id", "sample"}}).ok);
    // The launched tool inherits this variable and announces no port, so the launcher's wait is
    // bound to run out. It is declared after the world and is undone before the world's own
    // variables are.
    ScopedEnv silent{"GEARLOFT_SAMPLE_NO_ANNOUNCE", "1"};
    w.wait_seconds = 1;  // the only seam: the wait's length
    w.rebuild();
    auto r = w.call("tool.launch", {{"id", "sample"}, {"background", true}}, "bg");
    EXPECT_EQ(error_code(r), "timeout");
    // The time-out ends the wait and not the process: the instance is still there, and the message
    // gives its pid so the caller can find it.
    ASSERT_EQ(w.instances().size(), 1u);
    const int pid = w.instances().front();
    EXPECT_EQ(error_message(r), "sample started as pid " + std::to_string(pid) +
                                    " but did not open an agent port within 1 seconds.");
    EXPECT_TRUE(r.error->retryable);
    std::vector<std::string> messages;
    for (const auto& e : w.events())
        if (e.callId == "bg") messages.push_back(e.message);
    EXPECT_EQ(messages, std::vector<std::string>{"Waiting for sample to open its agent port in the background"});
    // Left running, this instance would get the next agent launch refused for being open without
    // agent access, and that launch would not reach its wait.
    w.kill_instances();

    // The call's state is already kTimedOut, so the handler stops waiting without using up its
    // second. Its answer is `cancelled`, unlike the `timeout` above, which is for the launcher's
    // own limit running out.
    r = w.call("tool.launch", {{"id", "sample"}, {"agent", true}}, "c", agent::kTimedOut);
    EXPECT_EQ(error_code(r), "cancelled");
    EXPECT_EQ(error_message(r), "Stopped waiting for sample; it may still be starting.");
    EXPECT_TRUE(test::eventually([&] { return w.instances().size() == 1; }));
}

// ---- cancelling an install or an update through the server ---------------------------

// A POST to the server with its token; answers the body ("" when the
// exchange failed).
std::string post(const agent::AgentServer& server, const std::string& path, const std::string& body) {
    using namespace std::chrono_literals;
    // The answer's limit is a hang guard only.
    auto reply = agent::loopback_request(server.port, server.token, "POST", path, body, 5000ms, 240000ms);
    if (!reply) ADD_FAILURE() << "POST " << path << ": " << reply.error();
    return reply ? reply->body : "";
}

// Everything of the sample tool a data folder and the two clients' files
// hold: the record, the tools and downloads folders' names, each file of
// the tool folder with its digest, and the clients' files' bytes.
std::map<std::string, std::string> sample_state(const World& w) {
    // Each kind of entry has its own prefix in the key, so they cannot collide, and comparing two
    // maps covers additions, removals and changes at once.
    std::map<std::string, std::string> st;
    const auto paths = core::resolve_data_paths();
    auto reg = core::load_registry(w.data);
    if (auto it = reg.tools.find("sample"); it != reg.tools.end())
        st["record"] = core::installed_to_json(it->second).dump();
    // Names at the top level are enough to notice a leftover staging folder or partial download. A
    // folder that does not exist sets `ec` and adds nothing, so a fresh data folder works as well.
    for (const auto& folder : {paths.tools, paths.downloads}) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            st["entry " + core::path_text(it->path())] = "";
    }
    std::error_code ec;
    for (fs::recursive_directory_iterator it(paths.tools / "sample", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        st["file " + core::path_text(it->path())] = it->is_regular_file() ? sha256_of(it->path()) : "folder";
    // "(none)" keeps a missing file apart from an empty one, so a client file created by a
    // cancelled call shows up as a difference.
    for (const auto& file : {w.tmp / "home" / ".claude.json", w.tmp / "home" / ".codex" / "config.toml"})
        st["client " + core::path_text(file)] = fs::exists(file) ? test::read_text(file) : "(none)";
    return st;
}

// The number of readers that unpack a package, set for a scope and put back
// to the default when it ends, also when an assertion ends a test early.
struct UnpackReaders {
    explicit UnpackReaders(int readers) { install::set_unpack_readers(readers); }
    ~UnpackReaders() { install::set_unpack_readers(0); }
    UnpackReaders(const UnpackReaders&) = delete;
    UnpackReaders& operator=(const UnpackReaders&) = delete;
};

// A cancel posted while the call downloads or unpacks: the answer says
// cancelled, the data folder and the clients' files are as they were (for
// an update, the installed version whole), and no progress of the call
// follows the cancel.
TEST(CancelTools, InstallAndUpdateLeaveNothingBehind) {
    struct Case {
        const char* name;
        bool update;               // sample 1.0.0 with its client keys is there first
        unsigned rate;             // the channel's pace for packages while the call runs
        int files;                 // small files in the new package: a long unpack
        const char* cancel_after;  // the call's progress message that brings the cancel
        int min_pct;               // ... once it reports at least this much
        const char* message;       // of the answer
    };
    const Case cases[] = {
        {"install, during the download", false, 512 * 1024, 0, "Downloading", 1,
         "Cancelled the install of sample. Nothing was changed."},
        {"install, during the unpack", false, 0, 8000, "Unpacking files", 0,
         "Cancelled the install of sample. Nothing was changed."},
        {"update, during the download", true, 512 * 1024, 0, "Downloading", 1,
         "Cancelled the update. sample 1.0.0 stays installed as it was."},
        {"update, during the unpack", true, 0, 8000, "Unpacking files", 0,
         "Cancelled the update. sample 1.0.0 stays installed as it was."},
    };
    // One reader unpacks more slowly and more evenly: the cancel meets it.
    const UnpackReaders one_reader(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        test::write_text(w.data / "settings.json",
                         R"({"updateLauncherOnStart":true,"updateToolsOnStart":true,"closeOnLaunch":false,"agentServer":true})");
        test::write_text(w.tmp / "home" / ".claude.json", "{}");
        fs::create_directories(w.tmp / "home" / ".codex");
        if (c.update) {
            auto first = w.call("tool.install", {{"id", "sample"}});
            ASSERT_TRUE(first.ok) << error_message(first);
            ASSERT_EQ(first.structured->at("clients").at("added"), Json::array({"gearloft", "gearloft-sample"}));
        }
        const auto before = sample_state(w);

        w.publish(c.update ? "2.0.0" : "1.0.0", false, c.files);
        w.restart_channel(c.rate);
        auto server = start_table_server(w);
        ASSERT_TRUE(server) << server.error();
        const agent::AgentServer& srv = **server;

        const std::string tool = c.update ? "tool.update" : "tool.install";
        auto answer = std::async(std::launch::async, [&] {
            return post(srv, "/call", R"({"id":"x1","tool":")" + tool + R"(","args":{"id":"sample"}})");
        });
        auto reached = [&] {
            std::lock_guard lock(srv.hub->mutex);
            for (const auto& e : srv.hub->log)
                if (e.callId == "x1" && e.message == c.cancel_after && e.pct >= c.min_pct) return true;
            return false;
        };
        ASSERT_TRUE(test::eventually(reached, std::chrono::seconds(120)));
        EXPECT_EQ(post(srv, "/cancel", R"({"id":"x1"})"), R"({"ok":true})");
        std::uint64_t at_cancel = 0;
        {
            std::lock_guard lock(srv.hub->mutex);
            at_cancel = srv.hub->last_seq;
        }

        auto body = core::parse_json(answer.get());
        ASSERT_TRUE(body) << "no answer";
        EXPECT_EQ(body->dump(), Json({{"ok", false},
                                      {"error", {{"code", "cancelled"}, {"message", c.message}, {"retryable", false}}}})
                                    .dump());
        {
            std::lock_guard lock(srv.hub->mutex);
            for (const auto& e : srv.hub->log)
                EXPECT_FALSE(e.callId == "x1" && e.seq > at_cancel) << "progress after the cancel: " << e.message;
        }
        agent::shutdown_server(**server);
        // A download stopped halfway stays for the next try, with its note;
        // an unpack stopped drops the package it read.
        const auto downloads = core::resolve_data_paths().downloads;
        EXPECT_EQ(fs::exists(downloads / "sample.part.json"), c.rate > 0);
        fs::remove(downloads / "sample.part.json");
        fs::remove(downloads / "sample.part");
        EXPECT_EQ(sample_state(w), before);
    }
}

// The page's Cancel reaches an install an agent started: the call fails with
// the install's cancelled text and nothing is installed; the next call goes
// through.
TEST(CancelTools, ThePagesCancelStopsAnAgentsInstall) {
    // No agent server here: the handler runs on a second thread and its call state stays kRunning,
    // so the stop can only arrive through the shared `stops` object.
    World w;
    w.restart_channel(256 * 1024);
    // Answers whether there was an install to stop. A request made too early is not kept either,
    // as the install started next does get as far as downloading.
    EXPECT_FALSE(w.stops->request("sample"));  // nothing runs yet
    auto answer = std::async(std::launch::async, [&] { return w.call("tool.install", {{"id", "sample"}}); });
    const auto downloads = core::resolve_data_paths().downloads;
    ASSERT_TRUE(test::eventually(
        [&] {
            std::error_code ec;
            // For a missing file file_size sets `ec` and returns the largest value, which is
            // greater than 0. The check of `ec` after it is what keeps the wait going until the
            // file exists and holds bytes.
            return fs::file_size(downloads / "sample.part", ec) > 0 && !ec;
        },
        std::chrono::seconds(60)));
    EXPECT_TRUE(w.stops->request("sample"));
    auto r = answer.get();
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(error_message(r), install::kInstallCancelled);
    EXPECT_FALSE(core::load_registry(w.data).tools.contains("sample"));
    EXPECT_FALSE(fs::exists(w.data / "tools" / "sample"));

    // The same stops object serves this call, so its success shows that the earlier request ended
    // with the install it was meant for.
    w.restart_channel(0);
    auto again = w.call("tool.install", {{"id", "sample"}});
    ASSERT_TRUE(again.ok) << error_message(again);
}

// An update of all tools cancelled during its second tool: the first stays
// updated, the second as it was, and the answer says which is which.
TEST(CancelTools, UpdateAllStopsBetweenTools) {
    World w;
    // Two tools: "sample" in a small package, "sample2" in a large one.
    auto publish_two = [&](const std::string& version) {
        test::write_zip(w.channel_dir / "small.zip", {{kSampleExe, "#!/bin/sh\n", test::ZipEntry::File, 0755}, {"version.txt", version}});
        test::write_zip(w.channel_dir / "large.zip",
                        {{kSampleExe, test::read_text(GEARLOFT_SAMPLE_TOOL_BIN), test::ZipEntry::File, 0755},
                         {"version.txt", version}});
        catalog::Catalog c;
        c.generated = "2024-05-02";
        for (auto [id, file] : {std::pair{"sample", "small.zip"}, {"sample2", "large.zip"}}) {
            catalog::CatalogTool t;
            t.id = id;
            t.name = id;
            t.category = "test";
            t.version = version;
            t.file = file;
            t.exe = kSampleExe;
            t.sha256 = sha256_of(w.channel_dir / file);
            t.downloadSize = t.size = fs::file_size(w.channel_dir / file);
            c.tools.push_back(t);
        }
        test::write_text(w.channel_dir / "catalog.json", catalog::write_catalog(c));
    };
    publish_two("1.0.0");
    for (const char* id : {"sample", "sample2"}) {
        auto installed = w.call("tool.install", {{"id", id}});
        ASSERT_TRUE(installed.ok) << error_message(installed);
    }
    const auto paths = core::resolve_data_paths();
    const std::string second_before = core::installed_to_json(core::load_registry(w.data).tools.at("sample2")).dump();

    publish_two("2.0.0");
    w.restart_channel(512 * 1024);
    auto server = start_table_server(w);
    ASSERT_TRUE(server) << server.error();
    auto answer = std::async(std::launch::async, [&] {
        return post(**server, "/call", R"({"id":"all","tool":"tool.update","args":{"all":true}})");
    });
    // The second tool's package has begun to arrive.
    ASSERT_TRUE(test::eventually(
        [&] {
            std::error_code ec;
            return fs::file_size(paths.downloads / "sample2.part", ec) > 0 && !ec;
        },
        std::chrono::seconds(120)));
    EXPECT_EQ(post(**server, "/cancel", R"({"id":"all"})"), R"({"ok":true})");
    auto body = core::parse_json(answer.get());
    ASSERT_TRUE(body);
    EXPECT_EQ(body->dump(), Json({{"ok", false},
                                  {"error",
                                   {{"code", "cancelled"},
                                    {"message", "Cancelled the update. sample2 1.0.0 stays installed as it was. "
                                                "Updated before the cancel: sample 2.0.0."},
                                    {"retryable", false}}}})
                                .dump());
    agent::shutdown_server(**server);
    auto reg = core::load_registry(w.data);
    EXPECT_EQ(reg.tools.at("sample").version, "2.0.0");
    EXPECT_EQ(core::installed_to_json(reg.tools.at("sample2")).dump(), second_before);
    EXPECT_EQ(test::read_text(w.data / "tools" / "sample2" / "version.txt"), "1.0.0");
    // What had arrived stays for the next try, beside its note.
    EXPECT_TRUE(fs::exists(paths.downloads / "sample2.part.json"));
    EXPECT_FALSE(fs::exists(w.data / "tools" / "sample2.staging"));
}

}  // namespace
}  // namespace gl

namespace gl::test {
namespace {

TEST(AgentEnable, WritesAndRemovesTheKeysAndRecordsConsent) {
    // Agent access needs no catalog, so this World has no channel. With no tool installed, the
    // launcher's own key is the one to write.
    World w(/*with_channel=*/false);
    const fs::path claude = w.tmp / "home" / ".claude.json";
    // The `theme` member belongs to the client. It must survive both the writing and the removal,
    // which shows that the file is edited and not replaced.
    write_text(claude, R"({"theme":"dark"})");

    auto on = w.call("agent.enable", {{"enabled", true}});
    ASSERT_TRUE(on.ok) << error_message(on);
    // Only the start of the summary is compared; what follows the two counts is left open.
    EXPECT_TRUE(summary(on).starts_with("Agent access on: 1 keys written, 0 removed, ")) << summary(on);
    std::vector<std::string> members;
    for (auto& [k, v] : on.structured->items()) members.push_back(k);
    // Pins how many members the answer has, without their names. The dump is printed when the
    // number changes.
    EXPECT_EQ(members.size(), 7u) << on.structured->dump();
    EXPECT_TRUE(core::load_settings(w.data).agentServer);
    auto written = core::parse_json(read_text(claude));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->at("theme"), "dark");
    EXPECT_TRUE(written->at("mcpServers").contains("gearloft")) << written->dump();

    auto off = w.call("agent.enable", {{"enabled", false}});
    ASSERT_TRUE(off.ok) << error_message(off);
    EXPECT_TRUE(summary(off).starts_with("Agent access off: 0 keys written, 1 removed, ")) << summary(off);
    EXPECT_FALSE(core::load_settings(w.data).agentServer);
    auto removed = core::parse_json(read_text(claude));
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->at("theme"), "dark");
    // The default covers both ways of removing the key: `mcpServers` may stay behind as an empty
    // object or be gone altogether.
    EXPECT_FALSE(removed->value("mcpServers", Json::object()).contains("gearloft")) << removed->dump();

    // A client file the writer must not touch fails the call and stays as it was.
    write_text(claude, "[1,2]");
    // The file is valid JSON, but an array has no place for a `mcpServers` member. The call has to
    // fail with a message and leave the bytes as they are, not put an object in their place.
    auto refused = w.call("agent.enable", {{"enabled", true}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(error_code(refused), "tool_failed");
    EXPECT_FALSE(error_message(refused).empty());
    EXPECT_EQ(read_text(claude), "[1,2]");
}

}  // namespace
}  // namespace gl::test
