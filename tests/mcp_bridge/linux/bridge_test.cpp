// gearloft-mcp as a coding client sees it: the real bridge process on pipes,
// in front of a real agent server on loopback with tools of this test.
#include "agent/discovery.hpp"
#include "agent/server.hpp"
#include "core/json.hpp"
#include "rules.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

// Runs the bridge program as a child process, speaks line-delimited JSON-RPC to it over two pipes
// and checks what it writes back. In most tests that need a server, TestServer runs one inside the
// test process; handlers built by test_tools record the calls in a Gates object, which the test
// thread and the handlers share under one mutex. The Forwarding fixture starts that server first,
// because the bridge gets the agent directory through its environment, and finishes the initialize
// handshake before a test body runs. The remaining tests feed bad input, check the name table
// directly, or place stale, unreadable or refusing discovery records.
extern char** environ;

namespace gl::test {
namespace {

// ---- a test agent server ---------------------------------------------------------

// Calls of "gate.*" tools wait until the test opens their gate (by the
// "key" argument) or the call is cancelled; what happened is recorded.
struct Gates {
    std::mutex mutex;
    std::condition_variable cv;
    // Keys are only added to these sets, never taken out, so each answer stays true once it is
    // true. A test must therefore use a fresh key for each gated call on the same server.
    std::set<std::string> open, waiting, saw_cancel;
    std::vector<std::string> called;  // agent tool names, in call order

    void note(const std::string& name) {
        std::lock_guard l(mutex);
        called.push_back(name);
    }
    // May also run before the call arrives: the key stays in open, so a later gate.wait with it
    // returns without sleeping.
    void release(const std::string& key) {
        std::lock_guard l(mutex);
        open.insert(key);
        cv.notify_all();
    }
    // Turns true once the handler has registered its key, which proves the call has travelled
    // through bridge and server. Tests poll this before they cancel or release, so that they act
    // on a call really in flight.
    bool is_waiting(const std::string& key) {
        std::lock_guard l(mutex);
        return waiting.contains(key);
    }
    // Set by the handler itself, so true means the cancellation reached the running tool and not
    // just the server.
    bool cancelled(const std::string& key) {
        std::lock_guard l(mutex);
        return saw_cancel.contains(key);
    }
};

// Title and description are derived from the name, so a listing test can tell which tool an entry
// came from. They read t.name and not name, which is empty or unspecified after the move.
agent::ToolDef tool(std::string name, bool read_only, agent::ToolHandler h) {
    agent::ToolDef t;
    t.name = std::move(name);
    t.title = "Title of " + t.name;
    t.description = "Description of " + t.name;
    t.input_schema = R"({"type":"object","properties":{"key":{"type":"string"}}})";
    t.read_only = read_only;
    t.idempotent = read_only;
    t.handler = std::move(h);
    return t;
}

// 10 + 70 = 80 characters, above the 64 that client names may have, and with dots that must be
// replaced as well.
const std::string kLongName = std::string("very.long.") + std::string(70, 'x');

// The order of the tools is part of the tests: the listing is compared with a fixed sequence of
// names and indexed by position (0 is catalog.list, 4 is busy.fail). Handlers hold the shared_ptr
// by value, so the gates outlive any handler the server still keeps.
std::vector<agent::ToolDef> test_tools(const std::shared_ptr<Gates>& gates) {
    // Makes a handler that reports its own agent name and the arguments it got. A test can thus
    // see which tool a client name really reached, which the client name alone would not show.
    auto echo = [gates](std::string name) {
        return [gates, name](const Json& args, const agent::CallContext&) {
            gates->note(name);
            return agent::text_result("ran " + name, Json{{"tool", name}, {"args", args}});
        };
    };
    std::vector<agent::ToolDef> tools;
    auto listing = tool("catalog.list", true, echo("catalog.list"));
    // The one tool with an output schema; the listing test checks that it is passed on here and
    // that the key is absent for busy_fail.
    listing.output_schema = R"({"type":"object"})";
    tools.push_back(listing);
    // Replacing the dot turns a.b into a_b, the plain name of the next tool. The pair forces a
    // collision, so the second one is listed as a_b_2.
    tools.push_back(tool("a.b", true, echo("a.b")));
    tools.push_back(tool("a_b", true, echo("a_b")));
    tools.push_back(tool(kLongName, true, echo(kLongName)));
    tools.push_back(tool("busy.fail", false, [gates](const Json&, const agent::CallContext&) {
        gates->note("busy.fail");
        return agent::error_result("busy", "The launcher is busy; retry shortly.", true);
    }));
    // Progress as a real job reports it: rising, with a repeat and a step back.
    tools.push_back(tool("job.progress", false, [gates](const Json&, const agent::CallContext& ctx) {
        gates->note("job.progress");
        // Of these five events the bridge should forward three: 10, 50 and 100. The second 50 and
        // the 30 do not rise above the last value sent, so their messages must not appear either.
        for (auto [pct, msg] : std::vector<std::pair<int, const char*>>{
                 {10, "Downloading"}, {50, "Unpacking"}, {50, "Unpacking again"}, {30, "Back"}, {100, "Done"}})
            agent::emit_progress(*ctx.hub, ctx.call_id, static_cast<std::uint8_t>(pct), msg);
        return agent::text_result("job finished", Json{{"done", true}});
    }));
    // Blocks until the test releases the key or the call is cancelled, which gives tests a call
    // they can hold in flight for as long as they need. A missing key counts as the empty string.
    tools.push_back(tool("gate.wait", true, [gates](const Json& args, const agent::CallContext& ctx) {
        const std::string key = args.value("key", "");
        std::unique_lock l(gates->mutex);
        // Pushed directly and not through note(), which would lock the same non-recursive mutex
        // again and deadlock.
        gates->called.push_back("gate.wait");
        gates->waiting.insert(key);
        gates->cv.notify_all();
        // An open gate is tested before cancellation, so a call that is both released and
        // cancelled answers as opened and leaves no mark in saw_cancel.
        while (!gates->open.contains(key)) {
            if (ctx.state->load() == agent::kCancelled) {
                gates->saw_cancel.insert(key);
                return agent::error_result("cancelled", "stopped", false);
            }
            // The wait is timed because a cancellation changes ctx.state without notifying this
            // condition variable; the state is looked at again about every 20 ms. The wait also
            // gives up the mutex, so release() and the other handlers can get in.
            gates->cv.wait_for(l, std::chrono::milliseconds(20));
        }
        return agent::text_result("opened " + key, Json{{"key", key}});
    }));
    return tools;
}

// Members are destroyed in reverse order, so the directory with the discovery record goes last,
// after the server and the gates.
struct TestServer {
    TempDir dir;
    std::shared_ptr<Gates> gates = std::make_shared<Gates>();
    std::shared_ptr<agent::AgentServer> server;
    // A limit of 0 puts every connection over the limit; one test uses that to get HTTP 503 from a
    // live server.
    explicit TestServer(std::size_t max_connections = 128) {
        agent::ServerOptions o;
        o.max_connections = max_connections;
        o.version = "1.2.3";
        o.agent_dir = dir.path / "agent";
        o.tools = test_tools(gates);
        // Failure is thrown, since the ASSERT macros return from the function and cannot be used
        // in a constructor.
        auto started = agent::start_server(std::move(o));
        if (!started) throw std::runtime_error(started.error());
        server = *started;
    }
    // Shuts down first and takes the mutex only afterwards, so that waiting handlers can still get
    // it back and notice a cancellation. Then each key that was ever waited for is opened, which
    // ends any handler loop still running.
    ~TestServer() {
        agent::shutdown_server(*server);
        std::lock_guard l(gates->mutex);
        for (const auto& k : gates->waiting) gates->open.insert(k);
        gates->cv.notify_all();
    }
    fs::path agent_dir() const { return dir.path / "agent"; }
};

// A port on 127.0.0.1 where nothing listens: bound once, then closed.
std::uint16_t refusing_port() {
    // The zeroed address leaves sin_port at 0, which makes the kernel pick a free port;
    // getsockname then tells which one it was.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("bind failed");
    ::close(fd);
    // The address holds the port in network byte order, while discovery records and messages use
    // the plain number.
    return ntohs(a.sin_port);
}

// ---- the bridge process -------------------------------------------------------------

struct BridgeProcess {
    // -1 means there is no child to kill or reap: before the start and after wait_exit has
    // collected the status.
    pid_t pid = -1;
    // The test's ends of the pipes: in is written to and feeds the child's stdin, out is read from
    // and carries its stdout.
    int in = -1, out = -1;
    // Bytes read from the pipe but not yet returned as lines; may hold several lines or the start
    // of one.
    std::string buffered;

    BridgeProcess(const fs::path& agent_dir, std::vector<std::string> args = {},
                  const std::string& program = GEARLOFT_MCP_BIN) {
        // Close-on-exec keeps the test's ends out of the child. If the child inherited the write
        // end of its own stdin, closing it here would never give it an end of file. The copies
        // that dup2 places on 0 and 1 do stay open across the exec.
        int to_child[2], from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
        std::vector<std::string> env_text;
        // Both directory variables are filtered out before they are added again below, so the
        // child sees one value for each and never the user's own directories.
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            if (v.starts_with("GEARLOFT_AGENT_DIR=") || v.starts_with("GEARLOFT_DATA_DIR=")) continue;
            env_text.emplace_back(v);
        }
        env_text.push_back("GEARLOFT_AGENT_DIR=" + agent_dir.string());
        // The data directory becomes a sibling of the agent directory: for /tmp/x/agent it is
        // /tmp/x/data.
        env_text.push_back("GEARLOFT_DATA_DIR=" + (agent_dir.parent_path() / "data").string());
        // envp holds pointers into the strings of env_text, so env_text must be complete by now:
        // another push_back could move the strings and leave the pointers dangling. The same holds
        // for args and argv below.
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        // By convention argv[0] is the program itself; the options follow it.
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
            throw std::runtime_error("could not start the bridge");
        // The child has its own copies by now. The parent must drop the child's ends, because
        // read() on out reports end of file only when no process holds the write end any more.
        posix_spawn_file_actions_destroy(&fa);
        ::close(to_child[0]);
        ::close(from_child[1]);
        in = to_child[1];
        out = from_child[0];
    }
    // Does not wait for a clean end: a child not yet reaped is killed and then collected, so a
    // failed test leaves neither a running bridge nor a zombie. A pid already reaped must not be
    // signalled, since the system may have given it to another process.
    ~BridgeProcess() {
        close_input();
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
    // Gives the bridge end of file on stdin. Setting in to -1 makes a second call harmless, such
    // as the one from the destructor after a test has closed it.
    void close_input() {
        if (in >= 0) ::close(in);
        in = -1;
    }
    // The newline ends the message, so the line itself must not contain one; dump() without
    // indentation escapes those inside strings. An assertion failure here only leaves this
    // function, and the test goes on.
    void write_line(const std::string& line) {
        const std::string bytes = line + "\n";
        ASSERT_EQ(::write(in, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void send(const Json& message) { write_line(message.dump()); }
    // The id is Json because the protocol allows numbers and strings, and tests use both to see
    // that the type comes back unchanged.
    void request(const Json& id, const std::string& method, Json params = Json::object()) {
        send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    }
    // The next line on stdout, or nothing at the end (hang guard: 30 s).
    std::optional<std::string> read_line() {
        for (;;) {
            // Buffered text is served before the pipe is read, because one read can bring several
            // lines. After a read of "A\nB", the call returns A and keeps B until the rest of that
            // line arrives.
            if (auto nl = buffered.find('\n'); nl != std::string::npos) {
                std::string line = buffered.substr(0, nl);
                buffered.erase(0, nl + 1);
                return line;
            }
            pollfd p{out, POLLIN, 0};
            // The 30 s apply to each wait for data, not to the whole line. Timeout, end of file
            // and read errors all come back as nothing, and an unfinished last line is not
            // returned.
            if (::poll(&p, 1, 30000) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(out, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffered.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // The next message; every line the bridge writes must be one JSON-RPC object.
    Json next() {
        auto line = read_line();
        // A null Json stands for no message; callers tell it from a real one with is_null() or by
        // testing for the member they expect.
        if (!line) return Json();
        auto parsed = core::parse_json(*line);
        EXPECT_TRUE(parsed.has_value()) << *line;
        if (!parsed) return Json();
        EXPECT_TRUE(parsed->is_object()) << *line;
        EXPECT_EQ(parsed->value("jsonrpc", ""), "2.0") << *line;
        return *parsed;
    }
    // Messages up to and including the answer to `id`.
    std::vector<Json> until_answer(const Json& id) {
        std::vector<Json> seen;
        for (;;) {
            Json m = next();
            if (m.is_null()) return seen;
            seen.push_back(m);
            // A message with a method is a request or notification and not an answer, even if it
            // carries the same id. Ids compare with their type, so 1 does not match "1".
            if (m.contains("id") && m["id"] == id && !m.contains("method")) return seen;
        }
    }
    // Messages before the answer are dropped. If the output ends early, this returns the last
    // message seen, or null if there was none, so callers first check that result or error is
    // present.
    Json answer(const Json& id) {
        auto seen = until_answer(id);
        return seen.empty() ? Json() : seen.back();
    }
    // Waits for the process to end (hang guard) and answers its exit status.
    std::optional<int> wait_exit() {
        // 1500 rounds of 20 ms make about 30 s. Once the child is reaped, pid becomes -1 so that
        // the destructor leaves it alone. An end by signal is reported as in a shell: signal 9
        // gives 137.
        for (int i = 0; i < 1500; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }
};

Json initialize_params(const std::string& version) {
    return Json{{"protocolVersion", version},
                {"capabilities", Json::object()},
                {"clientInfo", Json{{"name", "test"}, {"version", "1"}}}};
}

// ---- lifecycle and framing -----------------------------------------------------------

TEST(McpBridge, InitializeAnswersTheVersionTable) {
    TempDir dir;
    BridgeProcess bridge(dir / "agent");
    // Four versions are answered as asked. Anything else, be it newer, older, null or a number,
    // gets 2025-11-25. All cases go to one process, so a repeated initialize must be answered too.
    const std::vector<std::pair<Json, std::string>> cases = {
        {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
        {"2024-11-05", "2024-11-05"}, {"2099-01-01", "2025-11-25"}, {"2024-10-07", "2025-11-25"},
        {nullptr, "2025-11-25"},      {7, "2025-11-25"},
    };
    int id = 0;
    for (const auto& [asked, expected] : cases) {
        bridge.request(++id, "initialize", Json{{"protocolVersion", asked}, {"capabilities", Json::object()}});
        Json r = bridge.answer(id);
        ASSERT_TRUE(r.contains("result")) << r.dump();
        EXPECT_EQ(r["result"]["protocolVersion"], expected) << asked.dump();
        EXPECT_TRUE(r["result"]["capabilities"].contains("tools"));
        EXPECT_EQ(r["result"]["serverInfo"]["name"], "gearloft-mcp");
        EXPECT_FALSE(r["result"]["serverInfo"]["version"].get<std::string>().empty());
        EXPECT_FALSE(r["result"]["instructions"].get<std::string>().empty());
    }
}

TEST(McpBridge, BadInputIsAnsweredAndTheBridgeGoesOn) {
    TempDir dir;
    BridgeProcess bridge(dir / "agent");
    struct Case {
        std::string line;
        Json id;
        int code;
    };
    // The code tells how far the bridge got: -32700 for text that is not JSON, including bytes
    // that are not UTF-8; -32600 for JSON that is not a valid request; -32601 for an unknown
    // method. The id is echoed when it is a usable number or string and is null otherwise, as for
    // the object id.
    const std::vector<Case> cases = {
        {"this is not json", nullptr, -32700},
        {R"({"jsonrpc":"2.0","id":1,"method":)", nullptr, -32700},
        {"{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\",\"x\":\"\xff\xfe\"}", nullptr, -32700},
        {R"({"jsonrpc":"2.0","id":3})", 3, -32600},
        {R"({"jsonrpc":"2.0","id":"s4","params":{}})", "s4", -32600},
        {R"({"jsonrpc":"2.0","id":5,"method":42})", 5, -32600},
        {R"([1,2])", nullptr, -32600},
        {R"("text")", nullptr, -32600},
        {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", nullptr, -32600},
        {R"({"jsonrpc":"2.0","id":6,"method":"server/discover"})", 6, -32601},
        {R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})", 7, -32601},
    };
    for (const auto& c : cases) {
        bridge.write_line(c.line);
        Json m = bridge.next();
        ASSERT_TRUE(m.contains("error")) << c.line << " -> " << m.dump();
        EXPECT_EQ(m["error"]["code"], c.code) << c.line;
        EXPECT_EQ(m["id"], c.id) << c.line;
        EXPECT_FALSE(m["error"]["message"].get<std::string>().empty());
    }
    // Notifications, known or not, and blank lines get no answer: the next
    // message is the ping's.
    bridge.write_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    bridge.write_line(R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{"x":1}})");
    bridge.write_line("");
    bridge.write_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":999}})");
    bridge.request("p", "ping");
    // Reads with next() and not answer("p"), which would skip over a wrongly sent reply to one of
    // the lines above.
    Json pong = bridge.next();
    EXPECT_EQ(pong["id"], "p");
    EXPECT_EQ(pong["result"], Json::object());

    bridge.close_input();
    EXPECT_EQ(bridge.wait_exit(), std::optional<int>(0));
}

TEST(McpBridge, UnknownArgumentsAreRefused) {
    TempDir dir;
    // An option without its value, an unknown option and an empty tool id. Stdin stays open, so
    // the exit with code 2 comes from the arguments and not from an end of input.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--tool"}, {"--frobnicate"}, {"--tool", ""}}) {
        BridgeProcess bridge(dir / "agent", args);
        EXPECT_EQ(bridge.wait_exit(), std::optional<int>(2));
        EXPECT_EQ(bridge.read_line(), std::nullopt);  // nothing on stdout
    }
}

// ---- names -------------------------------------------------------------------------------

TEST(McpBridgeNames, ClientNamesAreSafeShortAndDistinct) {
    const auto table = mcp_bridge::build_name_table({"catalog.list", "a.b", "a_b", "tool.install", kLongName, "ünï",
                                                 std::string(80, 'y'), std::string(80, 'y') + "z", ""});
    // Each byte outside letters, digits, _ and - becomes an underscore: ü and ï are two bytes each
    // in UTF-8, so "ünï" gives "__n__". Names are cut at 64, and a suffix must fit within that:
    // the second long y name keeps 62 characters plus "_2". An empty name becomes "tool".
    const std::map<std::string, std::string> expected = {
        {"catalog.list", "catalog_list"},
        {"a.b", "a_b"},
        {"a_b", "a_b_2"},
        {"tool.install", "tool_install"},
        {kLongName, ("very_long_" + std::string(70, 'x')).substr(0, 64)},
        {"ünï", "__n__"},
        {std::string(80, 'y'), std::string(64, 'y')},
        {std::string(80, 'y') + "z", std::string(62, 'y') + "_2"},
        {"", "tool"},
    };
    EXPECT_EQ(table.to_client, expected);
    for (const auto& [agent_name, client_name] : table.to_client) {
        EXPECT_LE(client_name.size(), 64u);
        EXPECT_EQ(client_name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"),
                  std::string::npos);
        // The way back must lead to the same agent name, otherwise a call would reach another
        // tool.
        EXPECT_EQ(table.to_agent.at(client_name), agent_name);
    }
}

// ---- forwarding to a live agent server -----------------------------------------------------

struct Forwarding : ::testing::Test {
    // Declared before the bridge on purpose: the server must be up when the bridge gets its
    // directory, and the reverse order of destruction ends the bridge before the server shuts
    // down.
    TestServer server;
    BridgeProcess bridge{server.agent_dir()};
    void SetUp() override {
        bridge.request(0, "initialize", initialize_params("2025-06-18"));
        ASSERT_TRUE(bridge.answer(0).contains("result"));
        bridge.send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    }
    // Sends one tools/call and waits for its answer, so it suits only tools that finish by
    // themselves. _meta is left out unless it is given.
    Json call(const Json& id, const std::string& name, Json args = Json::object(), Json meta = nullptr) {
        Json params{{"name", name}, {"arguments", std::move(args)}};
        if (!meta.is_null()) params["_meta"] = meta;
        bridge.request(id, "tools/call", params);
        return bridge.answer(id);
    }
};

TEST_F(Forwarding, ToolsListMapsNamesAndPassesTheDescriptionOn) {
    bridge.request(1, "tools/list");
    Json r = bridge.answer(1);
    ASSERT_TRUE(r.contains("result")) << r.dump();
    const Json& tools = r["result"]["tools"];
    std::vector<std::string> names;
    for (const auto& t : tools) names.push_back(t["name"]);
    const std::vector<std::string> expected = {"catalog_list", "a_b", "a_b_2",
                                               ("very_long_" + std::string(70, 'x')).substr(0, 64), "busy_fail",
                                               "job_progress", "gate_wait"};
    EXPECT_EQ(names, expected);
    const Json& listing = tools[0];
    EXPECT_EQ(listing["title"], "Title of catalog.list");
    EXPECT_EQ(listing["description"], "Description of catalog.list");
    EXPECT_EQ(listing["inputSchema"]["properties"]["key"]["type"], "string");
    EXPECT_EQ(listing["outputSchema"], Json({{"type", "object"}}));
    EXPECT_EQ(listing["annotations"], Json({{"readOnlyHint", true}, {"destructiveHint", false}, {"idempotentHint", true}}));
    EXPECT_FALSE(tools[4].contains("outputSchema"));
    EXPECT_EQ(tools[4]["annotations"]["readOnlyHint"], false);

    // Each client name reaches its own agent tool.
    for (std::size_t i = 0; i < 4; ++i) {
        Json c = call(static_cast<int>(10 + i), names[i], Json{{"key", "k"}});
        ASSERT_TRUE(c.contains("result")) << c.dump();
        EXPECT_FALSE(c["result"].contains("isError"));
        const std::string agent_name = c["result"]["structuredContent"]["tool"];
        EXPECT_EQ(c["result"]["content"][0]["text"], "ran " + agent_name);
        EXPECT_EQ(c["result"]["structuredContent"]["args"], Json({{"key", "k"}}));
    }
    // The handlers fill this list on the server's side, so reading it needs the lock. The calls
    // were made one after another, which fixes the order.
    std::lock_guard l(server.gates->mutex);
    EXPECT_EQ(server.gates->called, (std::vector<std::string>{"catalog.list", "a.b", "a_b", kLongName}));
}

TEST_F(Forwarding, CallResultsAndErrorsAsTheModelSeesThem) {
    // A call before any tools/list still finds its tool.
    Json ok = call(1, "catalog_list");
    ASSERT_TRUE(ok.contains("result")) << ok.dump();
    EXPECT_EQ(ok["result"]["content"], Json::parse(R"([{"type":"text","text":"ran catalog.list"}])"));
    EXPECT_EQ(ok["result"]["structuredContent"]["tool"], "catalog.list");

    Json busy = call(2, "busy_fail");
    ASSERT_TRUE(busy.contains("result")) << busy.dump();
    EXPECT_EQ(busy["result"]["isError"], true);
    // The model sees code and message joined as "busy: ..." in a normal result with isError; a
    // failing tool is not a protocol error.
    EXPECT_EQ(busy["result"]["content"][0]["text"], "busy: The launcher is busy; retry shortly.");

    // The agent's own name with the dot is refused as well: only names from the client table are
    // accepted. The id 3 can be reused because each call is answered before the next is sent.
    for (const std::string name : {"catalog.list", "no_such_tool", ""}) {
        Json unknown = call(3, name);
        ASSERT_TRUE(unknown.contains("error")) << unknown.dump();
        EXPECT_EQ(unknown["error"]["code"], -32602) << name;
    }
    // Arguments must be an object, so an array is refused as invalid parameters; the request after
    // it lacks the name altogether.
    bridge.request(4, "tools/call", Json{{"name", "catalog_list"}, {"arguments", Json::array()}});
    EXPECT_EQ(bridge.answer(4)["error"]["code"], -32602);
    bridge.request(5, "tools/call", Json::object());
    EXPECT_EQ(bridge.answer(5)["error"]["code"], -32602);
}

TEST_F(Forwarding, ProgressIsForwardedRisingAndBeforeTheResult) {
    // A token may be a string or a number and must come back with the same type.
    for (const Json& token : {Json("tok-1"), Json(77)}) {
        const Json id = token.is_string() ? Json(1) : Json(2);
        bridge.request(id, "tools/call", Json{{"name", "job_progress"}, {"_meta", Json{{"progressToken", token}}}});
        auto seen = bridge.until_answer(id);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back()["result"]["content"][0]["text"], "job finished");
        std::vector<std::pair<double, std::string>> progress;
        // The last message is the answer; everything before it must be a progress notification for
        // this token.
        for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
            ASSERT_EQ(seen[i]["method"], "notifications/progress") << seen[i].dump();
            EXPECT_EQ(seen[i]["params"]["progressToken"], token);
            EXPECT_EQ(seen[i]["params"]["total"], 100);
            progress.emplace_back(seen[i]["params"]["progress"].get<double>(), seen[i]["params"]["message"]);
        }
        EXPECT_EQ(progress, (std::vector<std::pair<double, std::string>>{
                                {10, "Downloading"}, {50, "Unpacking"}, {100, "Done"}}));
    }
    // Without a progress token no notification is sent; the earlier events
    // in the server's log are not replayed into later calls either.
    bridge.request(3, "tools/call", Json{{"name", "job_progress"}});
    auto seen = bridge.until_answer(3);
    // Exactly one message, the answer itself.
    ASSERT_EQ(seen.size(), 1u) << seen.front().dump();
}

TEST_F(Forwarding, SeveralCallsInFlightAnswerInTheirOwnOrder) {
    bridge.request("first", "tools/call", Json{{"name", "gate_wait"}, {"arguments", Json{{"key", "one"}}}});
    bridge.request("second", "tools/call", Json{{"name", "gate_wait"}, {"arguments", Json{{"key", "two"}}}});
    // Both calls must be held in their handlers before the ping is sent, or the ping would prove
    // nothing about calls in flight.
    ASSERT_TRUE(eventually([&] { return server.gates->is_waiting("one") && server.gates->is_waiting("two"); }));
    // The reader is not blocked by calls in flight.
    bridge.request("p", "ping");
    EXPECT_EQ(bridge.next()["id"], "p");
    server.gates->release("two");
    // The later call is released first, and next() takes whatever comes, so the answers must
    // follow completion and not the order of the requests.
    Json m = bridge.next();
    EXPECT_EQ(m["id"], "second");
    EXPECT_EQ(m["result"]["structuredContent"]["key"], "two");
    server.gates->release("one");
    m = bridge.next();
    EXPECT_EQ(m["id"], "first");
    EXPECT_EQ(m["result"]["structuredContent"]["key"], "one");
}

TEST_F(Forwarding, CancelledRequestsPostCancel) {
    bridge.request(41, "tools/call", Json{{"name", "gate_wait"}, {"arguments", Json{{"key", "c"}}}});
    bridge.request(42, "tools/call", Json{{"name", "gate_wait"}, {"arguments", Json{{"key", "other"}}}});
    // The second call is there to show that the cancellation hits only the request it names.
    ASSERT_TRUE(eventually([&] { return server.gates->is_waiting("c") && server.gates->is_waiting("other"); }));
    bridge.send(Json{{"jsonrpc", "2.0"},
                     {"method", "notifications/cancelled"},
                     {"params", Json{{"requestId", 41}, {"reason", "user"}}}});
    ASSERT_TRUE(eventually([&] { return server.gates->cancelled("c"); }));
    EXPECT_FALSE(server.gates->cancelled("other"));
    // The cancelled request gets no answer; the other one still does.
    server.gates->release("other");
    // next() and not answer(42), so that an answer to 41 arriving first would be noticed.
    Json m = bridge.next();
    EXPECT_EQ(m["id"], 42) << m.dump();
    EXPECT_EQ(m["result"]["structuredContent"]["key"], "other");
}

TEST_F(Forwarding, ClosingStdinCancelsCallsAndEnds) {
    bridge.request(1, "tools/call", Json{{"name", "gate_wait"}, {"arguments", Json{{"key", "eof"}}}});
    ASSERT_TRUE(eventually([&] { return server.gates->is_waiting("eof"); }));
    bridge.close_input();
    // The gate is never released, so the handler can only end through a cancellation, which must
    // come from the bridge noticing the end of its input.
    ASSERT_TRUE(eventually([&] { return server.gates->cancelled("eof"); }));
    EXPECT_EQ(bridge.wait_exit(), std::optional<int>(0));
}

// ---- finding the target -------------------------------------------------------------------------

TEST(McpBridgeTarget, WithoutALiveServerCallsSayWhatToDo) {
    TempDir dir;
    const fs::path agent = dir / "agent";
    fs::create_directories(agent);
    // A record of a process that has ended is stale: the bridge deletes it.
    pid_t dead = ::fork();
    // _exit skips the exit handlers and buffered output that the child shares with the test
    // process. The wait after it reaps the child; until then its pid would still belong to a
    // zombie.
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    write_text(agent / "gearloft.json", R"({"schema":1,"protocol":1,"tool":"gearloft","version":"1","pid":)" +
                                            std::to_string(dead) + R"(,"port":1,"token":"t","started":"x"})");
    write_text(agent / "broken.json", "{not json");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Without options the target is the launcher, so the first two cases expect the same message.
    // The records are written once before the loop, so a later case may find the stale one already
    // deleted and must still answer alike.
    const std::vector<Case> cases = {
        {{}, "Gearloft is not running; start it and turn on agent access."},
        {{"--tool", "gearloft"}, "Gearloft is not running; start it and turn on agent access."},
        {{"--tool", "broken"}, "broken is not running with agent access"},
    };
    for (const auto& c : cases) {
        BridgeProcess bridge(agent, c.args);
        bridge.request(1, "tools/call", Json{{"name", "catalog_list"}});
        Json r = bridge.answer(1);
        ASSERT_TRUE(r.contains("result")) << r.dump();
        // The same failure takes two forms: for tools/call a result with isError, which the model
        // can read, and for tools/list, which has no such field, a JSON-RPC error.
        EXPECT_EQ(r["result"]["isError"], true);
        EXPECT_NE(r["result"]["content"][0]["text"].get<std::string>().find(c.message), std::string::npos) << r.dump();
        bridge.request(2, "tools/list");
        Json l = bridge.answer(2);
        ASSERT_TRUE(l.contains("error")) << l.dump();
        EXPECT_NE(l["error"]["message"].get<std::string>().find(c.message), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(agent / "gearloft.json"));
    EXPECT_TRUE(fs::exists(agent / "broken.json"));  // unreadable records are left alone
}

TEST(McpBridgeTarget, AServerThatFailsRequestsKeepsItsRecord) {
    // Only a gone process makes a record stale: a launcher that answers 503
    // (here: every connection is over its limit) or a port that refuses,
    // behind a running pid, is reported but stays discoverable.
    TestServer busy(0);
    TempDir dir;
    const fs::path refusing = dir / "agent";
    fs::create_directories(refusing);
    // A copy of the live server's record in which only the port is changed, so the refused
    // connection is the one thing wrong with it.
    auto rec = agent::discovery_record(*busy.server);
    rec.port = refusing_port();
    ASSERT_TRUE(agent::write_discovery(refusing, rec));
    struct Case {
        const char* name;
        fs::path agent_dir;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"503", busy.agent_dir(), "answered /describe with HTTP 503"},
        {"refused", refusing, "did not answer: connect to 127.0.0.1:" + std::to_string(rec.port) + ": "},
    };
    for (const auto& c : cases) {
        BridgeProcess bridge(c.agent_dir);
        // The second round must give the same error as the first; a bridge that had dropped the
        // record would now say that the launcher is not running.
        for (int i = 1; i <= 2; ++i) {
            bridge.request(i, "tools/list");
            Json l = bridge.answer(i);
            ASSERT_TRUE(l.contains("error")) << c.name << ": " << l.dump();
            EXPECT_NE(l["error"]["message"].get<std::string>().find(c.message), std::string::npos)
                << c.name << ": " << l.dump();
        }
        EXPECT_TRUE(fs::exists(c.agent_dir / "gearloft.json")) << c.name;
    }
}

// --autostart starts the launcher beside the bridge. A stand-in launcher
// there ends at once with a given code; one that ends with 0 has handed over
// to a launcher already running, whose agent server (here the test's)
// announces itself a little later. The bridge waits for that one, and tells
// any other end at once.
TEST(McpBridgeTarget, AutostartWaitsPastALauncherThatHandedOver) {
    TestServer running;
    TempDir dir;
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    const fs::path bridge_copy = bin / "gearloft-mcp";
    // The launcher is looked for beside the bridge, so the bridge is copied into a folder where
    // the test can put its own script.
    fs::copy_file(GEARLOFT_MCP_BIN, bridge_copy);
    // The script writes the number of its arguments to stderr. With exit code 0 it leaves a
    // background job that copies the running server's record into the agent directory after 0.7 s,
    // while the script itself ends at once.
    write_text(bin / "gearloft",
               "#!/bin/sh\n"
               "echo \"started with $#\" >&2\n"
               "[ \"$STAND_IN_EXIT\" = 0 ] && (sleep 0.7; cp \"$STAND_IN_RECORD\" \"$GEARLOFT_AGENT_DIR/gearloft.json\") &\n"
               "exit \"$STAND_IN_EXIT\"\n");
    fs::permissions(bin / "gearloft", fs::perms::owner_all);
    // Reaches the script through the bridge: BridgeProcess copies the environment when it is
    // constructed, so this variable and STAND_IN_EXIT must be set before that.
    ScopedEnv record("STAND_IN_RECORD", (running.agent_dir() / "gearloft.json").string());
    struct Case {
        const char* exit_code;
        std::string answer;  // part of the error; empty: the listing comes
    };
    // The error quotes what the launcher wrote to stderr; "started with 0" also shows that it was
    // started without arguments.
    const std::vector<Case> cases = {
        {"0", ""},
        {"3", "Gearloft ended (exit code 3) before its agent server started: started with 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exit_code);
        ScopedEnv code("STAND_IN_EXIT", c.exit_code);
        // A directory for each case (agent-0, agent-3), so that the record announced in the first
        // cannot be found in the second.
        const fs::path agent = dir / ("agent-" + std::string(c.exit_code));
        BridgeProcess bridge(agent, {"--tool", "gearloft", "--autostart"}, bridge_copy.string());
        bridge.request(1, "tools/list");
        Json r = bridge.answer(1);
        if (c.answer.empty()) {
            ASSERT_TRUE(r.contains("result")) << r.dump();
            EXPECT_EQ(r["result"]["tools"][0]["name"], "catalog_list");
        } else {
            ASSERT_TRUE(r.contains("error")) << r.dump();
            EXPECT_NE(r["error"]["message"].get<std::string>().find(c.answer), std::string::npos) << r.dump();
        }
    }
}

TEST(McpBridgeTarget, AToolIdUsesThatToolsDiscoveryFile) {
    TestServer tool_server;
    TempDir dir;
    const fs::path agent = dir / "agent";
    fs::create_directories(agent);
    // The tool's own server, announced under its id.
    fs::copy_file(tool_server.agent_dir() / "gearloft.json", agent / "fabricor.json");
    // The record is an unchanged copy, so its file name is what ties it to the id. It is in place
    // before the bridge starts, so the target can be found without starting anything.
    BridgeProcess bridge(agent, {"--tool", "fabricor", "--autostart", "--background"});
    bridge.request(1, "tools/list");
    Json r = bridge.answer(1);
    ASSERT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(r["result"]["tools"][0]["name"], "catalog_list");
    bridge.request(2, "initialize", initialize_params("2025-03-26"));
    // The instructions must name the chosen tool, so that a client with several bridges can tell
    // them apart.
    EXPECT_NE(bridge.answer(2)["result"]["instructions"].get<std::string>().find("fabricor"), std::string::npos);
    Json c = [&] {
        bridge.request(3, "tools/call", Json{{"name", "catalog_list"}});
        return bridge.answer(3);
    }();
    EXPECT_EQ(c["result"]["structuredContent"]["tool"], "catalog.list");
}

}  // namespace
}  // namespace gl::test
