/*
 * Exercises folder naming, UTF-8 repair, system error text, JSON parsing, the window growth plan
 * and the check of command arguments. Most tests send a table through one function and compare the
 * whole result, error wording included, so changing a message means changing its row here. The
 * window tests work out the expected geometry themselves instead of reading it from the plan.
 */
#include "core/command.hpp"
#include "core/json.hpp"
#include "core/util.hpp"
#include "core/window_math.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace gl::core {
namespace {

TEST(ToolFolderName, Table) {
    // Each character outside the kept set gives one dash, counted by character and not by byte:
    // the three bytes of the euro sign in `x€y` give `x-y`. Dots go only at the two ends, so
    // `a/../b` keeps its inner ones, and a name with nothing left becomes `tool`.
    const std::pair<const char*, const char*> cases[] = {
        {"fabricor", "fabricor"},      {"My Tool!", "My-Tool-"}, {"...", "tool"},        {"", "tool"},
        {"..a.b..", "a.b"},           {"a/../b", "a-..-b"},      {"Ünï", "-n-"},         {"x\xe2\x82\xacy", "x-y"},
        {"emoji\xf0\x9f\x98\x80", "emoji-"}, {"C:\\x", "C--x"},  {"under_score-1.2", "under_score-1.2"},
    };
    for (const auto& [id, expected] : cases) EXPECT_EQ(tool_folder_name(id), expected) << id;
}

TEST(Utf8Sanitize, ReplacesOnlyBrokenSequences) {
    // EF BF BD is U+FFFD. The cut E2 82 is a valid start of a sequence and is replaced once as a
    // whole, while ED A0 80 gets one replacement per byte because A0 may not follow ED. The
    // literal `a\xff` is split before `b`, which the hex escape would otherwise swallow as a
    // digit.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"a\xff" "b", "a\xef\xbf\xbd" "b"},
        {"cut\xe2\x82", "cut\xef\xbf\xbd"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // an encoded surrogate is not UTF-8
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong form
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(utf8_sanitize(in), out);
        // Valid exactly when nothing is replaced.
        EXPECT_EQ(utf8_valid(in), in == out) << in;
    }
}

TEST(OsErrorText, MessageThenCode) {
    // 2 and 13 are the values of ENOENT and EACCES; the plain number and the error_code have to
    // give the same form.
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(std::error_code(EACCES, std::system_category())), "Permission denied (os error 13)");
}

TEST(ParseJson, ReportsDuplicatesWithTheirDepth) {
    std::vector<DuplicateKey> dups;
    auto v = parse_json(R"({"a":1,"a":2,"o":{"b":1,"b":2,"c":{"d":0,"d":1}},"list":[{"e":1,"e":1}]})", &dups);
    ASSERT_TRUE(v);
    // Depth 1 is the outermost object and repeats come in reading order. The fourth one is `e`, so
    // objects inside a list are searched as well.
    ASSERT_EQ(dups.size(), 4u);
    EXPECT_EQ(dups[0].key, "a");
    EXPECT_EQ(dups[0].depth, 1);
    EXPECT_EQ(dups[1].key, "b");
    EXPECT_EQ(dups[1].depth, 2);
    EXPECT_EQ(dups[2].key, "d");
    EXPECT_EQ(dups[2].depth, 3);
    EXPECT_EQ((*v)["a"], 2);
    EXPECT_FALSE(parse_json_unique(R"({"a":{"x":1,"x":1}})"));
    EXPECT_FALSE(parse_json("{} {}"));
    EXPECT_TRUE(parse_json(" \n{}\t "));
    // A parse error reads as the parser's words for where and what, without its own tag.
    auto broken = parse_json(R"({"a": 1,})");
    ASSERT_FALSE(broken);
    // Column 9 is the closing brace: `{"a": 1,` fills the first eight, and after the comma a key
    // has to follow.
    EXPECT_TRUE(broken.error().starts_with("parse error at line 1, column 9: ")) << broken.error();
}

TEST(ParseJson, HostileShapesAreRefusedOrReadWithoutCrashing) {
    for (const auto& c : test::hostile_json_values(0)) {
        std::vector<DuplicateKey> dups;
        auto v = parse_json(c.value, &dups);
        EXPECT_EQ(v.has_value(), c.accepted) << c.name;
        if (!v) {
            EXPECT_EQ(v.error(), "JSON nests deeper than 64 levels") << c.name;
            continue;
        }
        if (c.repeats_keys) {
            // Every repeat is reported and the last value is kept, in the first one's place.
            EXPECT_EQ(dups.size(), 159999u) << c.name;
            // The first `k` is not a repeat, so 159999 reports stand for 160000 members that
            // collapse into one.
            ASSERT_EQ(v->size(), 1u) << c.name;
            EXPECT_EQ((*v)["k"], 159999) << c.name;
            EXPECT_FALSE(parse_json_unique(c.value)) << c.name;
        } else {
            EXPECT_TRUE(dups.empty()) << c.name;
        }
    }
}

TEST(ParseJson, RepeatedKeyKeepsItsFirstPlaceAndTheLastValue) {
    auto v = parse_json(R"({"a":1,"b":{"x":[1]},"c":3,"b":{"y":2},"a":[4]})");
    ASSERT_TRUE(v);
    // The second `b` replaces the first one whole; the two objects are not merged, so `x` is gone.
    EXPECT_EQ(dump_compact(*v), R"({"a":[4],"b":{"y":2},"c":3})");
}

TEST(ExpandPlan, HighDensityDisplayEndsOnScaledTarget) {
    // 150 %: the boot window is 570 x 930 physical pixels on a 2560 x 1440 monitor.
    auto plan = plan_expand(1120, 760, 1.5, 570, 930, MonitorArea{0, 0, 2560, 1440});
    EXPECT_EQ(plan.target_width, 1680u);
    EXPECT_EQ(plan.target_height, 1140u);
    // Fatal on a mismatch, because back() and front() below need steps to exist.
    ASSERT_EQ(plan.steps.size(), 44u);
    // The curve alone stops short: at t = 1 it gives 1 - 2^-10, a width of about 1678.9, so the
    // last frame has to be set to the exact target. Centring gives x = (2560 - 1680) / 2 = 440 and
    // y = (1440 - 1140) / 2 = 150.
    EXPECT_EQ(plan.steps.back(), (WindowFrame{1680, 1140, 440, 150}));
    // Ease-out: the first step already covers half of the way.
    const auto& first = plan.steps.front();
    // e is about 0.146 here, so the first frame is 570 + 0.146 * 1110, rounded to 732, by 961.
    double t = 1.0 / 44, e = 1 - std::pow(2.0, -10 * t);
    EXPECT_EQ(first.width, static_cast<std::uint32_t>(std::lround(e * (1680 - 570) + 570)));
    EXPECT_EQ(first.height, static_cast<std::uint32_t>(std::lround(e * (1140 - 930) + 930)));
    for (size_t i = 1; i < plan.steps.size(); ++i) EXPECT_GE(plan.steps[i].width, plan.steps[i - 1].width);
    // Every frame is centred on the monitor.
    for (const auto& s : plan.steps) {
        // The size is halved in whole numbers, so an odd one rounds down: a height of 961 puts y
        // at 720 - 480 = 240.
        EXPECT_EQ(s.x, 1280 - static_cast<std::int64_t>(s.width) / 2);
        EXPECT_EQ(s.y, 720 - static_cast<std::int64_t>(s.height) / 2);
    }
}

TEST(ExpandPlan, SmallMonitorKeepsTopLeftOnIt) {
    auto plan = plan_expand(1120, 760, 1.0, 380, 620, MonitorArea{100, 50, 800, 600});
    // Centring would give x = 100 + (800 - 1120) / 2 = -60 and y = 50 + (600 - 760) / 2 = -30;
    // both are held at the monitor's corner instead, and the window keeps its full size.
    EXPECT_EQ(plan.steps.back(), (WindowFrame{1120, 760, 100, 50}));
    for (const auto& s : plan.steps) {
        EXPECT_GE(s.x, 100);
        EXPECT_GE(s.y, 50);
    }
}

TEST(ExpandPlan, UnknownMonitorUsesTargetSizedAreaAtOrigin) {
    auto plan = plan_expand(1120, 760, 1.0, 380, 620, std::nullopt);
    EXPECT_EQ(plan.steps.back(), (WindowFrame{1120, 760, 0, 0}));
}

TEST(ExpandPlan, RoundingAndClamping) {
    EXPECT_EQ(round_clamp_u32(2.5), 3u);
    EXPECT_EQ(round_clamp_u32(2.49), 2u);
    EXPECT_EQ(round_clamp_u32(-5), 0u);
    // Converting a double outside the target's range is undefined in C++, so the limit must be
    // applied before the cast.
    EXPECT_EQ(round_clamp_u32(1e12), 4294967295u);
}

TEST(CommandArgs, CheckedBeforeTheBody) {
    // A `true` in an argument's fourth place makes it optional. The body is null, so the check has
    // to finish without calling it.
    Command c{"demo",
              {{"flag", ArgType::Boolean},
               {"text", ArgType::StringOrNull, {}, true},
               {"obj", ArgType::Object, [](const Json& j) -> std::optional<std::string> {
                    // Runs only once the type has matched: `"obj":[]` is reported as a list and
                    // does not reach this lookup.
                    if (!j.contains("id")) return std::string("missing field `id`");
                    return std::nullopt;
                }},
               {"list", ArgType::Array, [](const Json& j) -> std::optional<std::string> {
                    if (j.size() > 2) return std::string("at most 2 items");
                    return std::nullopt;
                }, true}},
              nullptr};
    struct Case {
        const char* args;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {R"({"flag":true,"obj":{"id":1}})", nullptr},
        {R"({"flag":true,"obj":{"id":1},"text":null,"extra":5})", nullptr},
        {R"({"flag":"yes","obj":{"id":1}})",
         "invalid argument `flag` for command `demo`: expected a boolean, found a string"},
        {R"({"obj":{"id":1}})", "missing required argument `flag` for command `demo`: expected a boolean"},
        {R"({"flag":false,"obj":{}})", "invalid argument `obj` for command `demo`: missing field `id`"},
        {R"({"flag":false,"obj":[]})", "invalid argument `obj` for command `demo`: expected an object, found a list"},
        {R"({"flag":false,"obj":{"id":1},"text":3})",
         "invalid argument `text` for command `demo`: expected a string or null, found an integer"},
        {"[1]", "invalid arguments for command `demo`: expected an object, found a list"},
        {R"({"flag":true,"obj":{"id":1},"list":[1,2]})", nullptr},
        {R"({"flag":true,"obj":{"id":1},"list":{}})",
         "invalid argument `list` for command `demo`: expected a list, found an object"},
        {R"({"flag":true,"obj":{"id":1},"list":[1,2,3]})", "invalid argument `list` for command `demo`: at most 2 items"},
    };
    for (const auto& k : cases) {
        // Every `args` text has to be valid JSON, since the parse result is dereferenced at once.
        auto problem = check_command_args(c, *parse_json(k.args));
        if (k.error) {
            ASSERT_TRUE(problem) << k.args;
            EXPECT_EQ(*problem, k.error);
        } else {
            EXPECT_FALSE(problem) << k.args << ": " << *problem;
        }
    }
}

}  // namespace
}  // namespace gl::core
