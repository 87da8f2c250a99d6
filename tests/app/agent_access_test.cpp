// Agent access through the launcher's commands: the agentServer switch in
// save_settings, the agent state the page gets, and the MCP keys of tools
// installed and removed meanwhile, with a fake agent server.
#include "app/agent.hpp"
#include "app/agent_access.hpp"
#include "app/commands.hpp"
#include "app/handoff.hpp"
#include "app/startup.hpp"
#include "core/events.hpp"
#include "core/util.hpp"
#include "mcp/mcp.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

namespace gl::test {
namespace {

using Keys = std::vector<std::string>;

// Stands in for the agent server: runs after a successful start.
struct FakeServer {
    // Empty means the server isn't running. A successful start fills it, stop clears it, and
    // `current` hands it to the launcher, so port, tool count and running state in the tests come
    // from here.
    std::optional<mcp::AgentServerInfo> info;
    // When set, start fails with this text and leaves `info` as it was.
    std::optional<std::string> start_error;
    // `starts` counts attempts, failed ones included, because it goes up before `start_error` is
    // looked at.
    int starts = 0, stops = 0;
};

// A launcher over temporary folders: data, both MCP clients' folders and a
// bridge program, with the agent access hooks registered.
struct AgentApp {
    // Must stay the first member: the environment overrides below build their paths from it, and
    // members are initialised in order of declaration and destroyed in reverse.
    TempDir dir;
    app::Context ctx;
    FakeServer server;
    std::vector<Json> events;
    int listener = 0;
    // `state()` reads this variable and CODEX_HOME back to build the expected file names, so it
    // needs a live AgentApp.
    ScopedEnv claude{"CLAUDE_CONFIG_DIR", (dir / "claude").string()};
    ScopedEnv codex{"CODEX_HOME", (dir / "codex").string()};
    ScopedEnv bridge{"GEARLOFT_MCP_EXE", (dir / "bin" / "gearloft-mcp").string()};
    // Unset, so that a value in the developer's own shell can't count as consent and change the
    // expected state.
    ScopedEnv agent_env{"GEARLOFT_AGENT", std::nullopt};

    explicit AgentApp(Keys args = {}) {
        fs::create_directories(dir / "claude");
        fs::create_directories(dir / "codex");
        write_text(dir / "bin" / "gearloft-mcp", "bridge");
        // This and the lambdas below capture `this`, so an AgentApp must stay where it was built;
        // don't copy or move it.
        ctx.data_paths = [this] {
            core::DataPaths p{dir / "data", dir / "data" / "tools", dir / "data" / "cache", dir / "data" / "cache" / "downloads"};
            fs::create_directories(p.tools);
            fs::create_directories(p.downloads);
            return p;
        };
        ctx.args = std::move(args);
        ctx.agent_server.current = [this] { return server.info; };
        ctx.agent_server.start = [this](const core::DataPaths&) -> std::expected<void, std::string> {
            ++server.starts;
            if (server.start_error) return std::unexpected(*server.start_error);
            // These two numbers come back in the expected states as port 4711 and tools 10. The 10
            // has nothing to do with how many tools a test installs.
            server.info = mcp::AgentServerInfo{4711, 10};
            return {};
        };
        ctx.agent_server.stop = [this] {
            ++server.stops;
            server.info.reset();
        };
        app::register_agent_access(ctx);
        listener = core::events::listen(core::events::kAgentState, [this](const Json& payload) { events.push_back(payload); });
    }
    // The listener pushes into this object's `events`, so it has to go before the object does;
    // otherwise an event in a later test would write to a destroyed vector.
    ~AgentApp() { core::events::unlisten(listener); }

    fs::path data() { return ctx.data_paths().data; }
    // Writes the program file and the registry record directly, without running the after_install
    // hook. Tests that want the keys updated call that hook themselves.
    void install(const std::string& id) {
        core::InstalledTool t;
        t.id = id;
        t.version = "1.0.0";
        t.path = (data() / "tools" / id).string();
        t.exe = id;
        write_text(fs::path(t.path) / t.exe, "x");
        ASSERT_TRUE(core::put_installed(data(), t));
    }
    // Changes one field of the stored settings and saves through the launcher's own command, so a
    // test sees the server start or stop, the key changes and the event together.
    void switch_agent(bool on) {
        core::Settings s = core::load_settings(data());
        s.agentServer = on;
        auto saved = app::save_settings(ctx, s);
        ASSERT_TRUE(saved) << saved.error();
    }
    // Reads the keys back from the client files, so tests check what was written rather than what
    // a call reported.
    mcp::McpStatus status() { return mcp::read_mcp_status(*mcp::resolve_mcp_paths(), {}); }
};

// The agent state the page gets; both clients' files are always named.
Json state(bool enabled, bool running, int port, const char* consent, int tools, Keys clients,
           const std::string& error) {
    const Json files = Json::array(
        {Json{{"client", "Claude Code"}, {"file", (fs::path(*core::env_var("CLAUDE_CONFIG_DIR")) / ".claude.json").string()}},
         Json{{"client", "Codex"}, {"file", (fs::path(*core::env_var("CODEX_HOME")) / "config.toml").string()}}});
    // Protocol and clientFiles are the same in every state; only the parameters vary.
    return Json{{"enabled", enabled}, {"running", running},   {"port", port},     {"consent", consent},
                {"protocol", 1},      {"tools", tools},       {"clients", clients}, {"lastError", error},
                {"clientFiles", files}};
}

// With no setting, flag or environment variable there is no consent, so start-up must neither try
// the server nor send an event.
TEST(AgentAccess, StateRightAfterStartUpWithNothingOn) {
    AgentApp app;
    app::startup_hook(app.ctx, app.ctx.args);
    EXPECT_EQ(app.server.starts, 0);
    EXPECT_TRUE(app.events.empty());
    EXPECT_EQ(app::agent_state(app.ctx), state(false, false, 0, "off", 0, {}, ""));
    // The page's command answers the same object, members in order.
    auto table = app::command_table(app.ctx);
    auto answer = core::find_command(table, "agent_state")->run(Json::object());
    ASSERT_TRUE(answer);
    // Comparing the dumped text also catches a difference in member order.
    EXPECT_EQ(answer->dump(), state(false, false, 0, "off", 0, {}, "").dump());
}

TEST(AgentAccess, SwitchOnWithTwoToolsAndBothClients) {
    AgentApp app;
    app.install("liverant");
    app.install("fabricor");
    app.switch_agent(true);
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0], state(true, true, 4711, "settings", 10, {"Claude Code", "Codex"}, ""));
    const Keys keys{"gearloft", "gearloft-fabricor", "gearloft-liverant"};
    EXPECT_EQ(app.status().client("claude").keys, keys);
    EXPECT_EQ(app.status().client("codex").keys, keys);
    // The same settings again: no switch, no event.
    app.switch_agent(true);
    EXPECT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.server.starts, 1);
}

TEST(AgentAccess, BridgeNotFoundKeepsTheSettingAndSaysWhere) {
    AgentApp app;
    // Declared after `app`, so it hides the fixture's bridge path and is undone before the fixture
    // goes.
    ScopedEnv no_bridge("GEARLOFT_MCP_EXE", std::nullopt);
    // This folder is never created, so the lookup there fails, and its path is the one the error
    // has to name.
    app.ctx.dev_dir = app.dir / "dev";
    // A key registered earlier stays visible as a client.
    write_text(app.dir / "claude" / ".claude.json", R"({"mcpServers": {"gearloft": {"command": "old"}}})");
    app.switch_agent(true);
    ASSERT_EQ(app.events.size(), 1u);
    const std::string where = (app.dir / "dev" / "agent" / "dist" / "gearloft-mcp").string();
    // Failed registration doesn't hold back the server, which runs on port 4711. Codex is missing
    // from the clients because only the Claude file had a key beforehand.
    EXPECT_EQ(app.events[0], state(true, true, 4711, "settings", 10, {"Claude Code"},
                                   "gearloft-mcp was not found, so nothing was registered. Looked in: " + where + "."));
    EXPECT_TRUE(core::load_settings(app.data()).agentServer);
}

TEST(AgentAccess, SwitchOffUnderTheFlagKeepsTheServer) {
    AgentApp app({"--agent"});
    app.switch_agent(true);
    ASSERT_EQ(app.status().client("codex").keys, Keys{"gearloft"});
    app.switch_agent(false);
    ASSERT_EQ(app.events.size(), 2u);
    EXPECT_EQ(app.events[1], state(false, true, 4711, "flag", 10, {}, ""));
    EXPECT_EQ(app.server.stops, 0);
    EXPECT_EQ(app.status().client("claude").keys, Keys{});
    EXPECT_EQ(app.status().client("codex").keys, Keys{});
}

TEST(AgentAccess, SwitchOffWithoutOtherConsentStopsTheServer) {
    AgentApp app;
    app.switch_agent(true);
    app.switch_agent(false);
    EXPECT_EQ(app.server.stops, 1);
    ASSERT_EQ(app.events.size(), 2u);
    // Stopping cleared `info`, so port and tools drop back to 0.
    EXPECT_EQ(app.events[1], state(false, false, 0, "off", 0, {}, ""));
}

TEST(AgentAccess, StartFailureIsTheLastError) {
    AgentApp app;
    app.server.start_error = "Address already in use (os error 98)";
    app.switch_agent(true);
    ASSERT_EQ(app.events.size(), 1u);
    // The clients are registered even though the server didn't start, so both are listed beside
    // running false and port 0.
    EXPECT_EQ(app.events[0], state(true, false, 0, "settings", 0, {"Claude Code", "Codex"},
                                   "Address already in use (os error 98)"));

    // At start-up the same failure reaches the page too.
    app.events.clear();
    // The switch above stayed saved, so start-up tries the server again and fails again. A
    // successful start-up sends no event, as the next test shows.
    app::startup_hook(app.ctx, app.ctx.args);
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0]["lastError"], "Address already in use (os error 98)");
}

TEST(AgentAccess, StartUpWithConsentFromTheEnvironment) {
    AgentApp app;
    // Overrides the fixture's unset variable for this test.
    ScopedEnv agent("GEARLOFT_AGENT", "1");
    app::startup_hook(app.ctx, app.ctx.args);
    EXPECT_EQ(app.server.starts, 1);
    EXPECT_TRUE(app.events.empty());
    // Consent from the environment runs the server but leaves the setting off and registers no
    // keys, hence enabled false and no clients.
    EXPECT_EQ(app::agent_state(app.ctx), state(false, true, 4711, "env", 10, {}, ""));
}

// A later start on the same data folder hands over "--agent" or
// GEARLOFT_AGENT=1: the server starts as if this launcher had been started
// so, and the consent lasts for the rest of the run.
TEST(AgentAccess, HandedOverConsentStartsTheServerAndLasts) {
    AgentApp app;
    app::startup_hook(app.ctx, app.ctx.args);
    ASSERT_EQ(app.server.starts, 0);

    app::agent_handed_over(app.ctx, /*flag=*/true, /*env=*/false);
    EXPECT_EQ(app.server.starts, 1);
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0], state(false, true, 4711, "flag", 10, {}, ""));
    // The arguments the launcher was started with stay as they were.
    EXPECT_TRUE(app.ctx.args.empty());

    // The switch off leaves it running: the handed-over flag still asks.
    app.switch_agent(true);
    app.switch_agent(false);
    EXPECT_EQ(app.server.stops, 0);
    EXPECT_EQ(app.events.back(), state(false, true, 4711, "flag", 10, {}, ""));

    // The environment's consent ranks above the flag's; a server that runs
    // is not started again.
    app::agent_handed_over(app.ctx, /*flag=*/false, /*env=*/true);
    EXPECT_EQ(app.server.starts, 1);
    EXPECT_EQ(app.events.back(), state(false, true, 4711, "env", 10, {}, ""));
    EXPECT_EQ(app::agent_state(app.ctx), state(false, true, 4711, "env", 10, {}, ""));
}

TEST(AgentAccess, HandedOverConsentThatCannotStartTheServerIsTheLastError) {
    AgentApp app;
    app.server.start_error = "Address already in use (os error 98)";
    app::agent_handed_over(app.ctx, /*flag=*/false, /*env=*/true);
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0], state(false, false, 0, "env", 0, {}, "Address already in use (os error 98)"));
    // A later handoff that gets it going mends the failure.
    app.server.start_error.reset();
    app::agent_handed_over(app.ctx, /*flag=*/true, /*env=*/false);
    EXPECT_EQ(app.events.back(), state(false, true, 4711, "env", 10, {}, ""));
}

// The whole handoff: the window comes back at once; only an agent switch
// among the arguments (or the environment's) starts the server, on a worker,
// which tells the page when it is done.
TEST(AgentAccess, TakeHandoffShowsTheWindowAndStartsWhatWasAskedFor) {
    struct Case {
        std::vector<std::string> args;
        bool agent_env;
        const char* consent;  // nullptr: nothing reaches the agent server
    };
    const std::vector<Case> cases = {
        {{}, false, nullptr},
        {{"--automation", "--agent=1", "agent"}, false, nullptr},
        {{"x", "--agent"}, false, "flag"},
        {{}, true, "env"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + (c.agent_env ? " with the variable" : ""));
        AgentApp app;
        std::atomic<int> shown{0};
        app.ctx.window.show = [&] { ++shown; };
        // The worker's event, seen under a lock of the test's own.
        std::mutex mutex;
        std::vector<Json> heard;
        const int listener = core::events::listen(core::events::kAgentState, [&](const Json& payload) {
            std::lock_guard lock(mutex);
            heard.push_back(payload);
        });
        app::take_handoff(app.ctx, {c.args, c.agent_env});
        EXPECT_EQ(shown.load(), 1);
        if (c.consent) {
            EXPECT_TRUE(eventually([&] {
                std::lock_guard lock(mutex);
                return !heard.empty();
            }));
            std::lock_guard lock(mutex);
            ASSERT_EQ(heard.size(), 1u);
            EXPECT_EQ(heard[0], state(false, true, 4711, c.consent, 10, {}, ""));
            EXPECT_EQ(app.server.starts, 1);
        } else {
            EXPECT_EQ(app.server.starts, 0);
            EXPECT_EQ(app::agent_state(app.ctx)["consent"], "off");
        }
        core::events::unlisten(listener);
    }
}

TEST(AgentAccess, InstallAndUninstallKeepTheKeysWhileOn) {
    AgentApp app;
    // Off: an install registers nothing.
    app.install("fabricor");
    app.ctx.hooks.after_install(app.ctx.data_paths(), core::load_registry(app.data()).tools.at("fabricor"));
    EXPECT_FALSE(fs::exists(app.dir / "claude" / ".claude.json"));

    app.switch_agent(true);
    app.install("liverant");
    app.ctx.hooks.after_install(app.ctx.data_paths(), core::load_registry(app.data()).tools.at("liverant"));
    // Codex tables that are rewritten move to the end of the file.
    EXPECT_EQ(app.status().client("codex").keys, (Keys{"gearloft-fabricor", "gearloft", "gearloft-liverant"}));
    EXPECT_EQ(app.status().client("claude").keys, (Keys{"gearloft", "gearloft-fabricor", "gearloft-liverant"}));

    auto table = app::command_table(app.ctx);
    auto removed = core::find_command(table, "uninstall_tool")->run(Json{{"id", "fabricor"}});
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(app.status().client("claude").keys, (Keys{"gearloft", "gearloft-liverant"}));
    EXPECT_EQ(app.status().client("codex").keys, (Keys{"gearloft", "gearloft-liverant"}));
}

TEST(AgentAccess, FailuresStayOnShowUntilMended) {
    AgentApp app;
    // A client file the writer refuses: the switch stays on, the server
    // runs, and the failure is what the page hears and what it gets when it
    // asks later (a page that loads after the event still sees it).
    write_text(app.dir / "claude" / ".claude.json", R"({"mcpServers": {},})");
    // The trailing comma makes the file invalid JSON.
    app.switch_agent(true);
    ASSERT_EQ(app.events.size(), 1u);
    // The wording is taken from the event itself; the test only fixes that it names the file.
    const std::string refused = app.events[0]["lastError"];
    EXPECT_NE(refused.find(".claude.json"), std::string::npos) << refused;
    // No clients at all: one refused file keeps the keys out of the Codex file too.
    EXPECT_EQ(app.events[0], state(true, true, 4711, "settings", 10, {}, refused));
    EXPECT_EQ(app::agent_state(app.ctx)["lastError"], refused);

    // The file mended, the next registration (an install) clears it.
    write_text(app.dir / "claude" / ".claude.json", "{}");
    app.install("fabricor");
    app.ctx.hooks.after_install(app.ctx.data_paths(), core::load_registry(app.data()).tools.at("fabricor"));
    ASSERT_EQ(app.events.size(), 2u);
    EXPECT_EQ(app.events[1], state(true, true, 4711, "settings", 10, {"Claude Code", "Codex"}, ""));
    EXPECT_EQ(app::agent_state(app.ctx)["lastError"], "");

    // A failed start at start-up is kept too, beside a registration failure.
    AgentApp later;
    later.server.start_error = "Address already in use (os error 98)";
    core::Settings on;
    on.agentServer = true;
    // Stored directly rather than through `switch_agent`, so that the start-up below makes the
    // first start attempt and the error can only come from there.
    ASSERT_TRUE(core::write_settings(later.data(), on));
    app::startup_hook(later.ctx, later.ctx.args);
    EXPECT_EQ(app::agent_state(later.ctx)["lastError"], "Address already in use (os error 98)");
}

TEST(AgentAccess, AnAgentsSwitchAndRegistrationsReachThePage) {
    AgentApp app;
    app.ctx.agent_tools = app::agent_tool_table(app.ctx);
    // An unknown name gives an error result, so a renamed tool fails the `ok` check instead of
    // passing unnoticed.
    auto call = [&](const std::string& name, const Json& args) {
        for (const auto& tool : app.ctx.agent_tools)
            if (tool.name == name) return tool.handler(args, agent::CallContext{"c1", nullptr, nullptr});
        return agent::error_result("not_found", name, false);
    };
    auto on = call("agent.enable", Json{{"enabled", true}});
    ASSERT_TRUE(on.ok);
    // The agent's switch neither starts nor stops the server; the page still
    // follows the setting and the registrations.
    ASSERT_EQ(app.events.size(), 1u);
    // The fake server was never started, so consent reads "settings" while running is false and
    // port and tools are 0.
    EXPECT_EQ(app.events[0], state(true, false, 0, "settings", 0, {"Claude Code", "Codex"}, ""));
    auto off = call("agent.enable", Json{{"enabled", false}});
    ASSERT_TRUE(off.ok);
    ASSERT_EQ(app.events.size(), 2u);
    EXPECT_EQ(app.events[1], state(false, false, 0, "off", 0, {}, ""));
}

TEST(AgentAccess, SetAgentAccessStoresTheSetting) {
    AgentApp app;
    auto paths = mcp::resolve_mcp_paths();
    ASSERT_TRUE(paths);
    auto on = mcp::set_agent_access(app.data(), *paths, true, {});
    ASSERT_TRUE(on) << on.error();
    EXPECT_TRUE(core::load_settings(app.data()).agentServer);
    EXPECT_EQ(on->added, Keys{"gearloft"});
    EXPECT_EQ(on->files.size(), 2u);
    auto off = mcp::set_agent_access(app.data(), *paths, false, {});
    ASSERT_TRUE(off) << off.error();
    EXPECT_FALSE(core::load_settings(app.data()).agentServer);
    EXPECT_EQ(off->removed, Keys{"gearloft"});
    EXPECT_EQ(Json(*off).dump(),
              Json({{"claudePath", paths->place("claude").file.string()},
                    {"codexPath", paths->place("codex").file.string()}, {"added", Keys{}},
                    {"removed", Keys{"gearloft"}},
                    {"files", Keys{paths->place("claude").file.string(), paths->place("codex").file.string()}},
                    {"backups", off->backups}, {"skipped", Keys{}}})
                  .dump());
}

}  // namespace
}  // namespace gl::test
