// The agent server over real loopback sockets: the checks every request
// passes in their order, routing, /health and /describe, the discovery file,
// and the connection limit with its deadlines.
#include "harness.hpp"

#include "platform/platform.hpp"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <arpa/inet.h>

#include <openssl/evp.h>
#include <fstream>
#include <set>
#include <thread>

namespace gl::test {
namespace {

using agent::AgentStartReason;

TEST(AgentStartReason, SettingThenEnvironmentThenFlag) {
    struct Case {
        bool setting;
        std::optional<std::string> env;
        std::vector<std::string> args;
        AgentStartReason want;
        const char* text;
    };
    const Case cases[] = {
        {true, "1", {"--agent"}, AgentStartReason::Settings, "settings"},
        {false, "1", {"--agent"}, AgentStartReason::Env, "env"},
        {false, "true", {"--agent"}, AgentStartReason::Flag, "flag"},
        {false, " 1", {}, AgentStartReason::Off, "off"},
        {false, std::nullopt, {"--agent=1", "agent"}, AgentStartReason::Off, "off"},
        {false, std::nullopt, {"x", "--agent"}, AgentStartReason::Flag, "flag"},
    };
    for (const auto& c : cases) {
        auto got = agent::agent_start_reason(c.setting, c.env, c.args);
        EXPECT_EQ(got, c.want) << c.text;
        EXPECT_STREQ(agent::start_reason_text(got), c.text);
    }
}

TEST(AgentDir, VariableWhenSetAndNotEmpty) {
    core::DataPaths p{"/data/Gearloft", "/data/Gearloft/tools", "/data/Gearloft/cache", "/data/Gearloft/downloads"};
    EXPECT_EQ(agent::agent_dir(p, std::nullopt), fs::path("/data/Gearloft/agent"));
    EXPECT_EQ(agent::agent_dir(p, std::string()), fs::path("/data/Gearloft/agent"));
    EXPECT_EQ(agent::agent_dir(p, std::string("/elsewhere")), fs::path("/elsewhere"));
}

TEST(AgentServer, DiscoveryFileIsPrivateAndGoesAtShutdown) {
    TempDir dir;
    agent::ServerOptions o;
    o.version = "1.2.3";
    o.agent_dir = dir.path / "deep" / "agent";
    auto started = agent::start_server(o);
    ASSERT_TRUE(started) << started.error();
    auto s = *started;
    const fs::path file = o.agent_dir / "gearloft.json";
    struct stat st {};
    ASSERT_EQ(::stat(o.agent_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing but the final file is left in the folder.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(o.agent_dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"gearloft.json"});

    std::string text = read_text(file);
    auto j = core::parse_json(text);
    ASSERT_TRUE(j);
    std::vector<std::string> keys;
    for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "protocol", "tool", "version", "pid", "port", "token",
                                              "started"}));
    EXPECT_EQ(text, core::dump_compact(*j));  // compact, no final line break
    EXPECT_EQ((*j)["tool"], "gearloft");
    EXPECT_EQ((*j)["version"], "1.2.3");
    EXPECT_EQ((*j)["pid"], platform::current_pid());
    EXPECT_EQ((*j)["port"], s->port);
    std::string token = (*j)["token"];
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    std::string started_at = (*j)["started"];
    EXPECT_EQ(started_at.size(), 20u);
    EXPECT_EQ(started_at[10], 'T');
    EXPECT_EQ(started_at.back(), 'Z');

    // A second server has its own token and port.
    TempDir other;
    o.agent_dir = other.path;
    auto second = agent::start_server(o);
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE((*second)->token, s->token);
    EXPECT_NE((*second)->port, s->port);
    agent::shutdown_server(**second);

    // A connection kept alive across the stop gets 503 for its next request.
    Socket kept(s->port);
    const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s->token + "\r\n\r\n";
    kept.send_all(health);
    std::string first;
    while (first.find("\"queue\":0}") == std::string::npos) {
        auto more = kept.read_some();
        ASSERT_FALSE(more.empty()) << first;
        first += more;
    }
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200")) << first;

    agent::shutdown_server(*s);
    EXPECT_FALSE(fs::exists(file));
    kept.send_all(health);
    EXPECT_EQ(parse_reply(kept.read_to_end()).status, 503);
}

// Another launcher on the same agent folder may overwrite the record and
// remove it when it exits; a record may be deleted by hand or name a server
// that crashed. The running server puts its own record back in each case,
// but leaves a live server's record alone, and never after its own stop.
TEST(AgentServer, DiscoveryFileComesBackUnlessAnotherLiveServerHoldsIt) {
    agent::ServerOptions o;
    o.discovery_check = std::chrono::milliseconds(50);
    RunningServer s(o);
    const fs::path file = s.dir.path / "agent" / "gearloft.json";
    auto names = [&](std::uint32_t pid) {
        auto r = agent::read_discovery(file);
        return r && r->pid == pid;
    };
    const std::uint32_t own = platform::current_pid();
    auto record_of = [&](int pid) {
        agent::DiscoveryRecord r;
        r.tool = "gearloft";
        r.pid = static_cast<std::uint32_t>(pid);
        r.port = 1;
        r.token = "other";
        return agent::discovery_json(r);
    };
    platform::StartRequest sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.args = {"30"};
    auto other = platform::start_child(sleeper);
    ASSERT_TRUE(other) << other.error();
    platform::StartRequest quick;
    quick.program = "/bin/true";
    auto ended = platform::start_child(quick);
    ASSERT_TRUE(ended) << ended.error();
    platform::wait_child_exit(*ended->exit);

    fs::remove(file);
    EXPECT_TRUE(eventually([&] { return names(own); }, std::chrono::seconds(10))) << "a removed record";
    write_text(file, record_of(ended->pid));
    EXPECT_TRUE(eventually([&] { return names(own); }, std::chrono::seconds(10))) << "a record of an ended server";
    write_text(file, "{not json");
    EXPECT_TRUE(eventually([&] { return names(own); }, std::chrono::seconds(10))) << "an unreadable record";

    // A live server's record stays until that server is gone.
    write_text(file, record_of(other->pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(names(static_cast<std::uint32_t>(other->pid)));
    ASSERT_TRUE(platform::signal_process(other->pid, true));
    platform::wait_child_exit(*other->exit);
    EXPECT_TRUE(eventually([&] { return names(own); }, std::chrono::seconds(10))) << "after the other server ended";

    agent::shutdown_server(*s.server);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(file));
}

TEST(AgentServer, UnwritableAgentFolderFailsTheStart) {
    TempDir dir;
    write_text(dir / "file", "x");
    agent::ServerOptions o;
    o.agent_dir = dir / "file" / "agent";
    auto started = agent::start_server(o);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("Could not create " + (dir / "file" / "agent").string() + ": "))
        << started.error();
}

TEST(AgentServer, RequestChecksInTheirOrder) {
    RunningServer rs;
    const std::string token = rs.server->token;
    std::string off_by_one = token;
    off_by_one.back() = off_by_one.back() == 'a' ? 'b' : 'a';
    const std::string health =
        R"({"ok":true,"tool":"gearloft","pid":)" + std::to_string(platform::current_pid()) +
        R"(,"protocol":1,"busy":false,"queue":0})";
    struct Case {
        const char* what;
        std::string method;
        std::string target;
        Headers headers;
        int status;
        std::optional<std::string> body;  // exact body; "" for none
    };
    const Headers auth{{"Authorization", "Bearer " + token}};
    auto with = [&](Headers h, std::pair<std::string, std::string> more) {
        h.push_back(std::move(more));
        return h;
    };
    const std::vector<Case> cases = {
        {"no token", "GET", "/health", {}, 401, ""},
        {"token", "GET", "/health", auth, 200, health},
        {"lower-case scheme, two spaces", "GET", "/health", {{"Authorization", "bearer  " + token + " "}}, 200,
         health},
        {"upper-case scheme", "GET", "/health", {{"Authorization", "BEARER " + token}}, 401, ""},
        {"no space", "GET", "/health", {{"Authorization", "Bearer"}}, 401, ""},
        {"longer token", "GET", "/health", {{"Authorization", "Bearer " + token + "0"}}, 401, ""},
        {"shorter token", "GET", "/health", {{"Authorization", "Bearer " + token.substr(1)}}, 401, ""},
        {"one character off", "GET", "/health", {{"Authorization", "Bearer " + off_by_one}}, 401, ""},
        {"origin before token", "GET", "/health", {{"Origin", "http://example.test"}}, 403, ""},
        {"empty origin with token", "GET", "/health", with(auth, {"origin", ""}), 403, ""},
        {"announced 8 MiB is routed", "GET", "/health", with(auth, {"Content-Length", "8388608"}), 200, health},
        {"announced 8 MiB + 1", "GET", "/health", with(auth, {"Content-Length", "8388609"}), 413, ""},
        {"oversize before routing", "GET", "/nope", with(auth, {"Content-Length", "8388609"}), 413, ""},
        {"trailing slashes", "GET", "/health//", auth, 200, health},
        {"query", "GET", "/health?x=1", auth, 200, health},
        {"POST to a GET path", "POST", "/health", auth, 405, ""},
        {"HEAD", "HEAD", "/health", auth, 405, ""},
        {"GET to a POST path", "GET", "/call", auth, 405, ""},
        {"unknown path", "GET", "/nope", auth, 404,
         R"({"ok":false,"error":{"code":"not_found","message":"No endpoint at /nope.","retryable":false}})"},
        {"root", "GET", "/", auth, 404,
         R"({"ok":false,"error":{"code":"not_found","message":"No endpoint at /.","retryable":false}})"},
        {"case matters", "GET", "/Health", auth, 404,
         R"({"ok":false,"error":{"code":"not_found","message":"No endpoint at /Health.","retryable":false}})"},
    };
    for (const auto& c : cases) {
        auto r = http_request(rs.port(), c.method, c.target, c.headers);
        EXPECT_EQ(r.status, c.status) << c.what;
        if (c.body) {
            EXPECT_EQ(r.body, *c.body) << c.what;
        }
        if (c.body && !c.body->empty()) {
            EXPECT_EQ(r.headers["content-type"], "application/json") << c.what;
        }
        if (c.body && c.body->empty()) {
            EXPECT_EQ(r.headers["content-length"], "0") << c.what;
        }
    }
}

TEST(AgentServer, KeepAliveServesSeveralRequestsOnOneConnection) {
    RunningServer rs;
    Socket s(rs.port());
    std::string one = "GET /health HTTP/1.1\r\nHost: x\r\nAuthorization: " + rs.bearer() + "\r\n\r\n";
    std::string last = "GET /nope HTTP/1.1\r\nHost: x\r\nAuthorization: " + rs.bearer() + "\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(s.send_all(one + one + last));
    std::string all = s.read_to_end();
    std::size_t answers = 0;
    for (auto at = all.find("HTTP/1.1 "); at != std::string::npos; at = all.find("HTTP/1.1 ", at + 1)) ++answers;
    EXPECT_EQ(answers, 3u) << all;
    EXPECT_NE(all.find("No endpoint at /nope."), std::string::npos);
}

// Ids of this process's threads named "agent-request".
std::set<std::string> request_threads() {
    std::set<std::string> ids;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "agent-request") ids.insert(task.path().filename().string());
    }
    return ids;
}

TEST(AgentServer, RequestThreadsServeOneConnectionAfterAnotherAndEndWithTheServer) {
    RunningServer rs;
    std::set<std::string> seen;
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(rs.get("/health").status, 200);
        auto now = request_threads();
        seen.insert(now.begin(), now.end());
    }
    // One connection after another is served by a few threads, not one each.
    EXPECT_LE(seen.size(), 4u);
    // Threads waiting for a connection end when the server stops.
    agent::shutdown_server(*rs.server);
    EXPECT_TRUE(eventually([] { return request_threads().empty(); }));
}

// A local address that is not loopback, if the machine has one.
std::optional<std::string> outside_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        found = text;
    }
    ::freeifaddrs(list);
    return found;
}

TEST(AgentServer, PeerOutsideLoopbackIsRefusedBeforeTheToken) {
    RunningServer rs;
    std::string request = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: " + rs.bearer() +
                          "\r\n\r\n";
    {
        Socket inside(rs.port(), "127.0.0.2");
        inside.send_all(request);
        EXPECT_EQ(parse_reply(inside.read_to_end()).status, 200);
    }
    auto outside = outside_address();
    if (!outside) GTEST_SKIP() << "this machine has no address outside loopback";
    Socket s(rs.port(), outside->c_str());
    s.send_all(request);
    auto r = parse_reply(s.read_to_end());
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "");
}

TEST(AgentServer, DescribePublishesTheToolTableWithItsHash) {
    agent::ServerOptions o;
    o.tools = agent::launcher_tool_definitions();
    RunningServer rs(o, false);
    auto r = rs.get("/describe");
    ASSERT_EQ(r.status, 200);
    auto j = core::parse_json(r.body);
    ASSERT_TRUE(j);
    std::vector<std::string> keys;
    for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"tool", "version", "protocol", "schemaHash", "tools"}));
    EXPECT_EQ((*j)["version"], "9.8.7");
    const Json& tools = (*j)["tools"];
    ASSERT_EQ(tools.size(), 10u);

    // The hash is SHA-256 over the compact tools array exactly as sent.
    std::string text = core::dump_compact(tools);
    auto at = r.body.find(R"("tools":)");
    EXPECT_EQ(r.body.substr(at + 8, text.size()), text);
    unsigned char digest[32];
    unsigned len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    EXPECT_EQ((*j)["schemaHash"], "sha256:" + core::hex_lower(digest, len));

    const auto defs = agent::launcher_tool_definitions();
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
    EXPECT_EQ(base, (*j)["schemaHash"]);
    auto changed = defs;
    changed[9].idempotent = false;
    EXPECT_NE(agent::schema_hash(agent::describe_tools(changed)), base);
    changed = defs;
    changed[0].input_schema = R"({"type":"object"})";
    EXPECT_NE(agent::schema_hash(agent::describe_tools(changed)), base);
}

TEST(AgentServer, LauncherTableHasNoHandlersOfItsOwn) {
    auto defs = agent::launcher_tool_definitions();
    EXPECT_FALSE(agent::all_handlers_present(defs));
    for (auto& d : defs) d.handler = [](const Json&, const agent::CallContext&) { return agent::CallResult{}; };
    EXPECT_TRUE(agent::all_handlers_present(defs));
}

TEST(AgentServer, ConnectionLimitRefusesExtrasAndRecovers) {
    agent::ServerOptions o;
    o.max_connections = 4;
    o.io_deadline = std::chrono::milliseconds(1000);
    // Streams notice a client that went away at their next keep-alive line.
    o.keepalive_interval = std::chrono::milliseconds(200);
    RunningServer rs(o);
    auto health_status = [&] { return rs.get("/health").status; };
    ASSERT_EQ(health_status(), 200);
    {
        // Four event streams hold every place; the deadline does not end
        // them, so however slowly this runs, a fifth client finds none free.
        std::vector<std::unique_ptr<Socket>> streams;
        for (int i = 0; i < 4; ++i) {
            streams.push_back(std::make_unique<Socket>(rs.port()));
            streams.back()->send_all("GET /events HTTP/1.1\r\nHost: x\r\nAuthorization: " + rs.bearer() + "\r\n\r\n");
            ASSERT_TRUE(streams.back()->read_some().starts_with("HTTP/1.1 200"));
        }
        EXPECT_EQ(rs.server->open_connections.load(), 4u);
        // Over the limit: answered 503 at once and closed.
        EXPECT_EQ(health_status(), 503);
        // Closed by their clients: the places come back.
    }
    EXPECT_TRUE(eventually([&] { return health_status() == 200; }));

    // Held open without a request: the server closes them after the deadline.
    std::vector<std::unique_ptr<Socket>> idle;
    for (int i = 0; i < 10; ++i) idle.push_back(std::make_unique<Socket>(rs.port()));
    EXPECT_TRUE(eventually([&] { return health_status() == 200; }));
    for (auto& s : idle) {
        std::string got = s->read_to_end();  // ends: closed quietly, or refused over the limit
        EXPECT_TRUE(got.empty() || got.starts_with("HTTP/1.1 503")) << got;
    }

    // A call that waits longer than the deadline, and a stream, still work.
    std::thread slow([&] {
        auto r = rs.post("/call", R"({"id":"long","tool":"probe.write"})");
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find(R"("ok":true)"), std::string::npos) << r.body;
    });
    ASSERT_TRUE(rs.probe->wait_started("long"));
    Socket stream(rs.port());
    stream.send_all("GET /events HTTP/1.1\r\nHost: x\r\nAuthorization: " + rs.bearer() + "\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the deadline, on purpose
    agent::emit_progress(*rs.server->hub, "long", 50, "Half");
    rs.probe->release("long");
    slow.join();
    std::string seen;
    while (seen.find("Half") == std::string::npos) {
        auto more = stream.read_some();
        if (more.empty()) break;
        seen += more;
    }
    EXPECT_NE(seen.find("Half"), std::string::npos) << seen;
}

}  // namespace
}  // namespace gl::test
