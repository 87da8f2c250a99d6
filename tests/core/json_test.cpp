// The strict reader of an object's members that every stored document is
// read through: what each getter accepts and refuses, the words of its
// messages, and which error is kept.
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

namespace gl::core {
namespace {

using Kind = JsonFieldError::Kind;

// Shows an optional value read as JSON: null when nothing was read.
template <class T>
Json shown(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

struct ReadCase {
    const char* name;
    const char* text;
    // Reads with the reader and answers what it got, as JSON.
    std::function<Json(JsonReader&)> read;
    const char* got;        // that answer, as JSON text
    const char* message;    // nullptr: no error
    Kind kind = Kind::Missing;
    bool null_is_absent = false;
};

TEST(JsonReader, ReadsOrRefusesEachKindOfMember) {
    const auto name = [](JsonReader& r) { return Json(r.required<std::string>("name")); };
    const auto note = [](JsonReader& r) { return shown(r.optional<std::string>("note")); };
    const auto count = [](JsonReader& r) { return Json(r.required<std::uint64_t>("n")); };
    const auto small = [](JsonReader& r) { return shown(r.optional<std::uint32_t>("n")); };
    const auto port = [](JsonReader& r) { return Json(r.required_in<std::uint16_t>("port", 1, 65535)); };
    const auto args = [](JsonReader& r) {
        std::vector<std::string> out{"default"};
        r.optional("args", out);
        return Json(out);
    };
    const auto flag = [](JsonReader& r) {
        bool out = true;
        r.optional("flag", out);
        return Json(out);
    };
    const ReadCase cases[] = {
        {"required string", R"({"name":"x"})", name, R"("x")", nullptr},
        {"required missing", R"({"other":"x"})", name, R"("")", "missing field `name`", Kind::Missing},
        {"required of the wrong type", R"({"name":5})", name, R"("")",
         "field `name` must be a string, found an integer", Kind::WrongType},
        {"required null", R"({"name":null})", name, R"("")", "field `name` must be a string, found null",
         Kind::WrongType},
        {"required null, null meaning absent", R"({"name":null})", name, R"("")", "missing field `name`",
         Kind::Missing, true},
        {"optional absent", R"({})", note, "null", nullptr},
        {"optional present", R"({"note":""})", note, R"("")", nullptr},
        {"optional null", R"({"note":null})", note, "null", "field `note` must be a string, found null",
         Kind::WrongType},
        {"optional null, null meaning absent", R"({"note":null})", note, "null", nullptr, Kind::Missing, true},
        {"optional of the wrong type", R"({"note":["a"]})", note, "null", "field `note` must be a string, found a list",
         Kind::WrongType},
        {"extra members are skipped", R"({"name":"x","extra":{"deep":[1,null]},"more":null})", name, R"("x")", nullptr},
        {"the largest unsigned integer", R"({"n":18446744073709551615})", count, "18446744073709551615", nullptr},
        {"zero", R"({"n":0})", count, "0", nullptr},
        {"a negative integer", R"({"n":-1})", count, "0", "field `n` must be an unsigned integer, found -1",
         Kind::OutOfRange},
        {"a whole number written as a fraction", R"({"n":1.0})", count, "0",
         "field `n` must be an unsigned integer, found a number", Kind::WrongType},
        {"an integer as text", R"({"n":"1"})", count, "0", "field `n` must be an unsigned integer, found a string",
         Kind::WrongType},
        {"32 bits at the limit", R"({"n":4294967295})", small, "4294967295", nullptr},
        {"32 bits one past the limit", R"({"n":4294967296})", small, "null",
         "field `n` must be an integer from 0 to 4294967295, found 4294967296", Kind::OutOfRange},
        {"bounds: lowest", R"({"port":1})", port, "1", nullptr},
        {"bounds: highest", R"({"port":65535})", port, "65535", nullptr},
        {"bounds: below", R"({"port":0})", port, "0", "field `port` must be an integer from 1 to 65535, found 0",
         Kind::OutOfRange},
        {"bounds: above", R"({"port":65536})", port, "0",
         "field `port` must be an integer from 1 to 65535, found 65536", Kind::OutOfRange},
        {"list of strings", R"({"args":["a",""]})", args, R"(["a",""])", nullptr},
        {"empty list of strings", R"({"args":[]})", args, R"([])", nullptr},
        {"absent list keeps its default", R"({})", args, R"(["default"])", nullptr},
        {"list with a number", R"({"args":["a",2]})", args, R"(["default"])",
         "field `args[1]` must be a string, found an integer", Kind::WrongType},
        {"list that is text", R"({"args":"a"})", args, R"(["default"])",
         "field `args` must be a list of strings, found a string", Kind::WrongType},
        {"absent boolean keeps its default", R"({})", flag, "true", nullptr},
        {"boolean", R"({"flag":false})", flag, "false", nullptr},
        {"boolean as a number", R"({"flag":0})", flag, "true", "field `flag` must be a boolean, found an integer",
         Kind::WrongType},
        {"the document is a list", R"([{"name":"x"}])", name, R"("")", "expected an object, found a list",
         Kind::WrongType},
        {"the document is null", "null", name, R"("")", "expected an object, found null", Kind::WrongType},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = parse_json(c.text);
        ASSERT_TRUE(value) << value.error();
        JsonReader r(*value, {.null_is_absent = c.null_is_absent});
        EXPECT_EQ(c.read(r), Json::parse(c.got));
        auto done = r.result(0);
        if (!c.message) {
            EXPECT_TRUE(r.ok());
            EXPECT_TRUE(done) << done.error();
            continue;
        }
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.message);
        ASSERT_TRUE(r.error());
        EXPECT_EQ(r.error()->kind, c.kind);
    }
}

TEST(JsonReader, NestedObjectsAndListsOfObjectsNameTheMemberFromTheTop) {
    struct Case {
        const char* name;
        const char* text;
        const char* message;  // nullptr: no error
    };
    // Reads {"tools":[{"id", "detect":{"paths"}}], "byId":{<id>:{"id"}}} the
    // way the catalog and the registry are read.
    const auto read = [](JsonReader& r) {
        std::vector<std::string> seen;
        std::vector<JsonReader> tools;
        r.optional("tools", tools);
        for (auto& tool : tools) {
            seen.push_back(tool.required<std::string>("id"));
            if (auto detect = tool.optional<JsonReader>("detect"))
                for (const auto& p : detect->required<std::vector<std::string>>("paths")) seen.push_back(p);
        }
        if (auto by_id = r.optional<JsonReader>("byId"))
            for (auto& [key, entry] : by_id->members()) seen.push_back(key + "=" + entry.required<std::string>("id"));
        return seen;
    };
    const Case cases[] = {
        {"all good", R"({"tools":[{"id":"a","detect":{"paths":["p"]}},{"id":"b"}],"byId":{"x":{"id":"y"}}})", nullptr},
        {"an entry's member", R"({"tools":[{"id":"a"},{"id":1}]})", "field `tools[1].id` must be a string, found an integer"},
        {"an entry missing a member", R"({"tools":[{"id":"a"},{}]})", "missing field `tools[1].id`"},
        {"an entry that is not an object", R"({"tools":[{"id":"a"},"b"]})",
         "field `tools[1]` must be an object, found a string"},
        {"the list that is an object", R"({"tools":{"id":"a"}})", "field `tools` must be a list of objects, found an object"},
        {"two levels down", R"({"tools":[{"id":"a","detect":{"paths":[null]}}]})",
         "field `tools[0].detect.paths[0]` must be a string, found null"},
        {"a nested object that is a list", R"({"tools":[{"id":"a","detect":[]}]})",
         "field `tools[0].detect` must be an object, found a list"},
        {"a required member of a nested object", R"({"tools":[{"id":"a","detect":{}}]})",
         "missing field `tools[0].detect.paths`"},
        {"a member's value that is not an object", R"({"byId":{"x":{"id":"y"},"z":3}})",
         "field `byId.z` must be an object, found an integer"},
        {"inside a member's value", R"({"byId":{"x":{"id":false}}})", "field `byId.x.id` must be a string, found a boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = parse_json(c.text);
        ASSERT_TRUE(value) << value.error();
        JsonReader r(*value);
        auto seen = read(r);
        auto done = r.result(seen);
        if (!c.message) {
            ASSERT_TRUE(done) << done.error();
            EXPECT_EQ(*done, (std::vector<std::string>{"a", "p", "b", "x=y"}));
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), c.message);
        }
    }
}

TEST(JsonReader, KeepsTheFirstProblemAndReadsNothingAfterIt) {
    auto value = parse_json(R"({"a":1,"b":"text","c":{"d":2},"e":true})");
    ASSERT_TRUE(value);
    JsonReader r(*value);
    EXPECT_EQ(r.required<std::string>("a"), "");
    // Everything after the first problem answers its default, even members
    // that are right, and the error stays the first one.
    EXPECT_EQ(r.required<std::string>("b"), "");
    EXPECT_FALSE(r.optional<bool>("e"));
    auto c = r.required<JsonReader>("c");
    EXPECT_EQ(c.required<std::string>("d"), "");
    EXPECT_FALSE(c.ok());
    ASSERT_TRUE(r.error());
    EXPECT_EQ(r.error()->member, "a");
    EXPECT_EQ(json_field_message(*r.error()), "field `a` must be a string, found an integer");

    // A problem found through a nested reader is the document's problem.
    JsonReader fresh(*value);
    auto nested = fresh.required<JsonReader>("c");
    EXPECT_EQ(nested.required<bool>("d"), false);
    EXPECT_EQ(fresh.required<std::string>("b"), "");
    ASSERT_TRUE(fresh.error());
    EXPECT_EQ(fresh.error()->member, "c.d");

    // A wrong nested object still gives a reader, which reads nothing.
    JsonReader wrong(*value);
    auto not_object = wrong.required<JsonReader>("b");
    EXPECT_EQ(not_object.required<std::string>("x"), "");
    EXPECT_TRUE(not_object.json().empty());
    EXPECT_EQ(wrong.error()->member, "b");
}

TEST(JsonReader, WordsAndRulesGivenByTheDocument) {
    struct Case {
        const char* text;
        JsonFieldError error;  // kind empty member: none
    };
    const auto visible = [](const std::string& t) { return !t.empty() && t.find(' ') == std::string::npos; };
    const Case cases[] = {
        {R"({"pid":1,"token":"abc"})", {}},
        {R"({"pid":"1","token":"abc"})", {Kind::WrongType, "pid", "a process id", "a string", true}},
        {R"({"token":"abc"})", {Kind::Missing, "pid", "a process id", "", true}},
        {R"({"pid":1,"token":"a b"})", {Kind::Invalid, "token", "text without spaces", "", true}},
        {R"({"pid":1,"token":""})", {Kind::Invalid, "token", "text without spaces", "", true}},
        {R"({"pid":1,"token":7})", {Kind::WrongType, "token", "text without spaces", "an integer", true}},
        {R"({"pid":1,"token":"abc","v":5})", {Kind::WrongType, "v", "a version", "an integer", false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto value = parse_json(c.text);
        ASSERT_TRUE(value);
        JsonReader r(*value);
        r.required<std::uint32_t>("pid", "a process id");
        const std::string token = r.required<std::string>("token", "text without spaces", visible);
        r.optional<std::string>("v", "a version");
        if (c.error.member.empty()) {
            EXPECT_TRUE(r.ok());
            EXPECT_EQ(token, "abc");
            continue;
        }
        ASSERT_TRUE(r.error());
        const JsonFieldError& e = *r.error();
        EXPECT_EQ(e.kind, c.error.kind);
        EXPECT_EQ(e.member, c.error.member);
        EXPECT_EQ(e.expected, c.error.expected);
        EXPECT_EQ(e.found, c.error.found);
        EXPECT_EQ(e.required, c.error.required);
    }
    EXPECT_EQ(json_field_message({Kind::Invalid, "token", "text without spaces", "", true}),
              "field `token` must be text without spaces");
}

TEST(JsonReader, RepeatedMembersFailWhereTheyAreRead) {
    struct Case {
        const char* name;
        const char* text;
        const char* message;  // nullptr: no error
    };
    // Reads "a" at the top, "o.a" one level down, "l[0].k" inside a list and
    // "a" in each object member of "m".
    const auto read = [](JsonReader& r) {
        r.optional<bool>("a");
        if (auto o = r.optional<JsonReader>("o")) o->optional<std::uint64_t>("a");
        std::vector<JsonReader> l;
        r.optional("l", l);
        for (auto& item : l) item.optional<std::uint64_t>("k");
        if (auto m = r.optional<JsonReader>("m"))
            for (auto& [key, member] : m->members()) member.optional<bool>("a");
    };
    const Case cases[] = {
        {"none", R"({"a":true,"o":{"a":1},"l":[{"k":1}]})", nullptr},
        {"a member read", R"({"a":true,"a":false})", "duplicate field `a`"},
        {"a member never read", R"({"a":true,"junk":1,"junk":2})", nullptr},
        {"the same name one level down only", R"({"a":true,"o":{"b":1,"b":2}})", nullptr},
        {"a member one level down", R"({"a":true,"o":{"a":1,"a":2}})", "duplicate field `o.a`"},
        {"a member of a list's object", R"({"l":[{"k":1,"k":2}]})", "duplicate field `l[0].k`"},
        {"the nested object itself", R"({"o":{"a":1},"o":{"a":2}})", "duplicate field `o`"},
        {"inside an object member", R"({"m":{"x":{"a":true},"y":{"a":true,"a":false}}})", "duplicate field `m.y.a`"},
        {"the same name two levels down elsewhere", R"({"m":{"x":{"a":true}},"o":{"p":{"a":1,"a":2}}})", nullptr},
        {"in a value that a repeat replaced", R"({"m":{"x":{"a":true,"a":false}},"m":{"x":{"a":true}}})",
         "duplicate field `m`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DuplicateKey> dups;
        auto value = parse_json(c.text, &dups);
        ASSERT_TRUE(value) << value.error();
        JsonReader r(*value, {.duplicates = &dups});
        read(r);
        auto done = r.result(0);
        if (!c.message) {
            EXPECT_TRUE(done) << done.error();
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), c.message);
        }
        // Without the parser's repeats the reader takes the last value and sees nothing wrong.
        JsonReader blind(*value);
        read(blind);
        EXPECT_TRUE(blind.ok()) << c.name;
    }
}

TEST(ParseJson, RepeatsNameTheObjectTheyAreIn) {
    std::vector<DuplicateKey> dups;
    auto v = parse_json(
        R"({"a":{"k":1,"k":2},"l":[0,{"k":1,"k":2,"o":{"x":[{"y":1,"y":2}]}}],"b":{"k":3},"b":{"k":8,"k":9}})",
        &dups);
    ASSERT_TRUE(v) << v.error();
    std::vector<std::tuple<int, std::string, std::string>> got;
    for (const auto& d : dups) got.emplace_back(d.depth, d.key, d.object);
    EXPECT_EQ(got, (std::vector<std::tuple<int, std::string, std::string>>{
                       {2, "k", "a"}, {3, "k", "l[1]"}, {6, "y", "l[1].o.x[0]"}, {1, "b", ""}, {2, "k", "b"}}));
}

}  // namespace
}  // namespace gl::core
