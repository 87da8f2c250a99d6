// One launcher per data folder, with real processes on one folder (the probe
// program claims it as the launcher does), real sockets and real files: who
// runs as the first, what a later start hands over, what the first refuses,
// and what a first that was killed leaves behind.
#include "agent/discovery.hpp"
#include "core/json.hpp"
#include "instance/instance.hpp"
#include "platform/platform.hpp"
#include "support/net.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace gl::test {
namespace {

using namespace std::chrono_literals;
using instance::ClaimError;
using instance::Handoff;

fs::path instance_folder(const fs::path& data) { return instance::instance_dir(data); }
fs::path record_file(const fs::path& data) { return instance_folder(data) / "gearloft.json"; }
fs::path lock_file(const fs::path& data) { return instance_folder(data) / "gearloft.lock"; }

// The probe is looked for beside the test program and nowhere else, so both have to be built into
// the same folder.
fs::path probe_program() {
    auto self = platform::executable_path();
    if (!self) throw std::runtime_error("the test program's own path is unknown");
    return self->parent_path() / (std::string("gearloft-instance-probe") + platform::exe_suffix());
}

// A probe process; one still running at the end of its scope is killed.
struct Probe {
    platform::StartedChild child;
    fs::path log;
    // The argument order is the one the probe's main reads: data folder, report file, then
    // whatever it is to hand over. A start that fails throws, so a test never holds a Probe
    // without a child behind it.
    Probe(const fs::path& data, const fs::path& report, std::vector<std::string> args, bool agent_env,
          const std::string& name, std::vector<std::pair<std::string, std::string>> env = {}) {
        platform::StartRequest r;
        r.program = probe_program();
        r.args = {core::path_text(data), core::path_text(report)};
        for (auto& a : args) r.args.push_back(std::move(a));
        r.env = std::move(env);
        // Set in both cases, so that a GEARLOFT_AGENT of "1" in the test's own environment cannot
        // reach a probe that is meant to run without it. The probe takes only the exact text "1"
        // as true.
        r.env.emplace_back("GEARLOFT_AGENT", agent_env ? "1" : "");
        // The log lies beside the report, so probes that share a folder need different names or
        // they would write to one log.
        log = report.parent_path() / (name + ".log");
        // The probe prints its outcome on standard error: the pid it handed over to, or why its
        // claim failed. said() reads it back from here.
        r.error_file = log;
        r.null_input = true;
        r.null_output = true;
        auto started = platform::start_child(r);
        if (!started) throw std::runtime_error("the probe did not start: " + started.error());
        child = std::move(*started);
    }
    // Polls first and signals only a child that still runs. The wait after the kill matters too:
    // the tests declare their TempDir before their probes, so the folder is removed only after the
    // process using it is gone.
    ~Probe() {
        if (!ended()) {
            (void)platform::signal_process(child.pid, true);
            platform::wait_child_exit(*child.exit);
        }
    }
    // A copy would kill and wait for the same child a second time. Deleting the copy also leaves
    // no move, which is why a list of probes has to hold pointers.
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    // A wait of zero milliseconds is a plain poll. It may be followed by exit_code() on the same
    // probe, as the tests do, so asking here must not use up the result.
    bool ended() { return platform::wait_child_exit_for(*child.exit, 0).has_value(); }
    // The exit code; nothing when it still runs after the hang guard.
    std::optional<int> exit_code() { return platform::wait_child_exit_for(*child.exit, 30000); }
    std::string said() { return read_text(log); }
};

// The JSON lines a first probe reported so far.
std::vector<Json> report_lines(const fs::path& report) {
    // Only text up to a line break counts. With `{"event":"first"}\n{"eve` in the file the result
    // is one entry; the rest is picked up by a later call, which reads the whole file anew.
    std::vector<Json> lines;
    const std::string text = read_text(report);
    std::size_t at = 0;
    while (at < text.size()) {
        const auto nl = text.find('\n', at);
        if (nl == std::string::npos) break;  // a line still being written
        // A complete line that does not parse is dropped without a word, so a damaged report shows
        // up as an event missing from the count.
        if (auto j = core::parse_json(std::string_view(text).substr(at, nl - at))) lines.push_back(*j);
        at = nl + 1;
    }
    return lines;
}

// Keeps the order of the file, which is the order in which the probe took the handoffs. Tests that
// start one probe after another rely on it to match entry i with start i.
std::vector<Json> events(const fs::path& report, const std::string& kind) {
    std::vector<Json> out;
    for (auto& line : report_lines(report))
        if (line.value("event", "") == kind) out.push_back(line);
    return out;
}

// Handoffs taken by a first in this process.
struct Received {
    // Guards both lists, because the handler can run on the listener's thread while the test
    // thread asks for the count.
    std::mutex mutex;
    std::condition_variable cv;
    // The tests read this without the lock, which holds only after count() has shown the expected
    // number and while no other claim is under way.
    std::vector<Handoff> handoffs;
    // Entry i is the thread that delivered handoffs[i]; the two lists grow together under one
    // lock.
    std::vector<std::thread::id> threads;

    // The returned function keeps a pointer to this object, so no handoff may be delivered once
    // the object is gone.
    std::function<void(const Handoff&)> handler() {
        return [this](const Handoff& h) {
            std::lock_guard lock(mutex);
            handoffs.push_back(h);
            threads.push_back(std::this_thread::get_id());
            cv.notify_all();
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return handoffs.size();
    }
};

// How long a claim goes on trying while the lock is held. Tests pass 0 where the folder must be
// free, a few hundred milliseconds where the claim has to fail, and seconds where it has to get
// through.
instance::ClaimOptions waiting(std::chrono::milliseconds wait) {
    instance::ClaimOptions o;
    o.answer_wait = wait;
    return o;
}

// A claim that must make this process the first.
instance::First claim_first(const fs::path& data) {
    // No waiting: the folder is expected to be free, and a lock still held by something else
    // should fail the test at once.
    auto c = instance::claim(data, {}, waiting(0ms));
    if (!c) throw std::runtime_error(c.error().message);
    if (c->handed_over) throw std::runtime_error("handed over instead of running as the first");
    // A claim can get the lock and still fail to listen, which it reports here and not as an
    // error. The tests need a first that does both.
    if (!c->serve_error.empty()) throw std::runtime_error(c->serve_error);
    return std::move(c->first);
}

// Sends `bytes` on a connection of its own (then ends the sending side
// unless `keep_open`) and answers what came back before the other side
// closed; empty when it closed without a word.
std::string send_raw(std::uint16_t port, std::string_view bytes) {
    // One connection for one message: send, end the sending side, then read until the other side
    // closes. The sending side is ended for every message.
    net::Handle s = net::tcp_socket();
    EXPECT_NE(s, net::kNoSocket);
    // Limits each wait on the socket, so that a first that neither answers nor closes cannot hang
    // the test.
    net::set_timeouts(s, 20);
    EXPECT_TRUE(net::connect_loopback(s, port));
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        long n = net::send_some(s, bytes.substr(sent));
        if (n <= 0) break;  // the first closed on us: a line past its limit
        sent += static_cast<std::size_t>(n);
    }
    // The first now sees the end of the data, so a message without a line break is known to be
    // incomplete instead of being waited for.
    net::shutdown_send(s);
    std::string got;
    char buf[4096];
    for (;;) {
        long n = net::receive_some(s, buf, sizeof buf);
        // An orderly close and a broken connection both end the loop, and whatever arrived before
        // is still returned. A refused message may end in either way, depending on whether unread
        // bytes were left.
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    net::close(s);
    return got;
}

// An unreadable record gives an empty token, so a test that builds messages from the token has to
// check for that first.
std::string token_of(const fs::path& data) {
    auto r = agent::read_discovery(record_file(data));
    return r ? r->token : std::string();
}

// ---- real processes on one folder ------------------------------------------------------

TEST(InstanceProcesses, ALaterStartHandsItsArgumentsToTheFirstAndEnds) {
    TempDir dir;
    const fs::path data = dir / "data";
    const fs::path report = dir / "first.jsonl";
    Probe first(data, report, {}, false, "first");
    // Also stops waiting when the probe ends, so a failed claim shows its message at once and not
    // after the full wait.
    ASSERT_TRUE(eventually([&] { return !events(report, "first").empty() || first.ended(); })) << first.said();
    ASSERT_FALSE(first.ended()) << first.said();
    const Json announced = events(report, "first").front();

    // The record names the first, privately.
    auto record = agent::read_discovery(record_file(data));
    ASSERT_TRUE(record.has_value()) << record.error();
    // The two sides are independent: the record is what the claim wrote for later starts, the
    // announcement is what the process reports about itself.
    EXPECT_EQ(record->pid, announced["pid"].get<std::uint32_t>());
    EXPECT_EQ(record->port, announced["port"].get<std::uint16_t>());
    EXPECT_EQ(record->token.size(), 64u);
#ifndef _WIN32
    struct stat st {};
    // The record holds the token that lets a start hand over, so only the owner may read it: 0700
    // for the folder, 0600 for the two files in it.
    for (auto [path, mode] : {std::pair{instance_folder(data), 0700u}, std::pair{record_file(data), 0600u},
                              std::pair{lock_file(data), 0600u}}) {
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, mode) << path;
    }
#endif

    struct Case {
        std::vector<std::string> args;
        bool agent_env;
    };
    // The first case passes --agent without the variable, the second sets the variable without an
    // argument: neither may be derived from the other. The third has a space, an empty argument
    // and non-ASCII letters, which must all arrive unchanged and in place.
    const std::vector<Case> cases = {
        {{"--agent"}, false},
        {{}, true},
        {{"two words", "--automation", "", "ünïcode"}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Each later start has ended before the next begins, so the handoffs arrive in the order
        // of the cases. They all name the same report file, which none of them may create, since
        // only a first writes one.
        Probe later(data, dir / "unused.jsonl", cases[i].args, cases[i].agent_env, "later-" + std::to_string(i));
        EXPECT_EQ(later.exit_code(), 0) << later.said();
        EXPECT_NE(later.said().find("handed over to " + std::to_string(record->pid)), std::string::npos)
            << later.said();
    }
    // The report is written by another process, so the count is waited for before single entries
    // are compared.
    ASSERT_TRUE(eventually([&] { return events(report, "handoff").size() == cases.size(); }));
    const auto handed = events(report, "handoff");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(handed[i]["args"], Json(cases[i].args)) << i;
        EXPECT_EQ(handed[i]["agentEnv"], cases[i].agent_env) << i;
    }
    EXPECT_FALSE(fs::exists(dir / "unused.jsonl")) << "a later start reported as a first";

    // The first leaves as the launcher does: its record goes, then its lock.
    write_text(dir / "first.jsonl.quit", "");
    EXPECT_EQ(first.exit_code(), 0) << first.said();
    EXPECT_FALSE(fs::exists(record_file(data)));
    // Two layers: the outer value says whether the lock file could be tried at all, the inner one
    // whether the lock was free and is now held here.
    auto free = platform::try_lock_file(lock_file(data));
    ASSERT_TRUE(free.has_value()) << free.error().message;
    EXPECT_TRUE(free->has_value()) << "the lock outlived its holder";
}

TEST(InstanceProcesses, StartsAtOnceLeaveExactlyOneFirst) {
    TempDir dir;
    const fs::path data = dir / "data";
    // Of six starts, five have to end and one has to stay.
    constexpr int kStarts = 6;
    std::vector<std::unique_ptr<Probe>> probes;
    for (int i = 0; i < kStarts; ++i)
        probes.push_back(std::make_unique<Probe>(data, dir / ("report-" + std::to_string(i) + ".jsonl"),
                                                 std::vector<std::string>{"start " + std::to_string(i)}, false,
                                                 "probe-" + std::to_string(i)));
    // All but one hand over and end with 0; the one left runs as the first.
    ASSERT_TRUE(eventually([&] {
        // The count must be exactly five. With two firsts it stays at four, with none it goes on
        // to six, and in both cases the wait runs out.
        return std::count_if(probes.begin(), probes.end(), [](auto& p) { return p->ended(); }) == kStarts - 1;
    }));
    int first = -1;
    for (int i = 0; i < kStarts; ++i) {
        // The only probe still running is the first. The others must have ended with 0: a start
        // that lost the race and gave up would show 3.
        if (!probes[i]->ended()) {
            first = i;
            continue;
        }
        EXPECT_EQ(probes[i]->exit_code(), 0) << probes[i]->said();
    }
    ASSERT_NE(first, -1);
    const fs::path report = dir / ("report-" + std::to_string(first) + ".jsonl");
    ASSERT_TRUE(eventually([&] { return events(report, "handoff").size() == kStarts - 1; }))
        << report_lines(report).size() << " lines";
    std::vector<std::string> got;
    // Each start passed its own name as its only argument, so the first argument tells who handed
    // over.
    for (auto& h : events(report, "handoff")) got.push_back(h["args"][0].get<std::string>());
    // The starts race, so their order of arrival is open and only the set is compared. Sorting as
    // text matches the counting loop below only for single digits: with more than ten starts
    // "start 10" would come before "start 2".
    std::sort(got.begin(), got.end());
    std::vector<std::string> want;
    for (int i = 0; i < kStarts; ++i)
        if (i != first) want.push_back("start " + std::to_string(i));
    EXPECT_EQ(got, want);
    for (int i = 0; i < kStarts; ++i) {
        if (i == first) continue;
        // Being the first leaves a report behind, so a missing file shows that this start never
        // held the folder, not even for a moment before it ended.
        EXPECT_FALSE(fs::exists(dir / ("report-" + std::to_string(i) + ".jsonl"))) << i;
    }
}

TEST(InstanceProcesses, AKilledFirstLeavesTheFolderToTheNextStart) {
    TempDir dir;
    const fs::path data = dir / "data";
    auto old = std::make_unique<Probe>(data, dir / "old.jsonl", std::vector<std::string>{}, false, "old");
    ASSERT_TRUE(eventually([&] { return !events(dir / "old.jsonl", "first").empty() || old->ended(); }));
    ASSERT_FALSE(old->ended()) << old->said();
    // Read before the kill, to compare its token with that of the next first.
    auto stale = agent::read_discovery(record_file(data));
    ASSERT_TRUE(stale.has_value()) << stale.error();

    // Killed: no chance to remove its record or let go of its lock itself.
    ASSERT_TRUE(platform::signal_process(old->child.pid, true).has_value());
    // Waits for the real end of the process. The system lets go of its lock only then, and the
    // next start should meet a free lock beside a stale record.
    ASSERT_TRUE(old->exit_code().has_value());
    ASSERT_TRUE(fs::exists(record_file(data))) << "the record went with a process that could not remove it";

    Probe next(data, dir / "next.jsonl", {}, false, "next");
    ASSERT_TRUE(eventually([&] { return !events(dir / "next.jsonl", "first").empty() || next.ended(); }))
        << next.said();
    ASSERT_FALSE(next.ended()) << next.said();
    // The stale record was replaced by the new first's.
    auto fresh = agent::read_discovery(record_file(data));
    ASSERT_TRUE(fresh.has_value()) << fresh.error();
    EXPECT_EQ(fresh->pid, static_cast<std::uint32_t>(next.child.pid));
    // Each first makes a token of its own, so what was read from the stale record does not open
    // the new first.
    EXPECT_NE(fresh->token, stale->token);

    // And it takes the next start's handoff.
    Probe later(data, dir / "unused.jsonl", {"--agent"}, false, "later");
    EXPECT_EQ(later.exit_code(), 0) << later.said();
    EXPECT_TRUE(eventually([&] { return events(dir / "next.jsonl", "handoff").size() == 1; }));
}

// ---- what the first refuses --------------------------------------------------------------

TEST(InstanceListener, RefusesWrongTokensAndGarbageWithoutHarm) {
    TempDir dir;
    const fs::path data = dir / "data";
    instance::First first = claim_first(data);
    Received received;
    // Set before any message is sent, so that a message accepted by mistake would be counted
    // below.
    first.deliver_to(received.handler());
    const std::string token = token_of(data);
    ASSERT_FALSE(token.empty());
    const std::uint16_t port = first.port();
    ASSERT_NE(port, 0);

    // Puts the right token in front of the given members, so a refusal can only come from what
    // follows it. For example the members "agentEnv":false become {"token":"...","agentEnv":false}
    // and a line break.
    auto message = [&](const std::string& members) { return "{\"token\":\"" + token + "\"," + members + "}\n"; };
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;  // the reply's error; empty: closed without a reply
    };
    std::string wrong = token;
    // Changes one character and keeps the length: 'a' becomes 'b', anything else becomes 'a', so
    // the result differs from the real token in every case.
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    // The expected error is compared as the start of the reply's error. An entry that ends in ": "
    // leaves the parser's own wording after it open.
    const std::vector<Case> cases = {
        {"a wrong token", instance::handoff_message(wrong, {{"--agent"}, true}), "wrong token"},
        {"a token of another length", instance::handoff_message(token + "0", {{}, false}), "wrong token"},
        {"an empty token", instance::handoff_message("", {{}, false}), "wrong token"},
        {"not JSON", "hello\n", "not a readable JSON line: "},
        {"an empty line", "\n", "not a readable JSON line: "},
        {"a list", "[]\n", "a handoff must be a JSON object"},
        {"no token", "{\"args\":[],\"agentEnv\":true}\n", "token is missing or not a string"},
        {"a number for the token", "{\"token\":5,\"args\":[],\"agentEnv\":true}\n", "token is missing or not a string"},
        {"args a text", message("\"args\":\"--agent\",\"agentEnv\":false"), "args is missing or not a list"},
        {"args without", message("\"agentEnv\":false"), "args is missing or not a list"},
        {"args holding a number", message("\"args\":[\"--agent\",1],\"agentEnv\":false"),
         "args holds something that is not a string"},
        {"agentEnv a text", message("\"args\":[],\"agentEnv\":\"1\""), "agentEnv is missing or not a boolean"},
        {"a repeated token", message("\"token\":\"" + token + "\",\"args\":[],\"agentEnv\":true"),
         "not a readable JSON line: duplicate key `token`"},
        {"nesting past the limit", message("\"args\":[],\"agentEnv\":true,\"x\":" + std::string(100, '[') +
                                           std::string(100, ']')),
         "not a readable JSON line: "},
        {"invalid UTF-8", message("\"args\":[\"\xff\"],\"agentEnv\":true"), "not a readable JSON line: "},
        {"a line past the limit", message("\"args\":[\"" + std::string(instance::kMaxMessageBytes, 'x') +
                                          "\"],\"agentEnv\":true"),
         ""},
        {"bytes past the limit and no line break", std::string(instance::kMaxMessageBytes * 3, 'x'), ""},
        {"a whole message but no line break", instance::handoff_message(token, {{"--agent"}, true}).substr(0, 90), ""},
    };
    // All cases go to the same first, each on a new connection, so one that damaged the listener
    // would make the next ones fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = send_raw(port, c.bytes);
        if (c.error.empty()) {
            EXPECT_EQ(reply, "");
            continue;
        }
        auto parsed = core::parse_json(reply);
        ASSERT_TRUE(parsed.has_value()) << reply;
        EXPECT_EQ((*parsed)["ok"], false) << reply;
        EXPECT_TRUE((*parsed)["error"].get<std::string>().starts_with(c.error)) << reply;
        EXPECT_TRUE(reply.ends_with("\n"));
    }
    EXPECT_EQ(received.count(), 0u);

    // Still listening, and still the first: a real later start goes through.
    auto later = instance::claim(data, {{"--agent"}, false}, waiting(5s));
    ASSERT_TRUE(later.has_value()) << later.error().message;
    EXPECT_TRUE(later->handed_over);
    // The claim and the first are both in this process, so the pid in the answer is our own.
    EXPECT_EQ(later->first_pid, platform::current_pid());
    // Checked without waiting: by the time a claim reports that it handed over, the handler has
    // already run.
    ASSERT_EQ(received.count(), 1u);
    EXPECT_EQ(received.handoffs[0].args, std::vector<std::string>{"--agent"});
    // The refusals did not make the first write a new record with another token.
    EXPECT_EQ(token_of(data), token);
}

TEST(InstanceListener, SilentClientsAreClosedAndCannotCrowdOutALaterStart) {
    TempDir dir;
    const fs::path data = dir / "data";
    instance::First first = claim_first(data);
    Received received;
    first.deliver_to(received.handler());
    std::vector<net::Handle> silent;
    // Takes every place the listener has with connections that send nothing.
    for (std::size_t i = 0; i < instance::kMaxConnections; ++i) {
        net::Handle s = net::tcp_socket();
        ASSERT_TRUE(net::connect_loopback(s, first.port()));
        silent.push_back(s);
    }
    // One more while every place is taken is closed at once, unanswered...
    EXPECT_EQ(send_raw(first.port(), "{}\n"), "");
    // A closed connection counts as readable, so "not readable" means it is still open and nothing
    // was sent on it.
    for (auto s : silent) EXPECT_FALSE(net::readable(s, 0)) << "a silent client was closed before its deadline";
    // ...and a later start meanwhile keeps trying until the silent ones are
    // closed at their deadline.
    auto later = instance::claim(data, {{"crowded"}, false}, waiting(15s));
    // The wait given to this claim has to be longer than the listener's deadline for silent
    // clients. A shorter one would end with no answer, although the first is running.
    ASSERT_TRUE(later.has_value()) << later.error().message;
    EXPECT_TRUE(later->handed_over);
    EXPECT_EQ(received.count(), 1u);
    char byte;
    for (auto s : silent) {
        EXPECT_TRUE(net::readable(s, 10000));
        // Readable and then no byte means the connection was closed. One byte or more would be a
        // reply to a client that never asked.
        EXPECT_LE(net::receive_some(s, &byte, 1), 0) << "a silent client was answered";
        net::close(s);
    }
}

// ---- the first's side in this process -------------------------------------------------------

TEST(InstanceFirst, HandoffsBeforeTheHandlerAreKeptInOrder) {
    TempDir dir;
    const fs::path data = dir / "data";
    instance::First first = claim_first(data);
    // No handler is set yet, but each claim must already count as handed over: the first accepts
    // and keeps the handoff, and the later start need not wait for the window.
    for (const char* arg : {"one", "two", "three"}) {
        auto later = instance::claim(data, {{arg}, false}, waiting(5s));
        ASSERT_TRUE(later.has_value()) << later.error().message;
        EXPECT_TRUE(later->handed_over) << arg;
    }
    Received received;
    first.deliver_to(received.handler());
    // All three are delivered inside the deliver_to call, so the count is exact as soon as it
    // returns.
    ASSERT_EQ(received.count(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(received.handoffs[i].args[0], (std::vector<std::string>{"one", "two", "three"})[i]);
        EXPECT_EQ(received.threads[i], std::this_thread::get_id()) << "kept ones come on the caller's thread";
    }
    // Later ones come as they arrive, on the listener's thread.
    auto later = instance::claim(data, {{"four"}, true}, waiting(5s));
    ASSERT_TRUE(later.has_value() && later->handed_over);
    ASSERT_EQ(received.count(), 4u);
    EXPECT_TRUE(received.handoffs[3].agent_env);
    EXPECT_NE(received.threads[3], std::this_thread::get_id());
}

TEST(InstanceFirst, LeavingRemovesOnlyItsOwnRecordAndFreesTheFolder) {
    TempDir dir;
    const fs::path data = dir / "data";
    {
        instance::First first = claim_first(data);
        EXPECT_TRUE(first.holds_lock());
        EXPECT_TRUE(fs::exists(record_file(data)));
        // Moving hands everything on; the emptied object leaves nothing.
        instance::First moved = std::move(first);
        EXPECT_FALSE(first.holds_lock());
        // Assigning over the emptied object runs its clean-up. That must leave the record alone,
        // since it now belongs to `moved`.
        first = instance::First();
        EXPECT_TRUE(fs::exists(record_file(data)));
        EXPECT_TRUE(moved.holds_lock());
    }
    // `moved` went at the end of the block, and the record with it.
    EXPECT_FALSE(fs::exists(record_file(data)));

    // A record that another process put in place since stays.
    instance::First first = claim_first(data);
    auto mine = agent::read_discovery(record_file(data));
    ASSERT_TRUE(mine.has_value());
    // A copy that still reads as a valid record but has another pid and another token, as if a
    // different process had written it.
    agent::DiscoveryRecord other = *mine;
    other.pid = mine->pid + 1;
    other.token = "another";
    ASSERT_TRUE(agent::write_discovery(instance_folder(data), other).has_value());
    first.stop_listening();
    EXPECT_TRUE(fs::exists(record_file(data)));
    // After stop_listening the lock is still held: a start waits, then fails.
    auto later = instance::claim(data, {}, waiting(300ms));
    ASSERT_FALSE(later.has_value());
    // The record can be read, but nobody takes the handoff, and the lock is not free either. That
    // is "no answer", not "cannot lock".
    EXPECT_EQ(later.error().kind, ClaimError::Kind::no_answer);
    first = instance::First();
    // With no waiting allowed, the claim succeeds only if the assignment above has already freed
    // the lock. The foreign record left in the folder must not stop it.
    auto next = instance::claim(data, {}, waiting(0ms));
    ASSERT_TRUE(next.has_value()) << next.error().message;
    EXPECT_FALSE(next->handed_over);
    EXPECT_TRUE(next->first.holds_lock());
}

// ---- claims that cannot go through ----------------------------------------------------------

TEST(InstanceClaim, AHeldLockThatNothingAnswersForFailsClearly) {
    TempDir dir;
    const fs::path data = dir / "data";
    fs::create_directories(instance_folder(data));
    // The test itself holds the lock, without listening. The claims below come from the same
    // process and still have to find it held.
    auto held = platform::lock_file(lock_file(data), 0);
    ASSERT_TRUE(held.has_value()) << held.error().message;

    // Binding to port 0 lets the system pick a free port. Closing the socket again leaves a number
    // on which nothing listens.
    net::Handle closed = net::tcp_socket();
    ASSERT_TRUE(net::bind_to(closed, "127.0.0.1", 0));
    const std::uint16_t nobody = net::local_port(closed);
    net::close(closed);
    agent::DiscoveryRecord nowhere{1, 1, "gearloft", "", 1, nobody, "abc", ""};

    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string reason;  // part of the message
    };
    // The order matters: "no record" has to run before the cases that put something in the
    // record's place.
    const std::vector<Case> cases = {
        {"no record", [] {}, "Could not read"},
        {"a record that is not one", [&] { write_text(record_file(data), "{\"tool\":1}"); }, "is not a discovery record"},
        {"a record naming a port where nothing listens",
         [&] { ASSERT_TRUE(agent::write_discovery(instance_folder(data), nowhere).has_value()); },
         "127.0.0.1:" + std::to_string(nobody)},
#ifndef _WIN32
        {"a FIFO in place of the record",
         [&] {
             // Opening a FIFO for reading normally blocks until a writer comes, and none will. The
             // claim has to refuse it by its type to return at all.
             fs::remove(record_file(data));
             ASSERT_EQ(::mkfifo(record_file(data).c_str(), 0600), 0);
         },
         "not a regular file"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        auto r = instance::claim(data, {{"--agent"}, false}, waiting(300ms));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ClaimError::Kind::no_answer);
        // Whatever the reason, the message names the lock file, so that the user can find out what
        // holds the folder.
        EXPECT_NE(r.error().message.find(core::path_text(lock_file(data))), std::string::npos) << r.error().message;
        EXPECT_NE(r.error().message.find(c.reason), std::string::npos) << r.error().message;
    }

    // A holder that lets go while a start waits: that start runs as the first.
    std::thread release([&] {
        // Long enough for the claim below to begin while the lock is still held.
        std::this_thread::sleep_for(300ms);
        *held = platform::FileLock();
    });
    // The limit is far above the 300 ms of the release, so a success comes from the freed lock and
    // not from the end of the wait.
    auto r = instance::claim(data, {}, waiting(20s));
    // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
    // that was not joined ends the whole program.
    release.join();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_FALSE(r->handed_over);
    EXPECT_TRUE(r->first.holds_lock());
    EXPECT_TRUE(r->serve_error.empty()) << r->serve_error;
    auto fresh = agent::read_discovery(record_file(data));
    // The last case above left something unusable in the record's place, so a readable record
    // shows that the new first replaced it.
    ASSERT_TRUE(fresh.has_value()) << fresh.error();
    EXPECT_EQ(fresh->pid, platform::current_pid());
}

TEST(InstanceClaim, FailuresOfTheirOwnKind) {
    TempDir dir;
    // A data folder that cannot be one.
    write_text(dir / "a file", "x");
    // A file stands where the data folder should be, so the folder for the lock cannot be made
    // inside it.
    auto blocked = instance::claim(dir / "a file", {}, waiting(0ms));
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().kind, ClaimError::Kind::cannot_lock);
    EXPECT_NE(blocked.error().message.find("a file"), std::string::npos) << blocked.error().message;

    // A command line too long to hand over is refused before anything is sent.
    const fs::path data = dir / "data";
    instance::First first = claim_first(data);
    Received received;
    first.deliver_to(received.handler());
    // The one argument is already as long as the limit for a whole message, so with the token and
    // the member names around it the message is over.
    auto huge = instance::claim(data, {{std::string(instance::kMaxMessageBytes, 'x')}, false}, waiting(5s));
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().kind, ClaimError::Kind::too_long);
    EXPECT_EQ(received.count(), 0u);
}

}  // namespace
}  // namespace gl::test
