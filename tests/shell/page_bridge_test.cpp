// The bridge dispatch without a window system: a recording runtime stands in
// for the UI thread and the pools, so every test sees where each step ran.
#include "shell/page_bridge.hpp"
#include "shell/page_scheme.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <stdexcept>

namespace gl::test {
namespace {

// Stands in for a backend: it fills a bridge with three commands and a recording body for each
// declared shell operation, and replaces the thread hand-overs with one queue on the test's own
// thread. `send` dispatches a message, then runs the queue until it is empty, so an answer that
// passes through a pool and the UI thread is there when it returns. The bridge's callbacks hold
// `this` and it points at `commands`, so a Recorder must stay where it was built. Tests read
// `trail` for where work was sent and `ran` for which operation bodies were reached.
struct Recorder {
    std::vector<std::string> trail;  // "worker", "blocking", "ui" in the order work was handed over
    std::deque<shell::Task> queued;
    // The bridge keeps a pointer to this list. Declared before the bridge, it is also destroyed
    // after it.
    std::vector<core::Command> commands;
    shell::PageBridge bridge;
    // Read through `has_window` each time the bridge asks, so a test can change it after
    // construction.
    bool window = true;
    std::vector<core::CommandResult> replies;
    std::vector<std::string> ran;  // the shell operations whose body ran

    Recorder() {
        // `at` relies on the declaration beside it: a message without a string in "text" is
        // refused before this body runs.
        commands.push_back({"echo", {{"text", core::ArgType::String}}, [](const Json& a) -> core::CommandResult { return a.at("text"); }});
        commands.push_back({"throws", {}, [](const Json&) -> core::CommandResult { throw std::runtime_error("boom"); }});
        // The blocking flag is what sends this one to the other pool; its trail starts with
        // "blocking" where "echo" has "worker".
        commands.push_back({"slow", {}, [](const Json&) -> core::CommandResult { return Json("done"); }, /*blocking=*/true});
        bridge.commands = &commands;
        // Every declared shell operation, answering the arguments it was given.
        std::map<std::string, shell::ShellOp> ops;
        for (const auto& spec : shell::shell_op_specs())
            ops[spec.name] = [this, name = spec.name](const Json& args, shell::Reply done) {
                // Noted before the answer, so an empty `ran` proves that the body was never
                // entered.
                ran.push_back(name);
                done(args);
            };
        auto set = shell::set_shell_ops(bridge, std::move(ops));
        // An ASSERT cannot be used in a constructor, since it returns from the function; a failure
        // is recorded and construction goes on.
        EXPECT_TRUE(set) << set.error();
        bridge.has_window = [this] { return window; };
        bridge.to_ui = [this](shell::Task t) { trail.push_back("ui"); queued.push_back(std::move(t)); };
        bridge.to_worker = [this](shell::Task t) { trail.push_back("worker"); queued.push_back(std::move(t)); };
        bridge.to_blocking = [this](shell::Task t) { trail.push_back("blocking"); queued.push_back(std::move(t)); };
    }
    // Dispatches and runs every handed-over task to the end.
    core::CommandResult send(std::string_view message) {
        // Only the replies start afresh. `trail` and `ran` keep growing when one Recorder sends
        // more than one message.
        replies.clear();
        shell::dispatch(bridge, message, [this](const core::CommandResult& r) { replies.push_back(r); });
        // A task may queue another while it runs: the worker task of "echo" adds the UI task that
        // delivers the answer, and this same loop picks it up. Each task is therefore taken out of
        // the queue before it is called.
        while (!queued.empty()) {
            auto t = std::move(queued.front());
            queued.pop_front();
            t();
        }
        EXPECT_EQ(replies.size(), 1u) << "every message is answered exactly once: " << message;
        // With no reply, `front()` would be undefined behaviour, so the caller gets an error value
        // after the failed check above.
        return replies.empty() ? core::CommandResult(std::unexpected(std::string("no reply"))) : replies.front();
    }
};

TEST(PageBridge, RefusalsAreAnsweredWithOneString) {
    struct Case {
        std::string message;
        std::string error;
    };
    // The cases follow the order of the checks: first a message that is no object or has no string
    // "cmd", then an unknown name, then the arguments, and last a body that throws. Each stage has
    // its own wording, which shows how far a message came.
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

TEST(PageBridge, CommandsRunOnTheirPoolAndAnswerOnTheUiThread) {
    struct Case {
        std::string message;
        Json want;
        std::vector<std::string> trail;
    };
    // The trail lists hand-overs only. A command has two, to its pool and back to the UI thread,
    // also when it throws. The shell operation has none, hence its empty list.
    const Case cases[] = {
        {"{\"cmd\":\"echo\",\"args\":{\"text\":\"hi\"}}", "hi", {"worker", "ui"}},
        {"{\"cmd\":\"slow\"}", "done", {"blocking", "ui"}},
        {"{\"cmd\":\"throws\"}", Json(), {"worker", "ui"}},
        // Shell operations run where the message arrived, with their arguments.
        {"{\"cmd\":\"shell:dialog_open\",\"args\":{\"title\":\"x\"}}", Json{{"title", "x"}}, {}},
    };
    for (const auto& c : cases) {
        Recorder r;
        auto result = r.send(c.message);
        // A null `want` marks the case that fails; only its trail is checked here.
        if (!c.want.is_null()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, c.want);
        }
        EXPECT_EQ(r.trail, c.trail) << c.message;
    }
}

TEST(PageBridge, ShellOperationsNeedTheWindow) {
    Recorder r;
    r.window = false;
    auto result = r.send("{\"cmd\":\"shell:window_show\"}");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no main window");
    // The refusal comes before the operation's body, not from it.
    EXPECT_TRUE(r.ran.empty());
    // Commands do not depend on the window.
    EXPECT_TRUE(r.send("{\"cmd\":\"echo\",\"args\":{\"text\":\"still\"}}"));
}

// Every shell operation the backends supply, each with arguments of the
// wrong type or shape: answered with one string, and the body never runs.
TEST(PageBridge, ShellOperationsRefuseWrongArguments) {
    struct Case {
        std::string op;
        std::string args;  // the JSON text of "args"
        std::string error;
    };
    const std::string in_dialog = " for command `shell:dialog_open`: ";
    // Empty and zero values such as [], "" and 0 do not pass for absent arguments. Faults inside
    // `filters` are named by their path, counted from 0: with a good first filter and a number as
    // the second one's name, the error speaks of `filters[1].name`.
    const Case cases[] = {
        {"shell:window_close", "5", "invalid arguments for command `shell:window_close`: expected an object, found an integer"},
        {"shell:window_hide", "\"x\"", "invalid arguments for command `shell:window_hide`: expected an object, found a string"},
        {"shell:window_show", "[1]", "invalid arguments for command `shell:window_show`: expected an object, found a list"},
        {"shell:window_minimize", "true", "invalid arguments for command `shell:window_minimize`: expected an object, found a boolean"},
        {"shell:window_toggle_maximize", "1.5",
         "invalid arguments for command `shell:window_toggle_maximize`: expected an object, found a number"},
        {"shell:window_start_dragging", "[]",
         "invalid arguments for command `shell:window_start_dragging`: expected an object, found a list"},
        {"shell:window_set_focus", "0", "invalid arguments for command `shell:window_set_focus`: expected an object, found an integer"},
        {"shell:window_is_maximized", "\"\"",
         "invalid arguments for command `shell:window_is_maximized`: expected an object, found a string"},
        {"shell:process_relaunch", "[{}]", "invalid arguments for command `shell:process_relaunch`: expected an object, found a list"},
        {"shell:dialog_open", "null", "invalid arguments for command `shell:dialog_open`: expected an object, found null"},
        {"shell:dialog_open", "\"Find\"", "invalid arguments for command `shell:dialog_open`: expected an object, found a string"},
        {"shell:dialog_open", R"({"title":5})", "invalid argument `title`" + in_dialog + "expected a string, found an integer"},
        {"shell:dialog_open", R"({"title":null})", "invalid argument `title`" + in_dialog + "expected a string, found null"},
        {"shell:dialog_open", R"({"title":"t","filters":{"name":"P"}})",
         "invalid argument `filters`" + in_dialog + "expected a list, found an object"},
        {"shell:dialog_open", R"({"filters":["exe"]})",
         "invalid argument `filters`" + in_dialog + "`filters[0]` must be an object, found a string"},
        {"shell:dialog_open", R"({"filters":[{"extensions":["exe"]}]})",
         "invalid argument `filters`" + in_dialog + "`filters[0].name` is missing: expected a string"},
        {"shell:dialog_open", R"({"filters":[{"name":"P","extensions":["exe"]},{"name":7,"extensions":[]}]})",
         "invalid argument `filters`" + in_dialog + "`filters[1].name` must be a string, found an integer"},
        {"shell:dialog_open", R"({"filters":[{"name":"P"}]})",
         "invalid argument `filters`" + in_dialog + "`filters[0].extensions` is missing: expected a list of strings"},
        {"shell:dialog_open", R"({"filters":[{"name":"P","extensions":"exe"}]})",
         "invalid argument `filters`" + in_dialog + "`filters[0].extensions` must be a list, found a string"},
        {"shell:dialog_open", R"({"filters":[{"name":"P","extensions":["exe",null]}]})",
         "invalid argument `filters`" + in_dialog + "`filters[0].extensions[1]` must be a string, found null"},
    };
    std::set<std::string> covered;
    for (const auto& c : cases) {
        Recorder r;
        // `args` is pasted in as raw JSON, so a string case carries its own quotation marks.
        const std::string message = "{\"cmd\":\"" + c.op + "\",\"args\":" + c.args + "}";
        auto result = r.send(message);
        ASSERT_FALSE(result) << message;
        EXPECT_EQ(result.error(), c.error) << message;
        EXPECT_TRUE(r.ran.empty()) << message;
        // Collected to compare with the declared operations after the loop, so a new one without a
        // case here fails the test.
        covered.insert(c.op);
    }
    // A new operation needs its wrong arguments here too.
    for (const auto& spec : shell::shell_op_specs()) EXPECT_TRUE(covered.contains(spec.name)) << spec.name;
}

// What the page sends (see the shim and the page's file dialog) runs, and
// arguments nobody declared are ignored, as for commands.
TEST(PageBridge, ShellOperationsTakeWhatThePageSends) {
    struct Case {
        std::string message;
        std::string op;
    };
    // An empty object, an absent "args" and an explicit null are all taken by the operations they
    // are sent to here. A filter may have an empty list of extensions, but the test above shows
    // that the list itself must be there.
    const Case cases[] = {
        {R"({"cmd":"shell:dialog_open","args":{"title":"Find Tool","multiple":false,"directory":false,)"
         R"("filters":[{"name":"Program","extensions":["exe"]}]}})",
         "shell:dialog_open"},
        {R"({"cmd":"shell:dialog_open","args":{}})", "shell:dialog_open"},
        {R"({"cmd":"shell:dialog_open","args":{"filters":[{"name":"Any","extensions":[]}]}})", "shell:dialog_open"},
        {R"({"cmd":"shell:window_close","args":{}})", "shell:window_close"},
        {R"({"cmd":"shell:window_is_maximized","args":{"extra":[1,2]}})", "shell:window_is_maximized"},
        {R"({"cmd":"shell:process_relaunch"})", "shell:process_relaunch"},
        {R"({"cmd":"shell:window_minimize","args":null})", "shell:window_minimize"},
    };
    for (const auto& c : cases) {
        Recorder r;
        auto result = r.send(c.message);
        ASSERT_TRUE(result) << c.message << ": " << result.error();
        EXPECT_EQ(r.ran, std::vector<std::string>{c.op}) << c.message;
        // The body saw the arguments as sent.
        auto sent = core::parse_json(c.message);
        // The default applies only when the key is absent: an operation sent without "args" sees
        // {}, while the null sent to `shell:window_minimize` reaches its body as null.
        EXPECT_EQ(*result, sent->value("args", Json::object())) << c.message;
    }
}

// What a shell operation throws is its answer, and the page hears one answer
// even when the operation answered before it threw.
TEST(PageBridge, ThrowingShellOperationIsAnsweredWithOneString) {
    struct Case {
        shell::ShellOp op;
        std::string error;
    };
    // A standard exception is answered with its own text. The thrown 42 carries none, so the
    // answer names the operation instead. In the last case the reply has already gone out, and the
    // later exception must not add a second one, which the count in `send` would catch.
    const Case cases[] = {
        {[](const Json&, shell::Reply) { throw std::runtime_error("no display"); }, "no display"},
        {[](const Json& args, shell::Reply) { (void)args.at("missing"); }, ""},
        {[](const Json&, shell::Reply) { throw 42; }, "shell operation shell:window_hide failed"},
        {[](const Json&, shell::Reply done) {
             done(std::unexpected(std::string("answered first")));
             throw std::runtime_error("thrown after");
         },
         "answered first"},
    };
    for (const auto& c : cases) {
        Recorder r;
        // Replaces the body under a declared name, so the checks on names still pass and the
        // exception comes from the operation itself. `at` would throw if the name were not
        // installed.
        r.bridge.ops.at("shell:window_hide") = c.op;
        auto result = r.send(R"({"cmd":"shell:window_hide"})");
        ASSERT_FALSE(result);
        // An empty expectation stands for the JSON library's own message: it must say something,
        // but its wording is not fixed here.
        if (c.error.empty()) EXPECT_FALSE(result.error().empty());
        else EXPECT_EQ(result.error(), c.error);
    }
}

// A backend supplies exactly the declared operations, or none is installed.
TEST(PageBridge, BackendOperationsMustMatchTheDeclaredSet) {
    // A complete set with trivial bodies; each faulty set below differs from it in one entry.
    auto all = [] {
        std::map<std::string, shell::ShellOp> ops;
        for (const auto& spec : shell::shell_op_specs()) ops[spec.name] = [](const Json&, shell::Reply done) { done(Json()); };
        return ops;
    };
    auto extra = all();
    extra["shell:window_shake"] = [](const Json&, shell::Reply done) { done(Json()); };
    auto lacking = all();
    lacking.erase("shell:dialog_open");
    auto empty_body = all();
    // The name is present but has nothing to call, which counts as lacking, the same as an erased
    // entry.
    empty_body["shell:window_hide"] = nullptr;
    struct Case {
        std::map<std::string, shell::ShellOp> ops;
        std::string error;
    };
    const Case cases[] = {
        {extra, "shell operations without a declaration: shell:window_shake"},
        {lacking, "shell operations the backend lacks: shell:dialog_open"},
        {empty_body, "shell operations the backend lacks: shell:window_hide"},
    };
    for (const auto& c : cases) {
        shell::PageBridge bridge;
        auto set = shell::set_shell_ops(bridge, c.ops);
        ASSERT_FALSE(set) << c.error;
        EXPECT_EQ(set.error(), c.error);
        // A refused set leaves the bridge without operations, not with the ones that did match.
        EXPECT_TRUE(bridge.ops.empty());
    }
    shell::PageBridge bridge;
    ASSERT_TRUE(shell::set_shell_ops(bridge, all()));
    EXPECT_EQ(bridge.ops.size(), shell::shell_op_specs().size());

    // One put in by hand, past the check, is refused rather than run unchecked.
    Recorder r;
    bool ran = false;
    // Writes to the map directly, so `set_shell_ops` never sees the name. The dispatch has to look
    // for the declaration itself, since without one it has nothing to check arguments against.
    r.bridge.ops["shell:window_shake"] = [&ran](const Json&, shell::Reply done) { ran = true; done(Json()); };
    auto result = r.send(R"({"cmd":"shell:window_shake"})");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "shell operation shell:window_shake is not declared");
    EXPECT_FALSE(ran);
}

TEST(PageBridge, DeeplyNestedArgumentsAreAnsweredWithoutACrash) {
    Recorder r;
    // Code that calls itself once for each level would need 100000 nested calls to read, copy or
    // free this value, enough to exhaust a usual stack.
    const int depth = 100000;
    std::string message = "{\"cmd\":\"echo\",\"args\":{\"text\":\"x\",\"junk\":" + std::string(depth, '[') +
                          std::string(depth, ']') + "}}";
    // Either refused as too deep or run with the junk ignored; never a crash.
    auto result = r.send(message);
    // Both outcomes are accepted, so a depth limit in the parser can change without breaking this
    // test; an answer with the wrong value or an empty error still fails.
    if (result) {
        EXPECT_EQ(*result, "x");
    }
    else EXPECT_FALSE(result.error().empty());
}

TEST(PageBridge, EventScriptCarriesNameAndPayloadAsJson) {
    // The guard in front makes the script do nothing in a page that has no dispatch function yet.
    // The quotation mark in a"b arrives escaped, so the payload cannot end its string early.
    EXPECT_EQ(shell::event_script("install-progress", Json{{"id", "a\"b"}}),
              "window.__glDispatch && window.__glDispatch(\"install-progress\",{\"id\":\"a\\\"b\"});");
}

}  // namespace
}  // namespace gl::test

namespace gl::test {
namespace {

TEST(PageBridge, AppOriginIsMatchedExactly) {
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
