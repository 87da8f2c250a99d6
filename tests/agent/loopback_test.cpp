// The loopback client against real sockets: the agent server of the
// harness, a listener that never answers, and a canned server that answers
// fixed bytes (broken answers, event streams in the format's corners).
#include "agent/loopback.hpp"
#include "harness.hpp"

#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace gl::test {
namespace {

using namespace std::chrono_literals;
using agent::LoopbackEventStream;
using Next = LoopbackEventStream::Next;

// Answers every connection with fixed bytes once the request head has
// arrived, then closes it, or keeps it open with `hold` (more bytes can be
// sent to the held connections later).
struct CannedServer {
    // Has to be declared before `fd`: the initializer of `fd` writes the port here, and members
    // are initialized in the order of their declaration. The other way round, the 0 would
    // overwrite the port.
    std::uint16_t port = 0;
    net::Handle fd = listen_loopback(port);
    std::string answer;
    bool hold;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    // Shared by the server thread and send_more under `mutex`. The destructor reads it without the
    // lock, which works because the thread has been joined by then.
    std::vector<net::Handle> held;
    std::thread thread;

    explicit CannedServer(std::string bytes, bool hold_open = false) : answer(std::move(bytes)), hold(hold_open) {
        // Started in the constructor's body, when the members that run() uses have been
        // initialized.
        thread = std::thread([this] { run(); });
    }
    ~CannedServer() {
        stopping = true;
        // The join has to come before the closes, because run() still uses the listener and may
        // add to `held` until it returns.
        thread.join();
        net::close(fd);
        for (net::Handle c : held) net::close(c);
    }
    void run() {
        while (!stopping) {
            // Waits in short steps so that `stopping` is noticed even when nobody connects.
            if (!net::readable(fd, 20)) continue;
            net::Handle c = net::accept_from(fd);
            if (c == net::kNoSocket) continue;
            std::string head;
            char buf[4096];
            // The head may arrive in pieces. It is read before answering because closing a socket
            // with unread input can reset the connection and lose the answer on its way. A client
            // that goes quiet or closes ends the loop early, and the answer is sent all the same.
            while (head.find("\r\n\r\n") == std::string::npos) {
                if (!net::readable(c, 10000)) break;
                long n = net::receive_some(c, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            // An empty answer sends nothing, so without `hold` the client sees a connection that
            // closes without a word.
            net::send_some(c, answer);
            if (hold) {
                std::lock_guard l(mutex);
                held.push_back(c);
            } else {
                net::close(c);
            }
        }
    }
    bool send_more(const std::string& bytes) {
        std::lock_guard l(mutex);
        for (net::Handle c : held) net::send_some(c, bytes);
        // False tells the test that no connection was held, so the bytes went nowhere.
        return !held.empty();
    }
};

// Runs `f` on another thread and fails the test (instead of hanging it)
// when it has not returned within a generous guard.
template <class F>
auto guarded(F f) {
    // The launch policy is spelled out because a deferred task would not start until get(), and
    // the wait below would report it as deferred instead of ready.
    auto fut = std::async(std::launch::async, std::move(f));
    if (fut.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the call did not return";
        // Returning is no way out here: the destructor of a future from std::async waits for its
        // task, so the test would hang after all.
        std::abort();
    }
    // An exception thrown by `f` comes out here, in the test's own thread.
    return fut.get();
}

// Builds the JSON by joining strings without escaping, so `id` and `message` must hold no quotes
// or backslashes. With "c1", 5 and "hi" it gives
// {"id":"c1","tool":"probe.emit","args":{"pct":5,"message":"hi"}}.
std::string emit_body(const std::string& id, int pct, const std::string& message) {
    return R"({"id":")" + id + R"(","tool":"probe.emit","args":{"pct":)" + std::to_string(pct) +
           R"(,"message":")" + message + R"("}})";
}

// ---- single requests -----------------------------------------------------------------------

TEST(LoopbackRequest, AnyStatusIsAReplyWithItsBody) {
    RunningServer rs;
    const std::string token = rs.server->token;
    struct Case {
        const char* name;
        std::string method, target, token;
        std::optional<std::string> body;
        unsigned status;
        // A text the body must contain; an empty one means that the body must be empty.
        std::string in_body;
    };
    // The pid in the health row is the test's own, since the server runs in this process. The 415
    // row sends a POST with no body at all.
    const std::vector<Case> cases = {
        {"health", "GET", "/health", token, std::nullopt, 200,
         "\"pid\":" + std::to_string(platform::current_pid())},
        {"a call with a JSON body", "POST", "/call", token, emit_body("c1", 5, "hi"), 200, R"("ok":true)"},
        {"a wrong token", "GET", "/health", "wrong", std::nullopt, 401, ""},
        {"no such path", "GET", "/nowhere", token, std::nullopt, 404, "No endpoint at /nowhere."},
        {"a body that is not JSON", "POST", "/call", token, std::nullopt, 415, "application/json"},
        {"the wrong method", "DELETE", "/health", token, std::nullopt, 405, ""},
    };
    for (const auto& c : cases) {
        auto r = guarded([&] {
            return agent::loopback_request(rs.port(), c.token, c.method, c.target, c.body, 5000ms, 30000ms);
        });
        // A status such as 401 or 404 still counts as success here; an error is for requests that
        // got no usable answer.
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_NE(r->body.find(c.in_body), std::string::npos) << c.name << ": " << r->body;
        // Searching for an empty text succeeds in any string, so the check above proves nothing
        // for these rows and the body is compared directly.
        if (c.in_body.empty()) {
            EXPECT_EQ(r->body, "") << c.name;
        }
    }
}

TEST(LoopbackRequest, FailuresSayWhatFailed) {
    RunningServer rs;
    SilentListener silent;
    const std::uint16_t refused = refusing_port();
    // Promises 100 bytes, sends five and closes, so the client has to notice the missing 95.
    CannedServer short_body("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
    CannedServer not_http("SSH-2.0-hello\r\n\r\n");
    CannedServer closes("");
    // Two chunks of ten bytes each (size "a" in hex). Either one fits the limit of 16 used below
    // but the sum of 20 does not, so the limit has to count across chunks.
    CannedServer chunked_big("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n");
    const std::string token = rs.server->token;
    auto port_text = [](std::uint16_t p) { return "127.0.0.1:" + std::to_string(p); };
    struct Case {
        const char* name;
        std::uint16_t port;
        std::string method, target;
        // 0ms means no limit on the wait for an answer. The row with the silent listener needs a
        // real one, or it would wait until the guard aborts the test.
        std::chrono::milliseconds answer_limit;
        std::size_t body_limit;
        // Looked up as a part of the message, so a row may give just its end, as the one with the
        // added header does.
        std::string error;
    };
    const std::vector<Case> cases = {
        {"nothing listens", refused, "GET", "/health", 0ms, agent::kLoopbackBodyLimit,
         "connect to " + port_text(refused) + ": Connection refused"},
        {"a listener that never answers", silent.port, "GET", "/health", 300ms, agent::kLoopbackBodyLimit,
         "no answer from " + port_text(silent.port) + " within 300 ms"},
        {"an answer cut short", short_body.port, "GET", "/health", 0ms, agent::kLoopbackBodyLimit,
         port_text(short_body.port) + " closed the connection before the answer was complete"},
        {"not HTTP", not_http.port, "GET", "/health", 0ms, agent::kLoopbackBodyLimit,
         port_text(not_http.port) + " sent an answer that is not HTTP"},
        {"closed without a word", closes.port, "GET", "/health", 0ms, agent::kLoopbackBodyLimit,
         port_text(closes.port) + " closed the connection without an answer"},
        {"a length over the limit", rs.port(), "GET", "/describe", 0ms, 16,
         "the answer from " + port_text(rs.port()) + " is larger than 16 bytes"},
        {"chunks over the limit", chunked_big.port, "GET", "/x", 0ms, 16,
         "the answer from " + port_text(chunked_big.port) + " is larger than 16 bytes"},
        {"a method that is not one", rs.port(), "GE T", "/health", 0ms, agent::kLoopbackBodyLimit,
         "\"GE T\" is not an HTTP method"},
        {"a path without its slash", rs.port(), "GET", "health", 0ms, agent::kLoopbackBodyLimit,
         "\"health\" is not a request path"},
        {"a path that would add a header", rs.port(), "GET", "/health HTTP/1.1\r\nX-Evil: 1", 0ms,
         agent::kLoopbackBodyLimit, "is not a request path"},
    };
    for (const auto& c : cases) {
        auto r = guarded([&] {
            // The null pointer is the abandon flag: these requests cannot be abandoned.
            return agent::loopback_request(c.port, token, c.method, c.target, std::nullopt, 5000ms, c.answer_limit,
                                           nullptr, c.body_limit);
        });
        ASSERT_FALSE(r) << c.name << ": status " << r->status << " " << r->body;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
    // Within the limit the same answers are whole.
    auto describe = agent::loopback_request(rs.port(), token, "GET", "/describe", std::nullopt, 5000ms, 30000ms);
    ASSERT_TRUE(describe) << describe.error();
    // Compared with the very text the server holds, so a body cut short or altered on the way
    // would show.
    EXPECT_EQ(describe->body, rs.server->describe_body);
    auto chunks = agent::loopback_request(chunked_big.port, token, "GET", "/x", std::nullopt, 5000ms, 30000ms);
    ASSERT_TRUE(chunks) << chunks.error();
    // The chunk sizes and line ends are gone, and the two pieces are joined into 20 bytes.
    EXPECT_EQ(chunks->body, "01234567890123456789");
    // A token that would break the request head is refused before connecting.
    auto bad_token = agent::loopback_request(rs.port(), "a\r\nX: y", "GET", "/health", std::nullopt, 5000ms, 0ms);
    ASSERT_FALSE(bad_token);
    EXPECT_NE(bad_token.error().find("token"), std::string::npos) << bad_token.error();
}

TEST(LoopbackRequest, AbandonDropsAWaitingRequest) {
    SilentListener silent;
    RunningServer rs;
    // Already set: nothing is waited for.
    std::atomic<bool> set{true};
    // The listener stays silent and there is no answer limit, so a client that ignored the flag
    // would run into the guard.
    auto r = guarded([&] {
        return agent::loopback_request(silent.port, "t", "GET", "/health", std::nullopt, 5000ms, 0ms, &set);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "abandoned");

    // Set while waiting without an answer limit: on a silent listener, and on
    // a call that the server holds.
    struct Case {
        const char* name;
        std::uint16_t port;
        std::optional<std::string> body;
    };
    for (const auto& c : {Case{"silent listener", silent.port, std::nullopt},
                          Case{"held call", rs.port(), std::string(R"({"id":"held","tool":"probe.read","args":{}})")}}) {
        // Declared before `pending` on purpose: locals are destroyed in reverse order and the
        // future waits for its task, so the flag outlives the thread that reads it.
        std::atomic<bool> abandon{false};
        auto pending = std::async(std::launch::async, [&] {
            return agent::loopback_request(c.port, rs.server->token, c.body ? "POST" : "GET", c.body ? "/call" : "/health",
                                           c.body, 5000ms, 0ms, &abandon);
        });
        // Makes sure that the request has reached the tool before it is abandoned; otherwise the
        // drop might hit an earlier stage, such as the connect.
        if (c.body) {
            ASSERT_TRUE(rs.probe->wait_started("held"));
        }
        // A time-out is the wanted result here: the request must still be waiting, or the flag set
        // next would prove nothing.
        EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout) << c.name << ": it waits until abandoned";
        abandon = true;
        ASSERT_EQ(pending.wait_for(60s), std::future_status::ready) << c.name;
        auto got = pending.get();
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), "abandoned") << c.name;
    }
    // Dropping the request does not end the tool's own wait, which looks for its id in `released`.
    // This lets the call finish.
    rs.probe->release("held");
}

// ---- event streams -------------------------------------------------------------------------

// One chunk of a chunked body.
std::string chunked_piece(const std::string& bytes) {
    // Chunk sizes are in hex: a piece of ten bytes starts with "a" and CRLF. `bytes` must not be
    // empty unless the body should end, since a chunk of size 0 is the terminating one.
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + bytes + "\r\n";
}

// Reads until an event comes (or the guard runs out).
Next next_event(LoopbackEventStream& s, Json& out) {
    // Up to 300 waits of 100 ms, so about 30 seconds. An event or the end of the stream returns at
    // once, so Idle from here means that the time ran out.
    for (int i = 0; i < 300; ++i) {
        Next n = s.next(100ms, out);
        if (n != Next::Idle) return n;
    }
    return Next::Idle;
}

TEST(LoopbackEventStream, ReplayedAndLiveEventsInOrder) {
    RunningServer rs;
    ASSERT_EQ(rs.post("/call", emit_body("a", 10, "one")).status, 200);
    ASSERT_EQ(rs.post("/call", emit_body("b", 20, "two")).status, 200);
    // Asks for what came after seq 1, so "one" is left out and "two", with seq 2, is replayed
    // first.
    auto stream = LoopbackEventStream::open(rs.port(), rs.server->token, 1, 5000ms);
    ASSERT_TRUE(stream) << stream.error();
    // Live events while the stream is open, each after the one before came.
    std::vector<std::pair<std::uint64_t, std::string>> got;
    Json e;
    // Taking the replayed event before posting more shows that replay works without live events to
    // push it along.
    ASSERT_EQ(next_event(*stream, e), Next::Event);
    got.emplace_back(e.at("seq").get<std::uint64_t>(), e.at("message").get<std::string>());
    // Starts at 3 because two events are already logged. Each post adds one event, so `i` is also
    // the seq expected for it.
    for (int i = 3; i <= 5; ++i) {
        ASSERT_EQ(rs.post("/call", emit_body("c" + std::to_string(i), i * 10, "live " + std::to_string(i))).status, 200);
        ASSERT_EQ(next_event(*stream, e), Next::Event) << stream->reason();
        got.emplace_back(e.at("seq").get<std::uint64_t>(), e.at("message").get<std::string>());
        EXPECT_EQ(e.at("callId"), "c" + std::to_string(i));
        EXPECT_EQ(e.at("pct"), i * 10);
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::string>>{
                       {2, "two"}, {3, "live 3"}, {4, "live 4"}, {5, "live 5"}}));
    // The reason stays empty for as long as the stream is open.
    EXPECT_EQ(stream->reason(), "");
}

TEST(LoopbackEventStream, IdleWhileQuietEndedWhenTheServerStops) {
    agent::ServerOptions o;
    o.keepalive_interval = 30ms;  // keep-alive comments flow and are not events
    RunningServer rs(o);
    auto stream = LoopbackEventStream::open(rs.port(), rs.server->token, 0, 5000ms);
    ASSERT_TRUE(stream) << stream.error();
    Json e;
    // The wait spans about ten keep-alive intervals of 30 ms, so comments do arrive during it and
    // still must not count as events.
    EXPECT_EQ(stream->next(300ms, e), Next::Idle);
    // With 0ms, next() just looks at what is there.
    EXPECT_EQ(stream->next(0ms, e), Next::Idle);
    EXPECT_EQ(stream->reason(), "");
    agent::shutdown_server(*rs.server);
    // Goes through next_event because the end may take a moment to reach the client, and next()
    // answers Idle until then.
    EXPECT_EQ(next_event(*stream, e), Next::Ended);
    EXPECT_EQ(stream->reason(), "127.0.0.1:" + std::to_string(rs.port()) + " ended the event stream");
    // The end is final: asking again gives Ended once more rather than Idle.
    EXPECT_EQ(stream->next(0ms, e), Next::Ended);

    // close() ends a stream on the client's side.
    RunningServer other;
    // Needs a second server, since the first one has been stopped.
    auto closed = LoopbackEventStream::open(other.port(), other.server->token, 0, 5000ms);
    ASSERT_TRUE(closed) << closed.error();
    closed->close();
    EXPECT_EQ(closed->next(100ms, e), Next::Ended);
    // Differs from the text for a server that ended the stream, so a caller can tell which side
    // did it.
    EXPECT_EQ(closed->reason(), "closed");
}

TEST(LoopbackEventStream, OpenFailsUnlessTheAnswerIsAnEventStream) {
    RunningServer rs;
    SilentListener silent;
    const std::uint16_t refused = refusing_port();
    CannedServer json_answer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    CannedServer untyped("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    auto where = [](std::uint16_t p) { return "127.0.0.1:" + std::to_string(p); };
    struct Case {
        const char* name;
        std::uint16_t port;
        std::string token;
        // Matched as a part of the message: "nothing listens" leaves the system's own wording
        // open, and "no type" gives just the end of the sentence.
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a wrong token", rs.port(), "wrong", where(rs.port()) + " answered GET /events with HTTP 401"},
        {"JSON instead", json_answer.port, "t",
         where(json_answer.port) + " answered GET /events with content type application/json, not an event stream"},
        {"no type", untyped.port, "t", "with no content type, not an event stream"},
        {"nothing listens", refused, "t", "connect to " + where(refused) + ": "},
        {"never answers", silent.port, "t", "no answer from " + where(silent.port) + " within 300 ms"},
    };
    for (const auto& c : cases) {
        // The 300 ms also bound the wait for the answer's head, as the row with the silent
        // listener shows by naming them in its error.
        auto s = guarded([&] { return LoopbackEventStream::open(c.port, c.token, 0, 300ms); });
        ASSERT_FALSE(s) << c.name;
        EXPECT_NE(s.error().find(c.error), std::string::npos) << c.name << ": " << s.error();
    }
}

TEST(LoopbackEventStream, FramesCommentsAndBrokenEvents) {
    // Stops before the blank line that ends a head, so each server below can add its own header
    // for how the body is framed.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
    // Body until the server closes: CRLF frames, comments, other fields,
    // an event over two data lines, then the end.
    CannedServer plain(head + "Connection: close\r\n\r\n" +
                       "data: {\"a\":1}\r\n\r\n:keep-alive\n\n: keep-alive\n\nevent: x\nid: 3\ndata: {\"b\":\ndata: 2}\n\n"
                       "data:[3]\n\n");
    auto s = LoopbackEventStream::open(plain.port, "t", 0, 5000ms);
    ASSERT_TRUE(s) << s.error();
    std::vector<Json> events;
    Json e;
    // Declared outside the loop so that the result that ended it can be checked: it has to be
    // Ended, not an Idle from a guard that ran out.
    Next n;
    while ((n = next_event(*s, e)) == Next::Event) events.push_back(e);
    EXPECT_EQ(n, Next::Ended);
    // The comments and the event and id fields yield nothing. The two data lines are joined with a
    // newline, so the text {"b": and the text 2} parse as one object, and "data:[3]" counts
    // although no space follows its colon.
    EXPECT_EQ(events, (std::vector<Json>{Json{{"a", 1}}, Json{{"b", 2}}, Json::array({3})}));
    EXPECT_EQ(s->reason(), "127.0.0.1:" + std::to_string(plain.port) + " ended the event stream");

    // Chunked and held open: a frame split across chunks, events that came
    // together are handed out without waiting, and the stream stays open.
    CannedServer chunked(head + "Transfer-Encoding: chunked\r\n\r\n" + chunked_piece("data: {\"x\"") + chunked_piece(":1}\n") +
                             chunked_piece("\n") + chunked_piece("data: {\"y\":2}\n\ndata: {\"z\":3}\n\n"),
                         true);
    auto held = LoopbackEventStream::open(chunked.port, "t", 0, 5000ms);
    ASSERT_TRUE(held) << held.error();
    // This event is spread over three chunks: half of its JSON, the rest with one line end, and
    // the blank line that completes it. Chunk borders must not be taken for event borders.
    ASSERT_EQ(next_event(*held, e), Next::Event);
    EXPECT_EQ(e, Json({{"x", 1}}));
    std::vector<Json> rest;
    // The inner loop drains what is already there with a wait of 0ms. The outer one repeats that
    // until both events are in, since their chunk may arrive later than the first event.
    ASSERT_TRUE(eventually([&] {
        while (held->next(0ms, e) == Next::Event) rest.push_back(e);
        return rest.size() >= 2;
    }));
    EXPECT_EQ(rest, (std::vector<Json>{Json{{"y", 2}}, Json{{"z", 3}}}));
    // Idle rather than Ended: the server sent no terminating chunk and holds the connection, so
    // the stream counts as open.
    EXPECT_EQ(held->next(200ms, e), Next::Idle);

    // An event that is not JSON ends the stream after the ones before it.
    ASSERT_TRUE(chunked.send_more(chunked_piece("data: {\"w\":4}\n\ndata: nope\n\n")));
    // Both events came in one chunk, yet the good one is handed out before the broken one ends the
    // stream.
    ASSERT_EQ(next_event(*held, e), Next::Event);
    EXPECT_EQ(e, Json({{"w", 4}}));
    EXPECT_EQ(next_event(*held, e), Next::Ended);
    // The reason names the broken event, so this end cannot be mistaken for a server that closed
    // the stream.
    EXPECT_NE(held->reason().find("sent an event that is not JSON"), std::string::npos) << held->reason();
}

}  // namespace
}  // namespace gl::test
