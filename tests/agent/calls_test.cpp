// Calls through POST /call and /cancel on a real server with probe tools:
// the body rules, admission, the start order, time limits and cancellation.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace gl::test {
namespace {

std::string error_body(const char* code, const std::string& message, bool retryable) {
    return R"({"ok":false,"error":{"code":")" + std::string(code) + R"(","message":")" + message +
           R"(","retryable":)" + (retryable ? "true" : "false") + "}}";
}

TEST(AgentCalls, BodyRules) {
    RunningServer rs;
    struct Case {
        const char* what;
        std::string path;
        std::string content_type;
        std::string body;
        int status;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"no content type", "/call", "", R"({"id":"a","tool":"probe.read"})", 415,
         error_body("bad_args", "Send the body as application/json.", false)},
        {"text/plain", "/call", "text/plain", "{}", 415,
         error_body("bad_args", "Send the body as application/json.", false)},
        {"cancel, no content type", "/cancel", "", R"({"id":"a"})", 415,
         error_body("bad_args", "Send the body as application/json.", false)},
        {"mixed case with charset", "/call", " Application/JSON; charset=utf-8 ",
         R"({"id":"a","tool":"probe.read","args":{"instant":true}})", 200,
         R"({"ok":true,"content":[{"type":"text","text":"ran a"}],"structured":{"instant":true}})"},
        {"not JSON", "/call", "application/json", "{", 200,
         error_body("bad_args", "The request body is not valid JSON.", false)},
        {"trailing bytes", "/call", "application/json", "{} x", 200,
         error_body("bad_args", "The request body is not valid JSON.", false)},
        {"not an object", "/call", "application/json", "[1]", 200,
         error_body("bad_args", "Every call needs an id.", false)},
        {"no id", "/call", "application/json", R"({"tool":"probe.read"})", 200,
         error_body("bad_args", "Every call needs an id.", false)},
        {"empty id", "/call", "application/json", R"({"id":"","tool":"probe.read"})", 200,
         error_body("bad_args", "Every call needs an id.", false)},
        {"id not a string", "/call", "application/json", R"({"id":7,"tool":"probe.read"})", 200,
         error_body("bad_args", "Every call needs an id.", false)},
        {"no tool", "/call", "application/json", R"({"id":"a"})", 200,
         error_body("bad_args", "Every call needs a tool name.", false)},
        {"unknown tool", "/call", "application/json", R"({"id":"a","tool":"nope"})", 200,
         error_body("not_found", "This tool has no nope.", false)},
        {"invalid UTF-8 is replaced", "/call", "application/json", "{\"id\":\"c\",\"tool\":\"x\xff\"}", 200,
         error_body("not_found", "This tool has no x\xef\xbf\xbd.", false)},
        {"cancel, not JSON", "/cancel", "application/json", "nope", 200,
         error_body("bad_args", "Send the id of the call to cancel.", false)},
        {"cancel, empty id", "/cancel", "application/json", R"({"id":""})", 200,
         error_body("bad_args", "Send the id of the call to cancel.", false)},
        {"cancel, not in flight", "/cancel", "application/json", R"({"id":"zz"})", 200,
         error_body("not_found", "No call zz is in flight.", false)},
    };
    for (const auto& c : cases) {
        auto r = rs.post(c.path, c.body, c.content_type);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, c.answer) << c.what;
    }
    // Missing or null args reach the tool as {}.
    for (const char* body : {R"({"id":"b","tool":"probe.write","args":null})", R"({"id":"b","tool":"probe.write"})"}) {
        std::thread releaser([&] {
            rs.probe->wait_started("b");
            rs.probe->release("b");
        });
        auto r = rs.post("/call", body);
        releaser.join();
        EXPECT_EQ(r.body, R"({"ok":true,"content":[{"type":"text","text":"ran b"}],"structured":{}})") << body;
        std::lock_guard lock(rs.probe->mutex);
        rs.probe->log.clear();
        rs.probe->released.clear();
    }
}

TEST(AgentCalls, TimeLimitRule) {
    struct Case {
        const char* body;
        std::uint64_t want;
    };
    const Case cases[] = {
        {R"({})", 300000},           {R"({"timeoutMs":0})", 300000},       {R"({"timeoutMs":-5})", 300000},
        {R"({"timeoutMs":"100"})", 300000}, {R"({"timeoutMs":1.5})", 300000}, {R"({"timeoutMs":null})", 300000},
        {R"({"timeoutMs":100})", 100}, {R"({"timeoutMs":18446744073709551615})", 18446744073709551615ull},
        {R"({"timeoutMs":18446744073709551616})", 300000},
    };
    for (const auto& c : cases) EXPECT_EQ(agent::call_timeout_ms(*core::parse_json(c.body), 300000), c.want) << c.body;

    // On the wire an unusable timeoutMs falls back to the server's default.
    agent::ServerOptions o;
    o.default_timeout_ms = 30;
    RunningServer rs(o);
    for (const char* t : {"0", "-5", "\"100\""}) {
        std::string id = std::string("d") + t;
        id.erase(std::remove(id.begin(), id.end(), '"'), id.end());
        auto r = rs.post("/call", R"({"id":")" + id + R"(","tool":"probe.write","timeoutMs":)" + t + "}");
        EXPECT_EQ(r.body, error_body("timeout", "That call did not finish within 30 ms.", true)) << t;
        rs.probe->release(id);
        ASSERT_TRUE(eventually([&] { return rs.in_flight() == 0; }));
    }
    // A huge limit means no deadline at all, not an instant time-out.
    std::thread releaser([&] {
        rs.probe->wait_started("huge");
        rs.probe->release("huge");
    });
    auto r = rs.post("/call", R"({"id":"huge","tool":"probe.write","timeoutMs":18446744073709551615})");
    releaser.join();
    EXPECT_NE(r.body.find(R"("ok":true)"), std::string::npos) << r.body;
}

// Posts a call on its own thread; the answer comes through the future.
std::future<Reply> post_async(RunningServer& rs, const std::string& body) {
    return std::async(std::launch::async, [&rs, body] { return rs.post("/call", body); });
}

std::string call(const std::string& id, const char* tool, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","tool":")" + tool + "\"" + extra + "}";
}

TEST(AgentCalls, EightInFlightThenBusyAndAPlaceFreesAtOnce) {
    RunningServer rs;
    std::vector<std::future<Reply>> held;
    for (int i = 0; i < 8; ++i) held.push_back(post_async(rs, call("c" + std::to_string(i), "probe.read")));
    ASSERT_TRUE(eventually([&] { return rs.in_flight() == 8; }));
    auto ninth = rs.post("/call", call("c8", "probe.read", R"(,"args":{"instant":true})"));
    EXPECT_EQ(ninth.body,
              error_body("busy", "The launcher already has the maximum number of agent calls in flight; retry shortly.",
                         true));
    auto health = core::parse_json(rs.get("/health").body);
    EXPECT_EQ((*health)["busy"], true);

    rs.probe->release("c3");
    auto freed = held[3].get();
    EXPECT_NE(freed.body.find(R"("text":"ran c3")"), std::string::npos) << freed.body;
    // The answer comes after the place was given back: the next call is admitted.
    auto tenth = rs.post("/call", call("c9", "probe.read", R"(,"args":{"instant":true})"));
    EXPECT_NE(tenth.body.find(R"("ok":true)"), std::string::npos) << tenth.body;
    for (int i = 0; i < 8; ++i) rs.probe->release("c" + std::to_string(i));
    for (auto& f : held)
        if (f.valid()) {
            EXPECT_EQ(f.get().status, 200);
        }
}

TEST(AgentCalls, TimedOutCallKeepsItsIdUntilTheToolReturns) {
    RunningServer rs;
    // With 1 ms the worker may see the time-out before the tool starts (then
    // the tool never runs); try ids until one whose tool did start.
    std::string id;
    for (int attempt = 0; attempt < 50 && id.empty(); ++attempt) {
        std::string t = "t" + std::to_string(attempt);
        auto r = rs.post("/call", call(t, "probe.write", R"(,"timeoutMs":1)"));
        ASSERT_EQ(r.body, error_body("timeout", "That call did not finish within 1 ms.", true));
        ASSERT_TRUE(eventually([&] { return rs.probe->started(t) || rs.in_flight() == 0; }));
        if (rs.probe->started(t)) id = t;
    }
    ASSERT_FALSE(id.empty());
    EXPECT_FALSE(rs.probe->ended(id));  // the tool keeps running
    auto again = rs.post("/call", call(id, "probe.write", R"(,"args":{"instant":true})"));
    EXPECT_EQ(again.body, error_body("bad_args", "Call id " + id + " is already in flight.", false));
    // Cancelling a timed-out call is accepted; it stays timed out.
    EXPECT_EQ(rs.post("/cancel", R"({"id":")" + id + R"("})").body, R"({"ok":true})");
    {
        std::lock_guard lock(rs.server->calls->mutex);
        EXPECT_EQ(rs.server->calls->calls.at(id)->state->load(), agent::kTimedOut);
    }
    rs.probe->release(id);
    ASSERT_TRUE(eventually([&] { return rs.in_flight() == 0; }));
    auto later = rs.post("/call", call(id, "probe.write", R"(,"args":{"instant":true})"));
    EXPECT_NE(later.body.find(R"("ok":true)"), std::string::npos) << later.body;
}

TEST(AgentCalls, ReadOnlyCallsOverlapAndOthersRunAloneInOrder) {
    RunningServer rs;
    auto r1 = post_async(rs, call("r1", "probe.read"));
    auto r2 = post_async(rs, call("r2", "probe.read"));
    ASSERT_TRUE(rs.probe->wait_started("r1"));
    ASSERT_TRUE(rs.probe->wait_started("r2"));  // both run at once
    auto w = post_async(rs, call("w", "probe.write"));
    ASSERT_TRUE(eventually([&] { return rs.in_flight() == 3; }));
    auto r3 = post_async(rs, call("r3", "probe.read"));
    ASSERT_TRUE(eventually([&] { return rs.in_flight() == 4; }));
    auto load = core::parse_json(rs.get("/health").body);
    EXPECT_EQ((*load)["queue"], 2);

    rs.probe->release("r1");
    r1.get();
    EXPECT_FALSE(rs.probe->started("w"));   // r2 still runs
    EXPECT_FALSE(rs.probe->started("r3"));  // behind w
    rs.probe->release("r2");
    r2.get();
    ASSERT_TRUE(rs.probe->wait_started("w"));
    EXPECT_FALSE(rs.probe->started("r3"));  // w runs alone
    rs.probe->release("w");
    w.get();
    ASSERT_TRUE(rs.probe->wait_started("r3"));
    rs.probe->release("r3");
    r3.get();
    auto log = rs.probe->snapshot();
    auto pos = [&](const std::string& e) { return std::find(log.begin(), log.end(), e) - log.begin(); };
    EXPECT_LT(pos("end r2"), pos("start w"));
    EXPECT_LT(pos("end w"), pos("start r3"));
}

TEST(AgentCalls, CancellingAQueuedCallNeverRunsIt) {
    RunningServer rs;
    auto first = post_async(rs, call("w1", "probe.write"));
    ASSERT_TRUE(rs.probe->wait_started("w1"));
    auto queued = post_async(rs, call("w2", "probe.write"));
    ASSERT_TRUE(eventually([&] { return rs.in_flight() == 2; }));
    EXPECT_EQ(rs.post("/cancel", R"({"id":"w2"})").body, R"({"ok":true})");
    EXPECT_EQ(queued.get().body, error_body("cancelled", "That call was cancelled.", false));
    EXPECT_FALSE(rs.probe->started("w2"));
    // A running call that is cancelled answers "cancelled" whatever its tool returns.
    EXPECT_EQ(rs.post("/cancel", R"({"id":"w1"})").body, R"({"ok":true})");
    rs.probe->release("w1");
    EXPECT_EQ(first.get().body, error_body("cancelled", "That call was cancelled.", false));
    EXPECT_TRUE(rs.probe->ended("w1"));
}

// A running call that is cancelled: what its answer is, by what the handler did.
TEST(AgentCalls, CancelAnswersByWhatTheHandlerDid) {
    struct Case {
        const char* name;
        std::string args;
        std::string answer;  // the /call body after the cancel, or its start
    };
    const Case cases[] = {
        {"ignores the cancel", R"({})", error_body("cancelled", "That call was cancelled.", false)},
        {"notices it and says so", R"({"notice":true})",
         error_body("cancelled", "The probe noticed the cancel of k.", false)},
        // A call held in a step it must finish answers what it did: the
        // cancel came too late.
        {"held", R"({"hold":true,"notice":true})", R"({"ok":true,"content":[{"type":"text","text":"ran k"}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningServer rs;
        auto running = post_async(rs, call("k", "probe.write", R"(,"args":)" + c.args));
        ASSERT_TRUE(rs.probe->wait_started("k"));
        EXPECT_EQ(rs.post("/cancel", R"({"id":"k"})").body, R"({"ok":true})");
        rs.probe->release("k");
        const std::string body = running.get().body;
        if (c.answer.ends_with("}")) EXPECT_EQ(body, c.answer);
        else EXPECT_TRUE(body.starts_with(c.answer)) << body;
    }
}

// The state byte's moves: a stop during a hold is noted and takes effect
// when the hold ends; the first stop wins.
TEST(AgentCalls, HoldsDeferStops) {
    struct Case {
        const char* steps;              // h hold, r release, c cancel, t time-out
        std::string answers;            // of each hold and release: 1 true, 0 false
        std::uint8_t state;             // at the end
        bool stopped;                   // call_stopped at the end
    };
    const Case cases[] = {
        {"hcr", "10", agent::kCancelled, true},
        {"ch", "0", agent::kCancelled, true},
        {"hrc", "11", agent::kCancelled, true},
        {"htcr", "10", agent::kTimedOut, true},
        {"hhr", "111", agent::kRunning, false},
        {"hc", "1", agent::kHeld | agent::kCancelled, false},
        {"r", "1", agent::kRunning, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.steps);
        agent::CallContext ctx{"x", nullptr, std::make_shared<std::atomic<std::uint8_t>>(agent::kRunning)};
        std::string answers;
        for (const char* p = c.steps; *p; ++p) {
            if (*p == 'h') answers += agent::hold_call(ctx) ? '1' : '0';
            if (*p == 'r') answers += agent::release_call(ctx) ? '1' : '0';
            if (*p == 'c') agent::stop_call(*ctx.state, agent::kCancelled);
            if (*p == 't') agent::stop_call(*ctx.state, agent::kTimedOut);
        }
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(ctx.state->load(), c.state);
        EXPECT_EQ(agent::call_stopped(ctx), c.stopped);
    }
}

// Progress of a stopped call never reaches the hub.
TEST(AgentCalls, NoProgressAfterTheStop) {
    auto hub = std::make_shared<agent::EventHub>();
    agent::CallContext ctx{"p", hub, std::make_shared<std::atomic<std::uint8_t>>(agent::kRunning)};
    agent::emit_call_progress(ctx, 10, "before");
    ASSERT_TRUE(agent::hold_call(ctx));
    agent::stop_call(*ctx.state, agent::kCancelled);
    agent::emit_call_progress(ctx, 50, "held, the stop noted");
    EXPECT_FALSE(agent::release_call(ctx));
    agent::emit_call_progress(ctx, 90, "after");
    std::vector<std::string> messages;
    for (const auto& e : hub->log) messages.push_back(e.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"before", "held, the stop noted"}));
}

TEST(AgentCalls, OversizeBodyIsRefusedWhileReading) {
    RunningServer rs;
    Socket s(rs.port());
    std::string head = "POST /call HTTP/1.1\r\nHost: x\r\nAuthorization: " + rs.bearer() +
                       "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    s.send_all(head);
    const std::string piece(1 << 20, ' ');
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    for (int i = 0; i < 8; ++i) s.send_all(std::string(size) + piece + "\r\n");
    s.send_all("1\r\n \r\n0\r\n\r\n");  // one byte over 8 MiB
    auto r = parse_reply(s.read_to_end());
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "");
}

}  // namespace
}  // namespace gl::test
