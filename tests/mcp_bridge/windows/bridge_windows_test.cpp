// gearloft-mcp.exe as a coding client runs it on Windows: started through
// the platform layer with its standard input and output on pipes of this
// test, in front of real agent servers on loopback (stand-ins for the
// launcher's tools served by gearloft-agent-bench-server.exe, and the sample
// tool's own server), one JSON-RPC message per line.
#include "core/json.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace gl::test {
namespace {

using namespace std::chrono_literals;

// Every wait of these tests ends here at the latest: a hang guard, not a
// measure of anything.
constexpr auto kGuard = 60s;

std::string text_of(const fs::path& p) { return platform::path_to_utf8(p).value_or("?"); }

// A program whose standard input and output are pipes of this test. Children
// take their streams from the starting process's standard handles, so those
// point at the child's pipe ends while it starts (one start at a time).
class Piped {
public:
    Piped(const fs::path& program, std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env) {
        static std::mutex starting;
        std::lock_guard lock(starting);
        HANDLE child_in = nullptr, child_out = nullptr;
        if (!CreatePipe(&child_in, &to_child_, nullptr, 0) || !CreatePipe(&from_child_, &child_out, nullptr, 0))
            throw std::runtime_error("CreatePipe failed");
        const HANDLE saved_in = GetStdHandle(STD_INPUT_HANDLE), saved_out = GetStdHandle(STD_OUTPUT_HANDLE);
        SetStdHandle(STD_INPUT_HANDLE, child_in);
        SetStdHandle(STD_OUTPUT_HANDLE, child_out);
        platform::StartRequest r;
        r.program = program;
        r.args = std::move(args);
        r.env = std::move(env);
        auto started = platform::start_child(r);
        SetStdHandle(STD_INPUT_HANDLE, saved_in);
        SetStdHandle(STD_OUTPUT_HANDLE, saved_out);
        CloseHandle(child_in);
        CloseHandle(child_out);
        if (!started) throw std::runtime_error("cannot start " + text_of(program) + ": " + started.error());
        child_ = *started;
        reader_ = std::thread([this] { read_lines(); });
    }
    ~Piped() {
        close_input();
        if (!platform::wait_child_exit_for(*child_.exit, 0)) (void)platform::signal_process(child_.pid, true);
        platform::wait_child_exit(*child_.exit);
        reader_.join();
        CloseHandle(from_child_);
    }
    Piped(const Piped&) = delete;
    Piped& operator=(const Piped&) = delete;

    int pid() const { return child_.pid; }
    void write_line(const std::string& line) {
        const std::string bytes = line + "\n";
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(to_child_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
        ASSERT_EQ(n, bytes.size());
    }
    void close_input() {
        if (to_child_) CloseHandle(to_child_);
        to_child_ = nullptr;
    }
    // The next line the program wrote; nothing when it ended first or the
    // hang guard ran out.
    std::optional<std::string> next_line() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, kGuard, [&] { return !lines_.empty() || ended_; });
        if (lines_.empty()) return std::nullopt;
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        return line;
    }
    std::optional<int> wait_exit() { return platform::wait_child_exit_for(*child_.exit, 60000); }

private:
    void read_lines() {
        std::string pending;
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(from_child_, buf, sizeof buf, &n, nullptr) && n > 0) {
            pending.append(buf, n);
            for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
                std::lock_guard lock(mutex_);
                lines_.push_back(pending.substr(0, eol));
                pending.erase(0, eol + 1);
                cv_.notify_all();
            }
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        cv_.notify_all();
    }

    HANDLE to_child_ = nullptr;
    HANDLE from_child_ = nullptr;
    platform::StartedChild child_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
    bool ended_ = false;
    std::thread reader_;
};

// The bridge speaking MCP on its standard streams.
class Bridge {
public:
    Bridge(const fs::path& agent_dir, std::vector<std::string> args)
        : process_(GEARLOFT_MCP_BIN, std::move(args), {{"GEARLOFT_AGENT_DIR", text_of(agent_dir)}}) {}
    void send(const Json& message) { process_.write_line(message.dump()); }
    void request(const Json& id, const std::string& method, Json params = Json::object()) {
        send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    }
    void write_line(const std::string& line) { process_.write_line(line); }
    // The next message; a JSON null when none came.
    Json next() {
        auto line = process_.next_line();
        if (!line) return Json();
        // The line may end with a carriage return (text mode): whitespace
        // after the message.
        auto parsed = core::parse_json(*line);
        EXPECT_TRUE(parsed.has_value()) << *line;
        return parsed ? *parsed : Json();
    }
    void initialize() {
        request(0, "initialize",
                Json{{"protocolVersion", "2025-06-18"},
                     {"capabilities", Json::object()},
                     {"clientInfo", Json{{"name", "windows-test"}, {"version", "1"}}}});
        Json r = next();
        ASSERT_TRUE(r.contains("result")) << r.dump();
        EXPECT_EQ(r["id"], 0);
        EXPECT_EQ(r["result"]["protocolVersion"], "2025-06-18");
        EXPECT_EQ(r["result"]["serverInfo"]["name"], "gearloft-mcp");
        send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    }
    std::set<std::string> tool_names(const Json& id) {
        request(id, "tools/list");
        Json r = next();
        EXPECT_EQ(r["id"], id) << r.dump();
        std::set<std::string> names;
        if (r.contains("result"))
            for (const auto& t : r["result"]["tools"]) names.insert(t["name"].get<std::string>());
        return names;
    }
    // Sends a call with a progress token; gives the progress notifications
    // for it (in their order) and the answer that came after them.
    std::pair<std::vector<Json>, Json> call(const Json& id, const std::string& tool, Json args, const std::string& token) {
        request(id, "tools/call",
                Json{{"name", tool}, {"arguments", std::move(args)}, {"_meta", Json{{"progressToken", token}}}});
        std::vector<Json> progress;
        for (;;) {
            Json m = next();
            if (m.is_null()) return {progress, m};
            if (m.value("method", "") == "notifications/progress") {
                EXPECT_EQ(m["params"]["progressToken"], token) << m.dump();
                progress.push_back(m["params"]);
                continue;
            }
            EXPECT_EQ(m["id"], id) << m.dump();
            return {progress, m};
        }
    }
    void close_input() { process_.close_input(); }
    std::optional<int> wait_exit() { return process_.wait_exit(); }

private:
    Piped process_;
};

// Waits (hang guard) for the discovery file of `name` in `agent_dir`.
bool announced(const fs::path& agent_dir, const std::string& name) {
    return eventually([&] { return fs::exists(agent_dir / (name + ".json")); }, kGuard);
}

std::string first_text(const Json& answer) {
    if (!answer.contains("result") || !answer["result"]["content"].is_array() || answer["result"]["content"].empty())
        return "(no text in " + answer.dump() + ")";
    return answer["result"]["content"][0].value("text", "");
}

TEST(BridgeOnWindows, LauncherToolsWithProgressThroughTheBridge) {
    TempDir dir;
    const fs::path agent = dir / "agent";
    // The server runs until its standard input closes, at the test's end.
    Piped server(GEARLOFT_AGENT_BENCH_SERVER_BIN, {text_of(agent), "--progress"}, {});
    ASSERT_TRUE(announced(agent, "gearloft"));

    Bridge bridge(agent, {"--tool", "gearloft"});
    bridge.initialize();
    EXPECT_EQ(bridge.tool_names(1), (std::set<std::string>{"agent_enable", "agent_status", "catalog_list",
                                                           "catalog_refresh", "tool_install", "tool_launch",
                                                           "tool_quit", "tool_status", "tool_uninstall",
                                                           "tool_update"}));
    auto [progress, answer] = bridge.call(2, "tool_status", Json::object(), "status-1");
    EXPECT_EQ(first_text(answer), "tool.status");
    EXPECT_NE(answer["result"].value("isError", false), true) << answer.dump();
    ASSERT_EQ(progress.size(), 1u) << answer.dump();
    EXPECT_EQ(progress[0]["progress"], 50);
    EXPECT_EQ(progress[0]["message"], "Half of tool.status");

    // A client that closes the bridge's input ends it, cleanly.
    bridge.close_input();
    EXPECT_EQ(bridge.wait_exit(), std::optional<int>(0));
}

TEST(BridgeOnWindows, ToolModeReachesTheSampleToolsOwnServer) {
    TempDir dir;
    const fs::path agent = dir / "agent";
    Piped tool(GEARLOFT_SAMPLE_TOOL_BIN, {"--agent", "--background", "--id", "sample"},
               {{"GEARLOFT_AGENT_DIR", text_of(agent)}});
    ASSERT_TRUE(announced(agent, "sample"));

    Bridge bridge(agent, {"--tool", "sample"});
    bridge.initialize();
    EXPECT_EQ(bridge.tool_names(1), (std::set<std::string>{"sample_echo", "sample_work"}));

    auto [progress, answer] = bridge.call(2, "sample_work", Json{{"steps", 4}, {"stepMs", 10}}, "work-1");
    EXPECT_EQ(first_text(answer), "Did 4 steps.");
    EXPECT_EQ(answer["result"]["structuredContent"]["steps"], 4) << answer.dump();
    ASSERT_EQ(progress.size(), 4u) << answer.dump();
    for (std::size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i]["progress"], (i + 1) * 25) << progress[i].dump();
        EXPECT_EQ(progress[i]["message"], "Step " + std::to_string(i + 1) + " of 4");
    }

    // Text beyond ASCII crosses the pipes, the bridge and the server intact.
    const std::string text = "Zoë ✓ 文字 \\ \"quoted\"";
    auto [none, echoed] = bridge.call(3, "sample_echo", Json{{"text", text}}, "echo-1");
    EXPECT_EQ(first_text(echoed), text);
    EXPECT_TRUE(none.empty());
}

TEST(BridgeOnWindows, BadLinesAreAnsweredAndTheBridgeGoesOn) {
    TempDir dir;
    Bridge bridge(dir / "agent", {"--tool", "gearloft"});
    struct Case {
        std::string line;
        Json id;
        int code;
    };
    const std::vector<Case> cases = {
        {"this is not json", nullptr, -32700},
        {R"({"jsonrpc":"2.0","id":3})", 3, -32600},
        {R"({"jsonrpc":"2.0","id":"s4","method":"resources/list"})", "s4", -32601},
    };
    for (const auto& c : cases) {
        bridge.write_line(c.line);
        Json m = bridge.next();
        ASSERT_TRUE(m.contains("error")) << c.line << " -> " << m.dump();
        EXPECT_EQ(m["error"]["code"], c.code) << c.line;
        EXPECT_EQ(m["id"], c.id) << c.line;
    }
    // Without a server the bridge says what to do, as a tool error for a
    // call and as a protocol error for the list.
    bridge.request(5, "tools/call", Json{{"name", "catalog_list"}});
    Json r = bridge.next();
    EXPECT_EQ(r["result"]["isError"], true) << r.dump();
    EXPECT_NE(first_text(r).find("Gearloft is not running"), std::string::npos) << r.dump();
    bridge.request(6, "ping");
    EXPECT_EQ(bridge.next()["result"], Json::object());
}

// The sample tool's top-level windows.
std::vector<HWND> windows_of(int pid) {
    struct Search {
        DWORD pid;
        std::vector<HWND> found;
    } search{static_cast<DWORD>(pid), {}};
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            DWORD owner = 0;
            GetWindowThreadProcessId(w, &owner);
            if (owner == s->pid) s->found.push_back(w);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

TEST(SampleToolOnWindows, CloseEndsItAndTakesItsRecordAlong) {
    TempDir dir;
    const fs::path agent = dir / "agent";
    {
        Piped tool(GEARLOFT_SAMPLE_TOOL_BIN, {"--agent", "--id", "sample"}, {{"GEARLOFT_AGENT_DIR", text_of(agent)}});
        ASSERT_TRUE(announced(agent, "sample"));
        // The window is what the launcher's polite end talks to.
        ASSERT_TRUE(eventually([&] { return platform::process_has_visible_window(tool.pid()); }, kGuard));
        auto asked = platform::signal_process(tool.pid(), false);
        ASSERT_TRUE(asked.has_value()) << asked.error();
        EXPECT_EQ(tool.wait_exit(), std::optional<int>(0));
        EXPECT_FALSE(fs::exists(agent / "sample.json"));
    }
    {
        // Told to ignore the close: the close is handled (sent, not posted,
        // so it is done when the call returns) and the tool goes on serving.
        Piped tool(GEARLOFT_SAMPLE_TOOL_BIN, {"--agent", "--id", "sample", "--ignore-term"},
                   {{"GEARLOFT_AGENT_DIR", text_of(agent)}});
        ASSERT_TRUE(announced(agent, "sample"));
        ASSERT_TRUE(eventually([&] { return !windows_of(tool.pid()).empty(); }, kGuard));
        for (HWND w : windows_of(tool.pid())) SendMessageW(w, WM_CLOSE, 0, 0);
        EXPECT_FALSE(platform::wait_process_end(tool.pid(), 0));
        Bridge bridge(agent, {"--tool", "sample"});
        bridge.initialize();
        EXPECT_EQ(bridge.tool_names(1), (std::set<std::string>{"sample_echo", "sample_work"}));
        ASSERT_TRUE(platform::signal_process(tool.pid(), true).has_value());
        EXPECT_EQ(tool.wait_exit(), std::optional<int>(1));
    }
}

}  // namespace
}  // namespace gl::test
