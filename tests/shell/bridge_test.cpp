// The bridge dispatch without a window system: a recording runtime stands in
// for the UI thread and the pools, so every test sees where each step ran.
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

namespace gl::test {
namespace {

// Feeds raw messages to shell::dispatch and checks the answer together with the pool or thread
// each step was handed to. The three runtime hooks run nothing themselves: they note their name in
// the trail and put the task into one shared queue. Sending a message then drains that queue on
// the test's own thread, which makes the order of steps repeatable. The event script and the
// origin check are plain functions and are tested without this recorder.
struct Recorder {
    std::vector<std::string> trail;  // "worker", "blocking", "ui" in the order work was handed over
    std::deque<shell::Task> queued;
    std::vector<core::Command> commands;
    shell::Bridge bridge;
    bool window = true;
    std::vector<core::CommandResult> replies;

    Recorder() {
        // The argument is declared, so a message without it is refused with its own error before
        // the body's at() could throw.
        commands.push_back({"echo", {{"text", core::ArgType::String}}, [](const Json& a) -> core::CommandResult { return a.at("text"); }});
        commands.push_back({"throws", {}, [](const Json&) -> core::CommandResult { throw std::runtime_error("boom"); }});
        commands.push_back({"slow", {}, [](const Json&) -> core::CommandResult { return Json("done"); }, /*blocking=*/true});
        // The bridge keeps a pointer to this member and the hooks capture this, so a Recorder must
        // stay where it was built.
        bridge.commands = &commands;
        bridge.ops["shell:window_title"] = [](const Json& args, shell::Reply done) {
            done(Json("title:" + args.value("suffix", std::string())));
        };
        // Read at each call, so a test can take the window away after construction.
        bridge.has_window = [this] { return window; };
        bridge.to_ui = [this](shell::Task t) { trail.push_back("ui"); queued.push_back(std::move(t)); };
        bridge.to_worker = [this](shell::Task t) { trail.push_back("worker"); queued.push_back(std::move(t)); };
        bridge.to_blocking = [this](shell::Task t) { trail.push_back("blocking"); queued.push_back(std::move(t)); };
    }
    // Dispatches and runs every handed-over task to the end.
    core::CommandResult send(std::string_view message) {
        // One Recorder may send several messages; only the replies start afresh, while the trail
        // keeps growing.
        replies.clear();
        shell::dispatch(bridge, message, [this](const core::CommandResult& r) { replies.push_back(r); });
        // The queue is looked at again after each task because a task can hand over another: echo
        // first queues its "worker" task, and running that queues the "ui" task with the answer.
        while (!queued.empty()) {
            auto t = std::move(queued.front());
            queued.pop_front();
            t();
        }
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
        EXPECT_EQ(replies.size(), 1u) << "every message is answered exactly once: " << message;
        return replies.empty() ? core::CommandResult(std::unexpected(std::string("no reply"))) : replies.front();
    }
};

TEST(Bridge, RefusalsAreAnsweredWithOneString) {
    struct Case {
        std::string message;
        std::string error;
    };
    // The cases go from the outside in: text that is no JSON object with a string "cmd", then an
    // unknown command, then wrong arguments, then a body that throws, whose what() text becomes
    // the answer.
    const Case cases[] = {
        {"", "malformed bridge message"},
        {"not json", "malformed bridge message"},
        {"[\"echo\"]", "malformed bridge message"},
        {"{\"cmd\":5}", "malformed bridge message"},
        {"{\"args\":{}}", "malformed bridge message"},
        {"{\"cmd\":\"nope\"}", "command nope not found"},
        {"{\"cmd\":\"echo\"}", "missing required argument `text` for command `echo`: expected a string"},
        {"{\"cmd\":\"echo\",\"args\":{\"text\":1}}",
         "invalid argument `text` for command `echo`: expected a string, found an integer"},
        {"{\"cmd\":\"echo\",\"args\":[1]}", "invalid arguments for command `echo`: expected an object, found a list"},
        {"{\"cmd\":\"throws\"}", "boom"},
    };
    for (const auto& c : cases) {
        Recorder r;
        auto result = r.send(c.message);
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error(), c.error) << c.message;
    }
}

TEST(Bridge, CommandsRunOnTheirPoolAndAnswerOnTheUiThread) {
    struct Case {
        std::string message;
        Json want;
        std::vector<std::string> trail;
    };
    // An empty trail means the answer came during dispatch itself, with no task handed over.
    const Case cases[] = {
        {"{\"cmd\":\"echo\",\"args\":{\"text\":\"hi\"}}", "hi", {"worker", "ui"}},
        {"{\"cmd\":\"slow\"}", "done", {"blocking", "ui"}},
        {"{\"cmd\":\"throws\"}", Json(), {"worker", "ui"}},
        // Shell operations run where the message arrived, with their arguments.
        {"{\"cmd\":\"shell:window_title\",\"args\":{\"suffix\":\"x\"}}", "title:x", {}},
    };
    for (const auto& c : cases) {
        Recorder r;
        auto result = r.send(c.message);
        // A null want marks the case that fails; only its trail is compared, which shows that an
        // error also returns by way of the UI thread.
        if (!c.want.is_null()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, c.want);
        }
        EXPECT_EQ(r.trail, c.trail) << c.message;
    }
}

TEST(Bridge, ShellOperationsNeedTheWindow) {
    Recorder r;
    r.window = false;
    auto result = r.send("{\"cmd\":\"shell:window_title\"}");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no main window");
    // Commands do not depend on the window.
    EXPECT_TRUE(r.send("{\"cmd\":\"echo\",\"args\":{\"text\":\"still\"}}"));
}

TEST(Bridge, DeeplyNestedArgumentsAreAnsweredWithoutACrash) {
    Recorder r;
    // Deep enough that code recursing once per bracket could exhaust the stack. The brackets are
    // balanced, so the message is valid JSON and depth is the only thing unusual about it.
    const int depth = 100000;
    std::string message = "{\"cmd\":\"echo\",\"args\":{\"text\":\"x\",\"junk\":" + std::string(depth, '[') +
                          std::string(depth, ']') + "}}";
    // Either refused as too deep or run with the junk ignored; never a crash.
    auto result = r.send(message);
    if (result) {
        EXPECT_EQ(*result, "x");
    }
    else EXPECT_FALSE(result.error().empty());
}

// The && guard makes the script do nothing while the page has not defined __glDispatch. The quote
// in a"b must arrive escaped, or it would end the string literal early.
TEST(Bridge, EventScriptCarriesNameAndPayloadAsJson) {
    EXPECT_EQ(shell::event_script("install-progress", Json{{"id", "a\"b"}}),
              "window.__glDispatch && window.__glDispatch(\"install-progress\",{\"id\":\"a\\\"b\"});");
}

}  // namespace
}  // namespace gl::test

namespace gl::test {
namespace {

TEST(Bridge, AppOriginIsMatchedExactly) {
    struct Case {
        const char* uri;
        bool app;
    };
    const Case cases[] = {
        {"gearloft://app", true},
        {"gearloft://app/", true},
        {"gearloft://app/index.html?x=1#top", true},
        {"gearloft://app?x", true},
        {"gearloft://apple/", false},
        {"gearloft://app.evil/", false},
        {"gearloft://app@evil/", false},
        {"gearloft://app:99/", false},
        {"gearloft://user@app/", false},
        {"gearloft://ap/", false},
        {"GEARLOFT://app/", false},
        {"https://app/", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::is_app_origin(c.uri), c.app) << c.uri;
}

}  // namespace
}  // namespace gl::test
