// The discovery module against real files and real processes: the strict
// read, the private write, the one liveness rule (only a gone process makes
// a record stale, whatever its server answers) and removals that never take
// another server's record.
#include "agent/discovery.hpp"
#include "harness.hpp"

#include "platform/platform.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <functional>
#include <future>

namespace gl::test {
namespace {

using agent::DiscoveryRecord;

// The test process itself supplies a pid that is certain to be alive for as long as a test runs.
std::uint32_t own_pid() { return platform::current_pid(); }

// Leaves schema and protocol at their defaults and fixes version and start time, so the write test
// can compare the file byte for byte. Tests vary only what liveness and ownership depend on.
DiscoveryRecord record(std::string tool, std::uint32_t pid, std::uint16_t port, std::string token) {
    DiscoveryRecord r;
    r.tool = std::move(tool);
    r.version = "1.0.0";
    r.pid = pid;
    r.port = port;
    r.token = std::move(token);
    r.started = "2026-01-02T03:04:05Z";
    return r;
}

// ---- the strict read ------------------------------------------------------------------

TEST(DiscoveryRead, AcceptsOnlyWellFormedRecords) {
    // Has no braces, so that a case can append further members before closing the object, or leave
    // it open to get a cut-off file.
    const std::string ok = R"("tool":"gearloft","pid":42,"port":8080,"token":"abc")";
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: accepted
    };
    // The limits are tested on both sides: pid 4294967295 passes and 4294967296 does not, port
    // 65535 passes while 0 and 65536 do not. Members that may be absent must still have the right
    // type when present, so `started` as null is refused. In the raw strings \r\n is a JSON
    // escape, which only becomes a real line break once parsed; the \xff in the ordinary literal
    // is a real byte.
    const std::vector<Case> cases = {
        {"the four required members", "{" + ok + "}", ""},
        {"every member", R"({"schema":2,"protocol":3,"tool":"t","version":"v","pid":1,"port":1,"token":"x","started":"s"})", ""},
        {"unknown members are ignored", "{" + ok + R"(,"extra":{"a":[1,2]}})", ""},
        {"largest pid and port", R"({"tool":"t","pid":4294967295,"port":65535,"token":"x"})", ""},
        {"pid zero parses (and is stale)", R"({"tool":"t","pid":0,"port":1,"token":"x"})", ""},
        {"surrounding white space", " \n{" + ok + "}\n", ""},
        {"tool missing", R"({"pid":42,"port":8080,"token":"abc"})", "tool is missing or not a string"},
        {"tool a number", R"({"tool":7,"pid":42,"port":8080,"token":"abc"})", "tool is missing or not a string"},
        {"token missing", R"({"tool":"t","pid":42,"port":8080})", "token is missing"},
        {"token a number", R"({"tool":"t","pid":42,"port":8080,"token":5})", "token is missing"},
        {"token empty", R"({"tool":"t","pid":42,"port":8080,"token":""})", "token is missing"},
        {"token with a line break", R"({"tool":"t","pid":42,"port":8080,"token":"a\r\nX-Evil: 1"})", "token is missing"},
        {"token with a space", R"({"tool":"t","pid":42,"port":8080,"token":"a b"})", "token is missing"},
        {"token not ASCII", R"({"tool":"t","pid":42,"port":8080,"token":"é"})", "token is missing"},
        {"pid missing", R"({"tool":"t","port":8080,"token":"x"})", "pid is missing or not a process id"},
        {"pid as text", R"({"tool":"t","pid":"42","port":8080,"token":"x"})", "pid is missing or not a process id"},
        {"pid negative", R"({"tool":"t","pid":-1,"port":8080,"token":"x"})", "pid is missing or not a process id"},
        {"pid a fraction", R"({"tool":"t","pid":4.5,"port":8080,"token":"x"})", "pid is missing or not a process id"},
        {"pid over 32 bits", R"({"tool":"t","pid":4294967296,"port":8080,"token":"x"})", "pid is missing or not a process id"},
        {"port missing", R"({"tool":"t","pid":1,"token":"x"})", "port is missing"},
        {"port zero", R"({"tool":"t","pid":1,"port":0,"token":"x"})", "port is missing"},
        {"port over 65535", R"({"tool":"t","pid":1,"port":65536,"token":"x"})", "port is missing"},
        {"port as text", R"({"tool":"t","pid":1,"port":"80","token":"x"})", "port is missing"},
        {"schema as text", "{" + ok + R"(,"schema":"1"})", "schema is not a whole number"},
        {"protocol negative", "{" + ok + R"(,"protocol":-1})", "protocol is not a whole number"},
        {"version a number", "{" + ok + R"(,"version":1})", "version is not a string"},
        {"started null", "{" + ok + R"(,"started":null})", "started is not a string"},
        {"a repeated key", "{" + ok + R"(,"pid":43})", "duplicate key `pid`"},
        {"a list", "[]", "a discovery record must be a JSON object"},
        {"not JSON", "{not json", "not JSON: "},
        {"empty file", "", "not JSON: "},
        {"cut short", "{" + ok, "not JSON: "},
        {"invalid UTF-8", "{" + ok + ",\"x\":\"\xff\"}", "not JSON: "},
        {"trailing garbage", "{" + ok + "} x", "not JSON: "},
        {"over 64 KiB", "{" + ok + ",\"pad\":\"" + std::string(70000, 'a') + "\"}", "larger than 65536 bytes"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        // The cases share one path, and each write replaces the text of the case before.
        const fs::path file = dir / "gearloft.json";
        write_text(file, c.text);
        auto got = agent::read_discovery(file);
        if (c.error.empty()) {
            EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error());
            continue;
        }
        // Must stop the test here, because calling error() on a std::expected that holds a value
        // is undefined behaviour. The accepting branch above asks for the error only on failure
        // for the same reason.
        ASSERT_FALSE(got) << c.name;
        EXPECT_NE(got.error().find(c.error), std::string::npos) << c.name << ": " << got.error();
        EXPECT_NE(got.error().find(file.string()), std::string::npos) << c.name << ": the error names the file";
    }

    // The values of an accepted record, and the defaults.
    write_text(dir / "a.json", "{" + ok + "}");
    // Only the four required members are in this file, so the checks below also pin the defaults:
    // 1 for schema and protocol, empty text for version and started.
    auto minimal = agent::read_discovery(dir / "a.json");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->tool, "gearloft");
    EXPECT_EQ(minimal->pid, 42u);
    EXPECT_EQ(minimal->port, 8080);
    EXPECT_EQ(minimal->token, "abc");
    EXPECT_EQ(minimal->schema, 1u);
    EXPECT_EQ(minimal->protocol, 1u);
    EXPECT_EQ(minimal->version, "");
    EXPECT_EQ(minimal->started, "");
}

TEST(DiscoveryRead, HostileJsonAndThingsThatAreNotFiles) {
    TempDir dir;
    for (const auto& h : hostile_json_values(1)) {
        // The hostile value sits in a member the reader ignores, so a refusal comes from the JSON
        // rules or the size limit and not from a check on a known member.
        const std::string text = R"({"tool":"t","pid":1,"port":1,"token":"x","extra":)" + h.value + "}";
        write_text(dir / "h.json", text);
        // The limit applies to the whole text with its wrapper, so a value slightly under 64 KiB
        // can still push the file over it. Repeated keys are refused even inside the ignored
        // member.
        const bool fits = text.size() <= agent::kDiscoveryMaxBytes;
        EXPECT_EQ(agent::read_discovery(dir / "h.json").has_value(), h.accepted && !h.repeats_keys && fits) << h.name;
    }

    // A FIFO, a folder and a missing file are refused without waiting on
    // them. Windows has no FIFOs in its file system (its pipes live apart,
    // and the platform tests cover them).
    fs::create_directories(dir / "folder.json");
    struct Case {
        const char* file;
        const char* error;
    };
    std::vector<Case> cases = {Case{"folder.json", "not a regular file"}, Case{"missing.json", "Could not read"}};
#ifndef _WIN32
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A reader that opened it like a plain file would hang.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    cases.push_back(Case{"fifo.json", "not a regular file"});
#endif
    for (const auto& c : cases) {
        // The read runs on its own thread so that the wait below can notice a hang. Without
        // launch::async the call could be deferred, and wait_for would then report `deferred`
        // instead of `ready`.
        auto read = std::async(std::launch::async, [&] { return agent::read_discovery(dir / c.file); });
        ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.file << " hung";
        auto got = read.get();
        ASSERT_FALSE(got) << c.file;
        EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
        // find_live leaves such a thing alone.
        const std::string name = fs::path(c.file).stem().string();
        // The stem serves as the tool name, as gearloft does for gearloft.json, so find_live meets
        // the same entry. A record that cannot be read says nothing about its process, so it must
        // be neither reported as live nor deleted, which the checks after the loop confirm.
        EXPECT_FALSE(agent::find_live(dir.path, name)) << c.file;
    }
#ifndef _WIN32
    EXPECT_TRUE(fs::exists(dir / "fifo.json"));
#endif
    EXPECT_TRUE(fs::is_directory(dir / "folder.json"));
}

// ---- the private write ------------------------------------------------------------------

TEST(DiscoveryWrite, CompactFixedOrderPrivateAndReadBack) {
    TempDir dir;
    // Neither of the two folder levels exists yet, so the write has to create both.
    const fs::path agent_dir = dir / "deep" / "agent";
    auto r = record("gearloft", 42, 8080, "tok");
    auto written = agent::write_discovery(agent_dir, r);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, agent_dir / "gearloft.json");
    // The bytes other launchers and tools have always read.
    EXPECT_EQ(read_text(*written), R"({"schema":1,"protocol":1,"tool":"gearloft","version":"1.0.0","pid":42,)"
                                   R"("port":8080,"token":"tok","started":"2026-01-02T03:04:05Z"})");
    // An empty string means that the helper found nothing to object to. Folder and file are
    // checked separately, since the file holds the token.
    EXPECT_EQ(private_problem(agent_dir), "");
    EXPECT_EQ(private_problem(*written), "");

    auto back = agent::read_discovery(*written);
    ASSERT_TRUE(back) << back.error();
    // Comparing the serialised forms covers all eight members of the JSON above in one check.
    EXPECT_EQ(agent::discovery_json(*back), agent::discovery_json(r));

    // A name that is not a safe file name is written under its folder name;
    // a second write replaces the first; no temporary file stays.
    auto odd = record("My Tool/ü", 43, 1, "t2");
    ASSERT_TRUE(agent::write_discovery(agent_dir, odd));
    // The changed port tells the second write from the first: reading back 2 proves that the file
    // was replaced.
    odd.port = 2;
    auto again = agent::write_discovery(agent_dir, odd);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, agent::discovery_file(agent_dir, "My Tool/ü"));
    EXPECT_EQ(again->filename(), core::tool_folder_name("My Tool/ü") + ".json");
    EXPECT_EQ(agent::read_discovery(*again)->port, 2);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(agent_dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before the comparison. The
    // expected list relies on the odd tool's folder name coming before gearloft.json in byte
    // order. Exactly two names also means that nothing temporary was left behind.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{core::tool_folder_name("My Tool/ü") + ".json", "gearloft.json"}));

    // A folder that cannot be made is an error that names it.
    write_text(dir / "file", "x");
    // `file` is a regular file, so no folder can be made beneath it on either platform.
    auto blocked = agent::write_discovery(dir / "file" / "agent", r);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("Could not create " + (dir / "file" / "agent").string() + ": "))
        << blocked.error();
}

// ---- liveness -----------------------------------------------------------------------------

TEST(DiscoveryLiveness, OnlyAGoneProcessMakesARecordStale) {
    // Real servers that answer badly or not at all, each behind a live pid.
    agent::ServerOptions full;
    full.max_connections = 0;  // every connection is answered 503
    // The servers and the listener stay in scope for the whole test, because the cases below rely
    // on their ports being served until the last one has run.
    RunningServer busy(full);
    SilentListener silent;
    const std::uint16_t refused = refusing_port();
    RunningServer healthy;

    struct Case {
        const char* name;
        DiscoveryRecord rec;
        bool live;
    };
    // The live cases differ in how the port behaves, yet share a running pid. The stale ones point
    // at the healthy server with its correct token, so a check that asked the server would wrongly
    // call them live. 4000000000 still fits 32 bits, so that record is readable and is judged by
    // its pid alone.
    const std::vector<Case> cases = {
        {"a healthy server", agent::discovery_record(*healthy.server), true},
        {"a server answering 503", agent::discovery_record(*busy.server), true},
        {"a listener that never answers", record("t", own_pid(), silent.port, "x"), true},
        {"a port that refuses connections", record("t", own_pid(), refused, "x"), true},
        {"a wrong token", record("t", own_pid(), healthy.port(), "wrong"), true},
        {"a process that has ended", record("t", gone_pid(), healthy.port(), healthy.server->token), false},
        {"pid zero", record("t", 0, healthy.port(), healthy.server->token), false},
        {"a pid no system hands out", record("t", 4000000000u, healthy.port(), healthy.server->token), false},
    };
    TempDir dir;
    for (const auto& c : cases) {
        auto rec = c.rec;
        // One common name puts the cases into the same file and lets find_live look each of them
        // up as `probe`.
        rec.tool = "probe";
        ASSERT_TRUE(agent::write_discovery(dir.path, rec));
        // The same verdict is checked twice: first on the record in memory, then through
        // find_live, which reads the file and also deletes it when the record is stale. That is
        // why the file's existence must match `live` at the end of the loop.
        EXPECT_EQ(agent::discovery_is_stale(rec), !c.live) << c.name;
        auto found = std::async(std::launch::async, [&] { return agent::find_live(dir.path, "probe"); });
        // A lookup that connected to the silent listener and waited for its answer would run into
        // this limit.
        ASSERT_EQ(found.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name << " hung";
        auto live = found.get();
        EXPECT_EQ(live.has_value(), c.live) << c.name;
        if (live) {
            EXPECT_EQ(agent::discovery_json(*live), agent::discovery_json(rec)) << c.name;
        }
        EXPECT_EQ(fs::exists(agent::discovery_file(dir.path, "probe")), c.live) << c.name;
    }
    // The busy server's own file was never touched by being busy.
    EXPECT_TRUE(fs::exists(busy.server->discovery_file));
}

TEST(DiscoveryLiveness, AReplacedRecordIsNotRemoved) {
    TempDir dir;
    // Only the pid decides between the two: the first belongs to an ended process, the second to
    // this one.
    const auto stale = record("gearloft", gone_pid(), 9, "old-token");
    const auto fresh = record("gearloft", own_pid(), 10, "new-token");
    const fs::path file = agent::discovery_file(dir.path, "gearloft");
    struct Case {
        const char* name;
        std::optional<DiscoveryRecord> in_file;  // what the file holds at the removal
        std::string raw;                         // or these bytes
        DiscoveryRecord seen;                    // what the reader judged
        bool removed;
    };
    // Its process is gone as well, so the record is just as stale. It must stay all the same,
    // because the token shows that it is not the one the reader judged.
    auto same_pid_other_token = stale;
    same_pid_other_token.token = "other";
    // Removal needs both conditions at that moment: the file still holds the record that was seen,
    // and that record is stale. The last case matches the file but has a live pid, so it stays;
    // the unreadable one cannot be matched to what was seen.
    const std::vector<Case> cases = {
        {"still the stale record", stale, "", stale, true},
        {"a launcher replaced it", fresh, "", stale, false},
        {"same pid, another token", same_pid_other_token, "", stale, false},
        {"replaced by something unreadable", std::nullopt, "{half", stale, false},
        {"the record seen is live", fresh, "", fresh, false},
    };
    for (const auto& c : cases) {
        // The file is written anew for each case, since the first one deletes it and the others
        // leave their content behind.
        if (c.in_file) ASSERT_TRUE(agent::write_discovery(dir.path, *c.in_file));
        else write_text(file, c.raw);
        EXPECT_EQ(agent::remove_stale_discovery(dir.path, "gearloft", c.seen), c.removed) << c.name;
        EXPECT_EQ(fs::exists(file), !c.removed) << c.name;
    }
    // The last case leaves its file in place, so it is deleted here to show that a missing file
    // returns false and is not counted as a removal.
    fs::remove(file);
    EXPECT_FALSE(agent::remove_stale_discovery(dir.path, "gearloft", stale)) << "no file";
}

TEST(DiscoveryLiveness, RemoveOwnLeavesAnotherLaunchersRecord) {
    TempDir dir;
    const auto mine = record("gearloft", own_pid(), 10, "mine");
    const fs::path file = agent::discovery_file(dir.path, "gearloft");
    struct Case {
        const char* name;
        std::optional<DiscoveryRecord> in_file;
        std::string raw;
        bool removed;
    };
    auto other_token = mine;
    other_token.token = "theirs";
    // Pid and token must both match. The second case has the right token but an ended process's
    // pid, and is kept although it is stale: this call removes the caller's own record and does
    // not clean up others.
    const std::vector<Case> cases = {
        {"my own record", mine, "", true},
        {"another launcher's pid", record("gearloft", gone_pid(), 10, "mine"), "", false},
        {"my pid with another token", other_token, "", false},
        {"an unreadable file", std::nullopt, "not json", false},
    };
    for (const auto& c : cases) {
        if (c.in_file) ASSERT_TRUE(agent::write_discovery(dir.path, *c.in_file));
        else write_text(file, c.raw);
        EXPECT_EQ(agent::remove_own_discovery(dir.path, "gearloft", mine.pid, mine.token), c.removed) << c.name;
        EXPECT_EQ(fs::exists(file), !c.removed) << c.name;
    }
}

TEST(DiscoveryLiveness, AStoppingServerLeavesTheRecordThatReplacedItsOwn) {
    RunningServer rs;
    const fs::path agent_dir = rs.server->agent_dir;
    const fs::path file = rs.server->discovery_file;
    // Makes sure that the record written next lands on the server's own file; under another name
    // the test would pass without replacing anything.
    ASSERT_EQ(file, agent::discovery_file(agent_dir, "gearloft"));
    // Another launcher (this process stands in for its live pid) announces itself.
    const auto other = record("gearloft", own_pid(), 1, "another-launchers-token");
    // The server runs inside this process, so the new record carries the same pid as the one it
    // replaces. Only the token tells them apart at shutdown.
    ASSERT_TRUE(agent::write_discovery(agent_dir, other));
    agent::shutdown_server(*rs.server);
    // Asserted before the read, whose result is dereferenced without a check of its own.
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(agent::read_discovery(file)->token, "another-launchers-token");

    // Its own record does go.
    RunningServer second;
    // The file must exist before the shutdown, or its absence afterwards would prove nothing.
    ASSERT_TRUE(fs::exists(second.server->discovery_file));
    agent::shutdown_server(*second.server);
    EXPECT_FALSE(fs::exists(second.server->discovery_file));
}

}  // namespace
}  // namespace gl::test
