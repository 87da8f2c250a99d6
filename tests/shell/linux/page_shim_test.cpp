// The page's half of the bridge run in JavaScriptCore, the engine of the GTK
// backend's web view, without a view or a display: a recording transport
// stands in for the backend's, and events arrive through event_script as
// native code sends them.
#include "shell/page_bridge.hpp"
#include "shell/page_shim.hpp"

#include <gtest/gtest.h>

#include <jsc/jsc.h>

#include <memory>
#include <set>
#include <string>

// The sanitizer build's leak check sees JavaScriptCore's allocations but not
// its garbage-collected heap, which still refers to them at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libjavascriptcoregtk-4.1.so\n"; }

namespace gl::test {
namespace {

// Records every message in `sent` and answers from `answers[cmd]`: {ok: value}
// or {error: reason}; a command with no entry answers null, one whose entry
// is "hold" stays pending until `release()`. `transports` counts how often
// the expression was evaluated.
constexpr const char* kRecordingTransport = R"JS((() => {
  transports += 1;
  return (message) => {
    sent.push(message);
    const a = answers[JSON.parse(message).cmd];
    if (a === 'hold') return new Promise((resolve) => { release = () => resolve(null); });
    if (!a) return Promise.resolve(null);
    return 'error' in a ? Promise.reject(a.error) : Promise.resolve(a.ok);
  };
})())JS";

constexpr const char* kPage = R"JS(
  globalThis.window = globalThis;
  globalThis.sent = [];
  globalThis.answers = {};
  globalThis.transports = 0;
  globalThis.release = null;
  globalThis.logged = [];
  console.error = (e) => logged.push(String(e));
)JS";

// One engine for the whole run, never torn down: each page is a context of
// its own in it. (JavaScriptCore's teardown of an engine releases shared
// pointers through the test program's own copy of the C++ library, which
// the undefined-behaviour checks of the sanitizer build reject because the
// library is built without type information.)
JSCVirtualMachine* engine() {
    static JSCVirtualMachine* const vm = jsc_virtual_machine_new();
    return vm;
}

class Page {
public:
    Page() : context_(jsc_context_new_with_virtual_machine(engine()), g_object_unref) {}

    // Evaluates `code` and answers its value as text; a script that throws fails the test.
    std::string run(const std::string& code) {
        std::unique_ptr<JSCValue, decltype(&g_object_unref)> value(
            jsc_context_evaluate(context(), code.c_str(), static_cast<gssize>(code.size())), g_object_unref);
        if (JSCException* e = jsc_context_get_exception(context())) {
            ADD_FAILURE() << "the script threw: " << jsc_exception_get_message(e) << "\n" << code;
            jsc_context_clear_exception(context());
            return "";
        }
        char* text = jsc_value_to_string(value.get());
        std::string out = text ? text : "";
        g_free(text);
        return out;
    }
    // The page with the shim injected as a backend does.
    static std::unique_ptr<Page> loaded() {
        auto page = std::make_unique<Page>();
        page->run(kPage);
        page->run(shell::page_shim_script(kRecordingTransport));
        return page;
    }

private:
    JSCContext* context() { return JSC_CONTEXT(context_.get()); }
    std::unique_ptr<void, decltype(&g_object_unref)> context_;
};

TEST(PageShim, InvokeSendsOneMessageAndAnswersItsResult) {
    auto page = Page::loaded();
    page->run("answers.echo = { ok: { x: [1, 'two'] } };"
              "gearloft.invoke('echo', { a: 'b' }).then((v) => { globalThis.out = JSON.stringify(v); });"
              "gearloft.invoke('bare');");
    EXPECT_EQ(page->run("out"), R"({"x":[1,"two"]})");
    EXPECT_EQ(page->run("sent[0]"), R"({"cmd":"echo","args":{"a":"b"}})");
    EXPECT_EQ(page->run("sent[1]"), R"({"cmd":"bare","args":{}})");
    EXPECT_EQ(page->run("sent.length"), "2");
    EXPECT_EQ(page->run("transports"), "1");
}

TEST(PageShim, EveryFailureRejectsWithOneString) {
    struct Case {
        const char* reason;  // what the transport rejects with
        const char* seen;    // typeof and value the page's catch sees
    };
    const Case cases[] = {
        {"new Error('no such tool')", "string:no such tool"},
        {"'plain words'", "string:plain words"},
        {"{ message: 'from an object' }", "string:from an object"},
        {"{ message: 7 }", "string:[object Object]"},
        {"undefined", "string:undefined"},
        {"null", "string:null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        auto page = Page::loaded();
        page->run(std::string("answers.fails = { error: ") + c.reason + " };" +
                  "gearloft.invoke('fails').then(() => { globalThis.out = 'resolved'; },"
                  " (e) => { globalThis.out = typeof e + ':' + e; });");
        EXPECT_EQ(page->run("out"), c.seen);
    }
}

// What the page's API can send of the shell's own operations is exactly the
// set native code declares.
TEST(PageShim, ShellOperationsAreTheDeclaredOnes) {
    auto page = Page::loaded();
    page->run("for (const name of Object.keys(gearloft.window)) if (name !== 'onResized') gearloft.window[name]();"
              "gearloft.dialog.open({ title: 'Pick' }); gearloft.dialog.open(); gearloft.process.relaunch();");
    std::set<std::string> sent;
    const int count = std::stoi(page->run("sent.length"));
    for (int i = 0; i < count; ++i) {
        const std::string cmd = page->run("JSON.parse(sent[" + std::to_string(i) + "]).cmd");
        EXPECT_TRUE(cmd.starts_with("shell:")) << cmd;
        sent.insert(cmd);
    }
    std::set<std::string> declared;
    for (const auto& spec : shell::shell_op_specs()) declared.insert(spec.name);
    EXPECT_EQ(sent, declared);
    EXPECT_EQ(page->run("sent.filter((m) => m.includes('dialog_open')).join(' ')"),
              R"({"cmd":"shell:dialog_open","args":{"title":"Pick"}} {"cmd":"shell:dialog_open","args":{}})");
}

TEST(PageShim, EventsFromNativeCodeReachTheirListeners) {
    auto page = Page::loaded();
    page->run("globalThis.heard = [];"
              "globalThis.offA = gearloft.listen('tick', (e) => heard.push('a ' + JSON.stringify(e)));"
              "gearloft.listen('tick', () => { throw new Error('listener broke'); });"
              "gearloft.listen('tick', (e) => heard.push('c ' + e.event));"
              "gearloft.window.onResized((e) => heard.push('resized ' + JSON.stringify(e.payload)));");
    const Json payloads[] = {
        Json(nullptr),
        Json("quotes \" and \\ and </script>"),
        Json("line\u2028separator and \u00e9"),
        Json{{"n", 1.5}, {"list", Json::array({1, "x", false})}},
    };
    for (const Json& payload : payloads) {
        SCOPED_TRACE(core::dump_compact(payload));
        page->run("heard.length = 0; logged.length = 0;");
        page->run(shell::event_script("tick", payload));
        const std::string sent = R"({"event":"tick","payload":)" + core::dump_compact(payload) + "}";
        // The broken listener is logged and the next one still hears it.
        EXPECT_EQ(page->run("JSON.stringify(heard)"), core::dump_compact(Json::array({"a " + sent, "c tick"})));
        EXPECT_EQ(page->run("logged.join()"), "Error: listener broke");
    }
    page->run("heard.length = 0; offA();");
    page->run(shell::event_script("tick", Json(1)));
    page->run(shell::event_script("nobody-listens", Json(1)));
    page->run(shell::event_script("window-resized", Json{{"width", 800}}));
    EXPECT_EQ(page->run("JSON.stringify(heard)"), R"(["c tick","resized {\"width\":800}"])");
}

TEST(PageShim, AnEventBeforeTheShimIsDroppedQuietly) {
    Page page;
    page.run(kPage);
    page.run(shell::event_script("tick", Json(1)));
    EXPECT_EQ(page.run("typeof window.gearloft"), "undefined");
}

// A second injection (a reload into the same context) keeps the first API and
// its transport; the page cannot replace either.
TEST(PageShim, TheFirstInjectionStays) {
    auto page = Page::loaded();
    page->run("globalThis.first = gearloft;");
    page->run(shell::page_shim_script("(() => { throw new Error('second transport evaluated'); })()"));
    page->run("window.__glDispatch = null; try { gearloft.invoke = null; } catch (e) {} gearloft.invoke('still');");
    EXPECT_EQ(page->run("first === gearloft"), "true");
    EXPECT_EQ(page->run("typeof window.__glDispatch"), "function");
    EXPECT_EQ(page->run("sent.join()"), R"({"cmd":"still","args":{}})");
    EXPECT_EQ(page->run("transports"), "1");
}

TEST(PageShim, UpdaterHearsProgressOnlyWhileItInstalls) {
    auto page = Page::loaded();
    page->run("gearloft.updater.check().then((u) => { globalThis.none = u; });");
    EXPECT_EQ(page->run("none"), "null");
    page->run("answers.updater_check = { ok: { version: '2.0.0', notes: 'n' } }; answers.updater_install = 'hold';"
              "globalThis.progress = [];"
              "gearloft.updater.check({ timeoutMs: 5 }).then((u) => { globalThis.update = u; });");
    EXPECT_EQ(page->run("update.version + ' ' + typeof update.downloadAndInstall"), "2.0.0 function");
    page->run("update.downloadAndInstall((p) => progress.push(JSON.stringify(p)))"
              ".then(() => { globalThis.installed = true; });");
    page->run(shell::event_script("updater-progress", Json{{"event", "Progress"}, {"chunk", 10}}));
    page->run("release();");
    EXPECT_EQ(page->run("installed"), "true");
    page->run(shell::event_script("updater-progress", Json{{"event", "Finished"}}));
    EXPECT_EQ(page->run("progress.join(' ')"), R"({"event":"Progress","chunk":10})");
    EXPECT_EQ(page->run("sent.join(' ')"),
              R"({"cmd":"updater_check","args":{}} {"cmd":"updater_check","args":{"timeoutMs":5}} )"
              R"({"cmd":"updater_install","args":{}})");
}

}  // namespace
}  // namespace gl::test
