// Waiting for a stopped server's work at the launcher's exit: requests being
// handled and the calls they admitted hold the wait, an idle connection
// does not.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace gl::test {
namespace {

using namespace std::chrono_literals;

std::chrono::steady_clock::time_point in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

std::string call_body(const std::string& id, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","tool":"probe.write")" + extra + "}";
}

// A capture that waits until the test lets it go, as one waits for the window.
struct HeldCapture {
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool released = false;

    agent::CaptureSource source() {
        return [this]() -> std::expected<core::WindowImage, std::string> {
            std::unique_lock lock(mutex);
            started = true;
            cv.notify_all();
            cv.wait_for(lock, 120s, [this] { return released; });
            return core::WindowImage{1, 1, 4, std::vector<std::uint8_t>(4, 255)};
        };
    }
    bool wait_started() {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 30s, [this] { return started; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }
};

// A call (its tool runs on a worker of the call registry) and a screenshot
// (its capture runs on the request's own thread), each begun before the stop.
TEST(AgentStopWait, RequestsInProgressHoldTheWaitUntilTheyEnd) {
    struct Case {
        const char* what;
        std::function<Reply(RunningServer&)> request;
        std::function<bool(RunningServer&)> started;
        std::function<void(RunningServer&)> release;
        std::string answered;  // in the answer's body
    };
    auto held = std::make_shared<HeldCapture>();
    const Case cases[] = {
        {"call", [](RunningServer& rs) { return rs.post("/call", call_body("busy")); },
         [](RunningServer& rs) { return rs.probe->wait_started("busy"); },
         [](RunningServer& rs) { rs.probe->release("busy"); }, R"("ok":true)"},
        {"screenshot", [](RunningServer& rs) { return rs.get("/screenshot"); },
         [held](RunningServer&) { return held->wait_started(); }, [held](RunningServer&) { held->release(); },
         R"("width":1)"},
    };
    for (const auto& c : cases) {
        agent::ServerOptions options;
        options.capture = held->source();
        RunningServer rs(options);
        std::string answer;
        std::thread client([&] { answer = c.request(rs).body; });
        const bool started = c.started(rs);
        EXPECT_TRUE(started) << c.what;

        agent::shutdown_server(*rs.server);
        if (started) {
            EXPECT_FALSE(agent::wait_for_requests(*rs.server, in(50ms))) << c.what;
        }
        c.release(rs);
        EXPECT_TRUE(agent::wait_for_requests(*rs.server, in(60s))) << c.what;
        client.join();
        // What was begun before the stop was answered in full.
        EXPECT_NE(answer.find(c.answered), std::string::npos) << c.what << ": " << answer;
    }
}

TEST(AgentStopWait, ACallThatOutlivedItsRequestHoldsTheWait) {
    RunningServer rs;
    // With 1 ms the worker may see the time-out before the tool starts (then
    // the tool never runs); try ids until one whose tool did start.
    std::string id;
    for (int attempt = 0; attempt < 50 && id.empty(); ++attempt) {
        std::string t = "t" + std::to_string(attempt);
        auto r = rs.post("/call", call_body(t, R"(,"timeoutMs":1)"));
        ASSERT_NE(r.body.find("timeout"), std::string::npos) << r.body;
        ASSERT_TRUE(eventually([&] { return rs.probe->started(t) || rs.in_flight() == 0; }));
        if (rs.probe->started(t)) id = t;
    }
    ASSERT_FALSE(id.empty());
    // Its request has been answered; the tool runs on.
    ASSERT_TRUE(eventually([&] { return rs.server->serving.load() == 0; }));

    agent::shutdown_server(*rs.server);
    EXPECT_FALSE(agent::wait_for_requests(*rs.server, in(50ms)));
    EXPECT_FALSE(rs.probe->ended(id));
    rs.probe->release(id);
    EXPECT_TRUE(agent::wait_for_requests(*rs.server, in(60s)));
    EXPECT_TRUE(rs.probe->ended(id));
}

TEST(AgentStopWait, AnIdleKeepAliveConnectionDoesNotHoldTheWait) {
    agent::ServerOptions options;
    options.io_deadline = 0ms;  // no deadline: the idle connection would wait for ever
    RunningServer rs(options);
    Socket kept(rs.port());
    ASSERT_TRUE(kept.send_all("GET /health HTTP/1.1\r\nHost: x\r\nAuthorization: " + rs.bearer() + "\r\n\r\n"));
    std::string head;
    while (head.find("\"ok\":true") == std::string::npos) {
        auto more = kept.read_some();
        ASSERT_FALSE(more.empty()) << head;
        head += more;
    }
    agent::shutdown_server(*rs.server);
    EXPECT_TRUE(agent::wait_for_requests(*rs.server, in(10s)));
    // A request on it after the stop is refused, not served.
    ASSERT_TRUE(kept.send_all("GET /health HTTP/1.1\r\nHost: x\r\nAuthorization: " + rs.bearer() + "\r\n\r\n"));
    EXPECT_TRUE(kept.read_to_end().starts_with("HTTP/1.1 503"));
}

}  // namespace
}  // namespace gl::test
