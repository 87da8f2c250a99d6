// The agent server over real loopback sockets: the checks every request
// passes in their order, routing, /health and /describe, the discovery file,
// and the connection limits with their deadlines, under hostile local load.
#include "harness.hpp"

#include "support/flood.hpp"

#include "platform/platform.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#endif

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
    EXPECT_EQ(private_problem(o.agent_dir), "");
    EXPECT_EQ(private_problem(file), "");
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

// A server speaks for the program its options name: the discovery file is
// named after it, and the file, /describe and /health carry that name. Its
// first announcement comes at once, later from the server's own thread, or
// never; once written, the record is kept in place and goes at shutdown.
TEST(AgentServer, ItsNameAndItsAnnouncementComeFromItsOptions) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> announce_after;
        bool at_start;  // the file is there when start_server returns
        bool later;     // ... or comes afterwards
    };
    const Case cases[] = {
        {"at once", 0ms, true, true},
        {"after 300 ms", 300ms, false, true},
        {"never", std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        agent::ServerOptions o;
        o.name = "Fabricor Pro";
        o.version = "2.1.0";
        o.announce_after = c.announce_after;
        o.discovery_check = 20ms;
        RunningServer rs(o);
        const fs::path file = rs.dir.path / "agent" / "Fabricor-Pro.json";
        EXPECT_EQ(rs.server->discovery_file, file);
        EXPECT_EQ(fs::exists(file), c.at_start);
        // A server never announced stays so over many periodic checks.
        EXPECT_EQ(test::eventually([&] { return fs::exists(file); }, c.later ? 5000ms : 500ms), c.later);
        if (c.later) {
            auto record = agent::read_discovery(file);
            ASSERT_TRUE(record) << record.error();
            EXPECT_EQ(record->tool, "Fabricor Pro");
            EXPECT_EQ(record->version, "2.1.0");
            EXPECT_EQ(record->token, rs.server->token);
            // Deleted by hand, it comes back.
            fs::remove(file);
            EXPECT_TRUE(test::eventually([&] { return fs::exists(file); }, 5s));
        }
        auto described = core::parse_json(rs.get("/describe").body);
        ASSERT_TRUE(described);
        EXPECT_EQ((*described)["tool"], "Fabricor Pro");
        EXPECT_EQ((*described)["version"], "2.1.0");
        auto health = core::parse_json(rs.get("/health").body);
        ASSERT_TRUE(health);
        EXPECT_EQ((*health)["tool"], "Fabricor Pro");
        agent::shutdown_server(*rs.server);
        EXPECT_FALSE(fs::exists(file));
    }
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
    auto other = std::optional(start_for(30000));
    auto ended = std::optional(start_for(0));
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
std::set<std::string> request_threads() { return threads_named("agent-request"); }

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
#ifdef _WIN32
    ULONG size = 16384;
    std::vector<unsigned char> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int i = 0; i < 3 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
        buffer.resize(size);
        rc = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (rc != NO_ERROR) return std::nullopt;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp) continue;
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            auto* in = reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr);
            if (in->sin_family != AF_INET || (ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
            char text[INET_ADDRSTRLEN];
            if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return std::string(text);
        }
    }
    return std::nullopt;
#else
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
#endif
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

// Reads from a stream connection until `text` has arrived (or it ends).
bool read_until(Socket& s, const std::string& text) {
    std::string seen;
    while (seen.find(text) == std::string::npos) {
        auto more = s.read_some();
        if (more.empty()) return false;
        seen += more;
    }
    return true;
}

std::string events_head(const RunningServer& rs) {
    return "GET /events HTTP/1.1\r\nHost: x\r\nAuthorization: " + rs.bearer() + "\r\n\r\n";
}

TEST(AgentServer, HostileLocalConnectionsNeverKeepATokenedClientOut) {
    RunningServer rs;
    // 200 connections that never send a request (opened again whenever the
    // server closes one), 20 sending a head a byte a second, and 150 event
    // streams with the token that are never read.
    Flood flood(rs.port(), {.idle = 200, .slow = 20, .streams = 150, .token = rs.server->token});
    // Streams have places of their own; the rest were answered 503.
    EXPECT_EQ(flood.streams_served(), 64u);
    // Across more than one head deadline, so that the flood's connections are
    // closed and opened again meanwhile, a client with the token is served
    // every time.
    double slowest = 0;
    for (int i = 0; i < 30; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto r = rs.get("/health");
        slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        EXPECT_EQ(r.status, 200) << "request " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("slowest /health under the flood: %.3f s\n", slowest);
    EXPECT_GT(flood.opened(), 370u) << "the head deadline closed idle connections";
    // Being flooded is no reason to give up the discovery file.
    EXPECT_TRUE(fs::exists(rs.server->discovery_file));
}

TEST(AgentServer, AFullServerClosesWaitingConnectionsLeastNeededFirst) {
    agent::ServerOptions o;
    o.max_connections = 4;
    o.head_deadline = std::chrono::seconds(60);  // only room-making closes anything here
    RunningServer rs(o);

    // A client that showed the token keeps its connection between requests.
    Socket kept(rs.port());
    const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\nAuthorization: " + rs.bearer() + "\r\n\r\n";
    ASSERT_TRUE(kept.send_all(health));
    ASSERT_TRUE(read_until(kept, "\"queue\":0}"));
    // Connections without a request fill the other places; each new one
    // (and each tokened request on a fresh connection) closes the oldest of them.
    std::vector<std::unique_ptr<Socket>> idle;
    for (int i = 0; i < 6; ++i) idle.push_back(std::make_unique<Socket>(rs.port()));
    ASSERT_TRUE(eventually([&] { return rs.server->open_connections.load() == 4u; }));
    EXPECT_EQ(rs.get("/health").status, 200);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(idle[i]->read_to_end(), "") << "idle connection " << i;
    ASSERT_TRUE(kept.send_all(health));
    EXPECT_TRUE(read_until(kept, "\"queue\":0}")) << "the tokened connection was kept";
    idle.clear();
    ASSERT_TRUE(eventually([&] { return rs.server->open_connections.load() == 1u; }));

    // When every place is in a stream, nothing waits to be closed: one more
    // connection is answered 503 at once, until a place is free again.
    {
        std::vector<std::unique_ptr<Socket>> streams;
        for (int i = 0; i < 3; ++i) {
            streams.push_back(std::make_unique<Socket>(rs.port()));
            streams.back()->send_all(events_head(rs));
            ASSERT_TRUE(streams.back()->read_some().starts_with("HTTP/1.1 200"));
        }
        ASSERT_TRUE(kept.send_all(events_head(rs)));
        ASSERT_TRUE(read_until(kept, "HTTP/1.1 200"));
        EXPECT_EQ(rs.get("/health").status, 503);
    }
    EXPECT_TRUE(eventually([&] { return rs.get("/health").status == 200; }));
}

TEST(AgentServer, StreamsHaveTheirOwnPlacesAndGoWhenTheirClientGoes) {
    agent::ServerOptions o;
    o.max_streams = 2;
    o.keepalive_interval = std::chrono::seconds(60);  // no write shows a client gone
    RunningServer rs(o);
    auto a = std::make_unique<Socket>(rs.port());
    Socket b(rs.port());
    for (Socket* s : {a.get(), &b}) {
        s->send_all(events_head(rs));
        ASSERT_TRUE(s->read_some().starts_with("HTTP/1.1 200"));
    }
    ASSERT_TRUE(eventually([&] { return rs.server->hub->subscribers.size() == 2u; }));
    // A third stream is refused; other requests are not.
    Socket c(rs.port());
    c.send_all(events_head(rs));
    EXPECT_TRUE(c.read_some().starts_with("HTTP/1.1 503"));
    EXPECT_EQ(rs.get("/health").status, 200);
    // A client that closes its stream gives its place and its subscription
    // back without any event or keep-alive being written to find out.
    a.reset();
    EXPECT_TRUE(eventually([&] { return rs.server->hub->subscribers.size() == 1u; }, std::chrono::seconds(10)));
    EXPECT_TRUE(eventually([&] { return rs.server->open_streams.load() == 1u; }, std::chrono::seconds(10)));
    Socket d(rs.port());
    d.send_all(events_head(rs));
    EXPECT_TRUE(d.read_some().starts_with("HTTP/1.1 200"));
}

TEST(AgentServer, RequestBodiesShareOneBudget) {
    agent::ServerOptions o;
    o.body_budget = 1 << 20;
    RunningServer rs(o);
    const std::string pad(600 * 1024, ' ');
    // A call whose body holds 600 KiB of the budget until it is answered
    // (read-only, so that the calls below may run beside it).
    std::thread first([&] {
        auto r = rs.post("/call", R"({"id":"big","tool":"probe.read"})" + pad);
        EXPECT_NE(r.body.find(R"("ok":true)"), std::string::npos) << r.body;
    });
    ASSERT_TRUE(rs.probe->wait_started("big"));
    // Another body that does not fit beside it is answered busy, to be sent again.
    auto busy = rs.post("/call", R"({"id":"second","tool":"probe.read","args":{"instant":true}})" + pad);
    EXPECT_EQ(busy.status, 200);
    EXPECT_EQ(busy.body,
              R"({"ok":false,"error":{"code":"busy","message":"The launcher is receiving too many requests at once; )"
              R"(try again in a moment.","retryable":true}})");
    EXPECT_FALSE(rs.probe->started("second"));
    // A chunked body, which announces no length, is stopped once it outgrows the rest.
    {
        Socket s(rs.port());
        std::string head = "POST /call HTTP/1.1\r\nHost: x\r\nAuthorization: " + rs.bearer() +
                           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
        std::string body = R"({"id":"chunked","tool":"probe.read","args":{"instant":true}})" + pad;
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", body.size());
        s.send_all(head + size + body + "\r\n0\r\n\r\n");
        auto r = parse_reply(s.read_to_end());
        EXPECT_NE(r.body.find(R"("code":"busy")"), std::string::npos) << r.status << " " << r.body;
    }
    // Small bodies still fit, and once the first call is answered its share is back.
    auto small = rs.post("/call", R"({"id":"small","tool":"probe.read","args":{"instant":true}})");
    EXPECT_NE(small.body.find(R"("ok":true)"), std::string::npos) << small.body;
    rs.probe->release("big");
    first.join();
    EXPECT_EQ(rs.server->body_bytes.load(), 0u);
    auto again = rs.post("/call", R"({"id":"again","tool":"probe.read","args":{"instant":true}})" + pad);
    EXPECT_NE(again.body.find(R"("ok":true)"), std::string::npos) << again.body;
}

TEST(AgentServer, BodiesWhoseEndCannotBeTrustedAreRefused) {
    RunningServer rs;
    const std::string auth = "Authorization: " + rs.bearer() + "\r\n";
    const std::string call = "POST /call HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Type: application/json\r\n";
    const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n" + auth;
    const std::string next = "GET /health HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        int status;
    };
    const Case cases[] = {
        {"chunk size that is not hex", call + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 500},
        {"chunk longer than its size", call + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}}}}\r\n0\r\n\r\n", 500},
        {"chunked then identity", health + "Transfer-Encoding: chunked, identity\r\n\r\n" + next, 400},
        {"chunked twice", call + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + next, 400},
        {"only a comma", health + "Transfer-Encoding: ,\r\n\r\n" + next, 400},
        {"a coding that is not chunked", health + "Transfer-Encoding: xchunked\r\n\r\n" + next, 400},
        {"a coding before chunked", call + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + next, 501},
        {"chunked in capitals", call + "Transfer-Encoding: Chunked\r\nConnection: close\r\n\r\n" +
                                    "2\r\n{}\r\n0\r\n\r\n", 200},
    };
    for (const auto& c : cases) {
        Socket s(rs.port());
        s.send_all(c.bytes);
        std::string all = s.read_to_end();
        EXPECT_EQ(parse_reply(all).status, c.status) << c.what << "\n" << all;
        // What follows a body of unknown end is never served as a request.
        std::size_t answers = 0;
        for (auto at = all.find("HTTP/1.1 "); at != std::string::npos; at = all.find("HTTP/1.1 ", at + 1)) ++answers;
        EXPECT_EQ(answers, 1u) << c.what << "\n" << all;
    }
}

TEST(AgentServer, AFailureInsideARequestIsAnswered500AndTheServerGoesOn) {
    agent::ServerOptions o;
    o.capture = []() -> std::expected<core::WindowImage, std::string> { throw std::bad_alloc(); };
    RunningServer rs(o);
    auto r = rs.get("/screenshot");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(rs.get("/health").status, 200);
    EXPECT_EQ(rs.get("/screenshot").status, 500);
}

TEST(AgentServer, ConnectionsThatNeverSendARequestAreClosedAfterTheHeadDeadline) {
    agent::ServerOptions o;
    o.head_deadline = std::chrono::milliseconds(300);
    o.io_deadline = std::chrono::milliseconds(1000);
    RunningServer rs(o);
    Socket idle(rs.port());
    Socket slow(rs.port());
    slow.send_all("GET /hea");
    EXPECT_EQ(idle.read_to_end(), "");
    EXPECT_EQ(slow.read_to_end(), "");

    // A call that waits longer than every deadline, and a stream, still work.
    std::thread waiting([&] {
        auto r = rs.post("/call", R"({"id":"long","tool":"probe.write"})");
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find(R"("ok":true)"), std::string::npos) << r.body;
    });
    ASSERT_TRUE(rs.probe->wait_started("long"));
    Socket stream(rs.port());
    stream.send_all(events_head(rs));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the deadlines, on purpose
    agent::emit_progress(*rs.server->hub, "long", 50, "Half");
    rs.probe->release("long");
    waiting.join();
    EXPECT_TRUE(read_until(stream, "Half"));
}

}  // namespace
}  // namespace gl::test
