// The event hub and GET /events over real sockets: replay from `since`, live
// events, keep-alive comments and the end of streams when the server stops.
#include "harness.hpp"

#include <gtest/gtest.h>

namespace gl::test {
namespace {

const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nTransfer-Encoding: "
    "chunked\r\nConnection: close\r\n\r\n";

// Splits a chunked body into its messages; `ended` tells whether the
// terminating chunk came.
std::vector<std::string> chunks(std::string_view body, bool& ended) {
    std::vector<std::string> out;
    ended = false;
    while (!body.empty()) {
        auto eol = body.find("\r\n");
        if (eol == std::string_view::npos) break;
        std::size_t size = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
        if (size == 0) {
            ended = body.substr(eol) == "\r\n\r\n";
            break;
        }
        out.emplace_back(body.substr(eol + 2, size));
        EXPECT_EQ(body.substr(eol + 2 + size, 2), "\r\n");
        body.remove_prefix(eol + 2 + size + 2);
    }
    return out;
}

std::string event_text(std::uint64_t seq, const std::string& call, int pct, const std::string& message) {
    return "data: {\"seq\":" + std::to_string(seq) + ",\"kind\":\"progress\",\"callId\":\"" + call +
           "\",\"pct\":" + std::to_string(pct) + ",\"message\":\"" + message + "\"}\n\n";
}

TEST(AgentEvents, ReplayLiveEventsAndTheEndOfTheStream) {
    RunningServer rs;
    // Three events through a call of a tool, so the call's context carries the hub.
    for (int i = 1; i <= 3; ++i) {
        auto r = rs.post("/call", R"({"id":"e)" + std::to_string(i) + R"(","tool":"probe.emit","args":{"pct":)" +
                                      std::to_string(i * 10) + R"(,"message":"step"}})");
        ASSERT_NE(r.body.find(R"("ok":true)"), std::string::npos) << r.body;
    }
    struct Case {
        const char* since;
        std::vector<std::uint64_t> seqs;
    };
    const std::vector<Case> cases = {
        {"", {1, 2, 3, 4}}, {"?since=0", {1, 2, 3, 4}}, {"?since=2", {3, 4}}, {"?since=+2", {3, 4}},
        {"?since=99", {4}}, {"?since=abc", {1, 2, 3, 4}}, {"?since=&since=3", {4}},
        {"?since=99999999999999999999", {1, 2, 3, 4}},
    };
    std::vector<std::unique_ptr<Socket>> streams;
    for (const auto& c : cases) {
        streams.push_back(std::make_unique<Socket>(rs.port()));
        streams.back()->send_all(std::string("GET /events") + c.since + " HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                                 rs.bearer() + "\r\n\r\n");
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(rs.server->hub->mutex);
        return rs.server->hub->subscribers.size() == cases.size();
    }));
    agent::emit_progress(*rs.server->hub, "live", 100, "Done");
    // Seen live, before the server stops.
    std::string first = streams[0]->read_some();
    while (first.find("Done") == std::string::npos) {
        auto more = streams[0]->read_some();
        ASSERT_FALSE(more.empty()) << first;
        first += more;
    }
    agent::shutdown_server(*rs.server);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string all = (i == 0 ? first : "") + streams[i]->read_to_end();
        ASSERT_TRUE(all.starts_with(kStreamHead)) << all;
        bool ended = false;
        auto got = chunks(std::string_view(all).substr(kStreamHead.size()), ended);
        EXPECT_TRUE(ended) << cases[i].since;
        std::vector<std::string> want;
        for (auto seq : cases[i].seqs)
            want.push_back(seq == 4 ? event_text(4, "live", 100, "Done")
                                    : event_text(seq, "e" + std::to_string(seq), int(seq) * 10, "step"));
        EXPECT_EQ(got, want) << cases[i].since;
    }
}

TEST(AgentEvents, IdleStreamSendsKeepAlive) {
    agent::ServerOptions o;
    o.keepalive_interval = std::chrono::milliseconds(50);
    RunningServer rs(o);
    Socket s(rs.port());
    s.send_all("GET /events HTTP/1.1\r\nHost: x\r\nAuthorization: " + rs.bearer() + "\r\n\r\n");
    std::string seen;
    while (seen.find("\r\nd\r\n:keep-alive\n\n\r\n") == std::string::npos) {
        auto more = s.read_some();
        ASSERT_FALSE(more.empty()) << seen;
        seen += more;
    }
}

TEST(AgentEvents, LogKeepsTheLast256) {
    agent::EventHub hub;
    for (int i = 1; i <= 257; ++i) agent::emit_progress(hub, "c", 1, "m" + std::to_string(i));
    auto sub = agent::subscribe(hub, 0);
    ASSERT_EQ(sub.replay.size(), 256u);
    EXPECT_EQ(sub.replay.front().seq, 2u);
    EXPECT_EQ(sub.replay.front().message, "m2");
    EXPECT_EQ(sub.replay.back().seq, 257u);
    // A stream that ended is dropped at once and hears nothing more.
    ASSERT_EQ(hub.subscribers.size(), 1u);
    agent::end_channel(hub, *sub.channel);
    EXPECT_TRUE(hub.subscribers.empty());
    agent::emit_progress(hub, "c", 1, "after");
    EXPECT_TRUE(sub.channel->events.empty());
}

TEST(AgentEvents, EventThatCannotBeWrittenIsSentAsEmptyObject) {
    agent::AgentEvent e;
    e.seq = 1;
    e.kind = "progress";
    e.message = "bad \xff byte";
    EXPECT_EQ(agent::serialize_event(e), "{}");
    agent::CallResult r = agent::text_result("bad \xc3", Json::object());
    EXPECT_EQ(agent::serialize_result(r), agent::kUnserializableBody);
    EXPECT_EQ(agent::kUnserializableBody.size(), 106u);
}

}  // namespace
}  // namespace gl::test

namespace gl::agent {
namespace {

// A /call answer names the seq of its call's last event, so a client that
// follows the stream can hand that event on first; a call without events,
// and every other answer, carries no such header.
TEST(AgentEvents, CallAnswerNamesItsLastEvent) {
    test::RunningServer s;
    const auto before = s.post("/call", R"({"id":"quiet","tool":"probe.read","args":{"instant":true}})");
    ASSERT_EQ(before.status, 200) << before.body;
    EXPECT_FALSE(before.headers.contains("x-gl-last-event"));

    // Another call's event in between: the answer names this call's own.
    ASSERT_EQ(s.post("/call", R"({"id":"first","tool":"probe.emit","args":{"pct":10}})").status, 200);
    const auto emitted = s.post("/call", R"({"id":"second","tool":"probe.emit","args":{"pct":20,"message":"m"}})");
    ASSERT_EQ(emitted.status, 200) << emitted.body;
    ASSERT_TRUE(emitted.headers.contains("x-gl-last-event"));
    std::uint64_t logged = 0;
    {
        std::lock_guard lock(s.server->hub->mutex);
        for (const auto& e : s.server->hub->log)
            if (e.callId == "second") logged = e.seq;
    }
    EXPECT_NE(logged, 0u);
    EXPECT_EQ(emitted.headers.at("x-gl-last-event"), std::to_string(logged));

    // Taken once: the same id again without events has none.
    EXPECT_EQ(take_last_event(*s.server->hub, "second"), 0u);
    EXPECT_FALSE(s.get("/health").headers.contains("x-gl-last-event"));
}

}  // namespace
}  // namespace gl::agent
