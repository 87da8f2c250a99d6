// The line protocol of the launcher without a window: cutting a byte stream
// into bounded lines, reading a request, and the lines written back.
#include "shell/line_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gl::test {
namespace {

using shell::lines::LineSplitter;

// What the splitter reported, in order; an overlong line shows as "<overlong>".
std::vector<std::string> split(const std::vector<std::string>& chunks, std::size_t max_bytes, bool finish = true) {
    std::vector<std::string> out;
    // Both callbacks append to one list, so a case also checks where an overlong line falls among
    // the whole ones.
    LineSplitter splitter([&](std::string line) { out.push_back(std::move(line)); },
                          [&] { out.push_back("<overlong>"); }, max_bytes);
    for (const auto& c : chunks) splitter.feed(c);
    // Left out, a last line without a break stays unreported: "a\nb" then gives "a" alone.
    if (finish) splitter.finish();
    return out;
}

TEST(LineProtocol, SplitsBoundedLines) {
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        bool finish = true;
    };
    // The bound of 8 counts the line without its break. "12345678\r\n" passes although nine bytes
    // come before the LF, while in "12345678\rx\n" the CR turns out to be content and the line is
    // ten bytes long. An overlong line is reported once, however many chunks it spans, and what is
    // left of it is dropped up to its break, so "ok" after it arrives whole.
    const std::vector<Case> cases = {
        {"two lines", {"a\nb\n"}, {"a", "b"}},
        {"CR LF and a last line without a break", {"a\r\nb"}, {"a", "b"}},
        {"the last line waits for the end", {"a\nb"}, {"a"}, false},
        {"a line across chunks", {"ab", "c\nd", "e\n"}, {"abc", "de"}},
        {"empty lines are lines", {"\n\r\n"}, {"", ""}},
        {"a CR inside a line stays", {"a\rb\n"}, {"a\rb"}},
        {"exactly the bound", {"12345678\n"}, {"12345678"}},
        {"exactly the bound, then CR LF", {"12345678\r\n"}, {"12345678"}},
        {"the bound plus a CR that is not the end", {"12345678\rx\n"}, {"<overlong>"}},
        {"one byte over", {"123456789\n"}, {"<overlong>"}},
        {"over the bound across chunks, then a line", {"1234", "56789012", "345\nok\n"}, {"<overlong>", "ok"}},
        {"over the bound at the end", {"1234567890"}, {"<overlong>"}},
        {"a CR that ends a chunk", {"ab\r", "\ncd\n"}, {"ab", "cd"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split(c.chunks, 8, c.finish), c.lines) << c.what;
}

TEST(LineProtocol, ReadsRequestsAndKeepsTheirIds) {
    struct Case {
        const char* line;
        Json id;
        std::string cmd;
        Json args;
    };
    // Absent "args" read as an empty object, so a command never has to tell the two apart. Ids
    // keep their JSON type, a fraction included, and a field nobody knows, such as "other", is
    // passed over.
    const std::vector<Case> cases = {
        {R"({"id": 1, "cmd": "launcher_state"})", 1, "launcher_state", Json::object()},
        {R"({"id": "x-1", "cmd": "quit_tool", "args": {"id": "a"}})", "x-1", "quit_tool", Json{{"id", "a"}}},
        {R"({"cmd": "c", "id": -2.5, "args": {}, "other": [1]})", -2.5, "c", Json::object()},
        {R"(  {"id": 0, "cmd": "c", "args": {"nested": {"k": [true, null]}}}  )", 0, "c",
         Json{{"nested", Json{{"k", Json::array({true, nullptr})}}}}},
    };
    for (const auto& c : cases) {
        auto r = shell::lines::read_request(c.line);
        ASSERT_TRUE(r) << c.line << ": " << r.error().error;
        EXPECT_EQ(r->id, c.id) << c.line;
        EXPECT_EQ(r->cmd, c.cmd) << c.line;
        EXPECT_EQ(r->args, c.args) << c.line;
    }
}

TEST(LineProtocol, RefusesLinesThatAskForNothing) {
    struct Case {
        const char* line;
        Json id;  // answered with
        const char* error;
    };
    // The id in the refusal follows how far the line could be understood. A missing, mistyped or
    // repeated id gives null, even when both copies say 1, since the request cannot be named for
    // sure. Once the id is good, faults in "cmd" or "args" are answered with it, here 3.
    const std::vector<Case> cases = {
        {"", nullptr, "the line is not JSON: "},
        {"{} {}", nullptr, "the line is not JSON: "},
        {"17", nullptr, "expected an object, found an integer"},
        {R"({"cmd": "c"})", nullptr, "missing field `id`"},
        {R"({"id": true, "cmd": "c"})", nullptr, "field `id` must be a number or a string, found a boolean"},
        {R"({"id": 1, "cmd": "c", "id": 1})", nullptr, "duplicate field `id`"},
        {R"({"id": 3, "cmd": ""})", 3, "field `cmd` must name a command, found an empty string"},
        {R"({"id": 3, "cmd": null})", 3, "field `cmd` must be a string, found null"},
        {R"({"id": 3, "cmd": "c", "args": "x"})", 3, "field `args` must be an object, found a string"},
        {R"({"id": 3, "cmd": "c", "args": {}, "args": {}})", 3, "duplicate field `args`"},
    };
    for (const auto& c : cases) {
        auto r = shell::lines::read_request(c.line);
        ASSERT_FALSE(r) << c.line;
        EXPECT_EQ(r.error().id, c.id) << c.line;
        // `rfind` from position 0 can match only at the start, so this is a prefix check. The JSON
        // parser's own words after "the line is not JSON: " are left open.
        EXPECT_EQ(r.error().error.rfind(c.error, 0), 0u) << c.line << ": " << r.error().error;
    }
}

TEST(LineProtocol, WritesOneObjectALine) {
    // The whole text is compared, so the order of the keys, the lack of spaces and the one closing
    // line break are all fixed here.
    EXPECT_EQ(shell::lines::answer_line(7, Json{{"a", 1}}), "{\"id\":7,\"ok\":true,\"value\":{\"a\":1}}\n");
    EXPECT_EQ(shell::lines::answer_line("q", std::unexpected(std::string("no"))),
              "{\"id\":\"q\",\"ok\":false,\"error\":\"no\"}\n");
    EXPECT_EQ(shell::lines::event_line("install-progress", Json{{"id", "t"}}),
              "{\"event\":\"install-progress\",\"payload\":{\"id\":\"t\"}}\n");
    // Text that is not UTF-8 cannot break a line: it is replaced, and a line
    // break inside a value is escaped.
    std::string line = shell::lines::answer_line(1, std::unexpected(std::string("bad \xff\nbyte")));
    // `find` gives the first line break; that it is also the last byte means no raw break lies
    // inside the object.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // This looks for two characters, a backslash and an n, the escaped form of the break in the
    // error text.
    EXPECT_NE(line.find("\\n"), std::string::npos);
    auto back = core::parse_json(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back) << back.error();
    // The single byte \xff comes back as the three bytes of U+FFFD, and the escaped break as a
    // real one.
    EXPECT_EQ((*back)["error"], "bad \xEF\xBF\xBD\nbyte");
}

}  // namespace
}  // namespace gl::test
