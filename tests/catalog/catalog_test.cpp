/*
 * Checks how catalog text becomes a Catalog and back, what the built-in seed list holds, and how
 * downloaded bytes are decoded to UTF-8. Parsing is strict about structure, since one bad entry
 * refuses the whole text, but lenient about content: unknown keys are skipped and odd values are
 * kept as written. Writing is the counterpart, with each known key in a fixed order, so that
 * parsing the result gives an equal Catalog. Most tests run over tables of cases and print a
 * case's label when it fails.
 */
#include "catalog/catalog.hpp"
#include "catalog/charset.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

namespace gl::catalog {
namespace {

// Holds just the three required keys; the cases that leave out one of them are refused.
constexpr const char* kMinimal = R"({"id":"a","name":"A","version":"1"})";

// Joins raw text without checking it, so a case can pass in an entry that is deliberately wrong.
std::string with_tool(const std::string& tool) { return R"({"tools":[)" + tool + "]}"; }

struct ParseCase {
    const char* label;
    std::string text;
    bool ok;
};

// There is no partial result: a good entry next to a bad one is lost with it.
TEST(ParseCatalog, AcceptsOrRefusesWholeTexts) {
    // Null is accepted for detect, where it means absent, but refused for tagline, generated and
    // tools. Repeated keys are refused at the top level, in an entry and inside detect. Schema
    // must fit 32 unsigned bits: 4294967295 is the largest value that passes and 4294967296 is
    // refused.
    const ParseCase cases[] = {
        {"empty object", "{}", true},
        {"white space around", " \t\r\n{}\n ", true},
        {"minimal entry", with_tool(kMinimal), true},
        {"unknown keys at both levels", R"({"homepage":{"x":[1,null]},"tools":[{"id":"a","name":"A","version":"1","extra":null}]})", true},
        {"detect null", with_tool(R"({"id":"a","name":"A","version":"1","detect":null})"), true},
        {"detect with empty lists", with_tool(R"({"id":"a","name":"A","version":"1","detect":{}})"), true},
        {"trailing text", "{} x", false},
        {"two objects", "{}{}", false},
        {"not an object", "[]", false},
        {"empty text", "", false},
        {"duplicate top-level key", R"({"generated":"a","generated":"b"})", false},
        {"duplicate entry key", with_tool(R"({"id":"a","name":"A","version":"1","id":"b"})"), false},
        {"duplicate detect key", with_tool(R"({"id":"a","name":"A","version":"1","detect":{"paths":[],"paths":[]}})"), false},
        {"missing id", with_tool(R"({"name":"A","version":"1"})"), false},
        {"missing name", with_tool(R"({"id":"a","version":"1"})"), false},
        {"missing version", with_tool(R"({"id":"a","name":"A"})"), false},
        {"null tagline", with_tool(R"({"id":"a","name":"A","version":"1","tagline":null})"), false},
        {"null generated", R"({"generated":null})", false},
        {"null tools", R"({"tools":null})", false},
        {"number as id", with_tool(R"({"id":1,"name":"A","version":"1"})"), false},
        {"negative size", with_tool(R"({"id":"a","name":"A","version":"1","size":-1})"), false},
        {"fractional size", with_tool(R"({"id":"a","name":"A","version":"1","downloadSize":1.5})"), false},
        {"size as text", with_tool(R"({"id":"a","name":"A","version":"1","size":"10"})"), false},
        {"schema above 32 bits", R"({"schema":4294967296})", false},
        {"schema at 32-bit limit", R"({"schema":4294967295})", true},
        {"negative schema", R"({"schema":-1})", false},
        {"args with a number", with_tool(R"({"id":"a","name":"A","version":"1","args":["x",2]})"), false},
        {"args as text", with_tool(R"({"id":"a","name":"A","version":"1","args":"x"})"), false},
        {"detect as list", with_tool(R"({"id":"a","name":"A","version":"1","detect":[]})"), false},
        {"detect paths with null", with_tool(R"({"id":"a","name":"A","version":"1","detect":{"paths":[null]}})"), false},
        {"entry not an object", R"({"tools":["a"]})", false},
        {"one bad entry among good", R"({"tools":[)" + std::string(kMinimal) + R"(,{"id":"b"}]})", false},
        {"status as boolean", with_tool(R"({"id":"a","name":"A","version":"1","status":true})"), false},
    };
    for (const auto& c : cases) {
        auto r = parse_catalog(c.text);
        // error() may be read only when parsing failed; calling it on a result that holds a value
        // is undefined, hence the choice of text.
        EXPECT_EQ(r.has_value(), c.ok) << c.label << ": " << (r ? std::string("parsed") : r.error());
    }
}

TEST(ParseCatalog, HostileJsonIsRefusedOrReadWithoutCrashing) {
    for (const auto& c : test::hostile_json_values(1)) {
        auto parsed = parse_catalog(R"({"junk":)" + c.value + R"(,"tools":[)" + kMinimal + "]}");
        // The value sits under an unknown key whose content is otherwise ignored, but it still has
        // to be well formed. Repeated keys inside it refuse the text even where the JSON itself
        // counts as acceptable.
        ASSERT_EQ(parsed.has_value(), c.accepted && !c.repeats_keys) << c.name;
        if (parsed) {
            EXPECT_EQ(parsed->tools.size(), 1u) << c.name;
        }
    }
}

TEST(ParseCatalog, FillsDefaultsForAbsentKeys) {
    auto empty = parse_catalog("{}");
    ASSERT_TRUE(empty);
    // An absent schema reads as 1 and not as zero, so a text without the key counts as the first
    // schema.
    EXPECT_EQ(empty->schema, 1u);
    EXPECT_EQ(empty->generated, "");
    EXPECT_TRUE(empty->tools.empty());

    auto r = parse_catalog(with_tool(kMinimal));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->tools.size(), 1u);
    const CatalogTool& t = r->tools[0];
    // An entry that says nothing about its status counts as available; the other absent keys
    // become empty or zero.
    EXPECT_EQ(t.status, "available");
    EXPECT_FALSE(t.detect.has_value());
    EXPECT_EQ(t.size, 0u);
    EXPECT_EQ(t.downloadSize, 0u);
    EXPECT_TRUE(t.args.empty());
    EXPECT_EQ(t.file, "");
    EXPECT_EQ(t.exe, "");
}

TEST(ParseCatalog, TakesTextsAsTheyStandAndKeepsOrder) {
    // Nothing is trimmed, normalised or merged: the id keeps its spaces, Available its capital,
    // and the second entry with the same id stays. The size 18446744073709551615 is the largest
    // 64-bit unsigned value, so reading it through a signed or floating type would change it.
    auto r = parse_catalog(R"({"schema":7,"tools":[
        {"id":" Zed ","name":"Z","version":"2","status":"Available","sha256":"not hex"},
        {"id":" Zed ","name":"Again","version":"3","size":18446744073709551615},
        {"id":"b","name":"B","version":"1","detect":{"registry":["R"],"dataDirs":["%LOCALAPPDATA%\\B"]}}]})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->schema, 7u);
    ASSERT_EQ(r->tools.size(), 3u);
    EXPECT_EQ(r->tools[0].id, " Zed ");
    EXPECT_EQ(r->tools[0].status, "Available");
    EXPECT_EQ(r->tools[0].sha256, "not hex");
    EXPECT_EQ(r->tools[1].name, "Again");
    EXPECT_EQ(r->tools[1].size, 18446744073709551615ull);
    ASSERT_TRUE(r->tools[2].detect);
    EXPECT_EQ(r->tools[2].detect->registry, std::vector<std::string>{"R"});
    EXPECT_TRUE(r->tools[2].detect->paths.empty());
    // The doubled backslash in the raw JSON is one backslash after parsing, and the variable name
    // is left unexpanded.
    EXPECT_EQ(r->tools[2].detect->dataDirs, std::vector<std::string>{"%LOCALAPPDATA%\\B"});
}

TEST(WriteCatalog, WritesEveryKeyInOrderAndParsesBack) {
    Catalog c;
    c.generated = "2026-01-02T03:04:05Z";
    CatalogTool bare;
    bare.id = "bare";
    bare.name = "Bare";
    bare.version = "0";
    // Starts as a copy of bare, so the fields not set below keep their defaults and must survive
    // the round trip as well.
    CatalogTool full = bare;
    full.id = "full";
    // Quotation marks need escaping and the last two bytes are one UTF-8 character; both must come
    // back unchanged.
    full.tagline = "t \"quoted\" \xC3\xA9";
    full.description = "one\n\ntwo";
    full.size = 5;
    full.downloadSize = 18446744073709551615ull;
    // The empty argument counts: dropping it would change what the program receives.
    full.args = {"--a", ""};
    full.status = "coming-soon";
    full.detect = Detect{{"R"}, {}, {"D"}};
    c.tools = {bare, full};

    std::string text = write_catalog(c);
    auto back = parse_catalog(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c);

    // Compact, keys in the fixed order, detect written as null when absent.
    const std::string bare_text =
        R"({"id":"bare","name":"Bare","tagline":"","description":"","category":"","version":"0","released":"",)"
        R"("size":0,"downloadSize":0,"sha256":"","file":"","exe":"","args":[],"icon":"","notes":"",)"
        R"("status":"available","detect":null})";
    // rfind with position 0 tests for a prefix. The comma at its end shows that the second entry
    // follows directly, with no white space between them.
    EXPECT_EQ(text.rfind(R"({"schema":1,"generated":"2026-01-02T03:04:05Z","tools":[)" + bare_text + ",", 0), 0u)
        << text;
    // An empty list inside detect is written out as such, and the double brace shows that detect
    // is the entry's last key.
    EXPECT_NE(text.find(R"("detect":{"registry":["R"],"paths":[],"dataDirs":["D"]}})"), std::string::npos) << text;
}

TEST(WriteCatalog, DropsUnknownKeys) {
    auto r = parse_catalog(R"({"homepage":"x","tools":[{"id":"a","name":"A","version":"1","extra":1}]})");
    ASSERT_TRUE(r);
    // Unknown keys are accepted by the parser but have no place in Catalog, so reading and writing
    // a text loses them.
    std::string text = write_catalog(*r);
    EXPECT_EQ(text.find("homepage"), std::string::npos);
    EXPECT_EQ(text.find("extra"), std::string::npos);
}

TEST(SeedCatalog, HoldsTheFourAnnouncedTools) {
    Catalog seed = seed_catalog();
    EXPECT_EQ(seed.schema, 1u);
    EXPECT_EQ(seed.generated, "2026-07-26T00:00:00Z");
    struct Expect {
        const char* id;
        const char* name;
        const char* icon;
    };
    const Expect expected[] = {{"fabricor", "Fabricor", "shirt"},
                               {"liverant", "Liverant", "car"},
                               {"terrason", "Terrason", "map"},
                               {"roomscope", "Roomscope", "layers"}};
    // Has to stop the test on a mismatch, since the loop below indexes four entries.
    ASSERT_EQ(seed.tools.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const CatalogTool& t = seed.tools[i];
        const std::string n = expected[i].name;
        SCOPED_TRACE(n);
        EXPECT_EQ(t.id, expected[i].id);
        EXPECT_EQ(t.name, n);
        EXPECT_EQ(t.icon, expected[i].icon);
        // The program name is derived from the display name: Fabricor gives Fabricor.exe, and the
        // search paths below are built the same way.
        EXPECT_EQ(t.exe, n + ".exe");
        EXPECT_EQ(t.category, "Creation");
        EXPECT_EQ(t.version, "0.0.0");
        // An announced tool has nothing to download yet, so file and hash are empty and both sizes
        // are zero.
        EXPECT_EQ(t.status, "coming-soon");
        EXPECT_EQ(t.released, "");
        EXPECT_EQ(t.file, "");
        EXPECT_EQ(t.sha256, "");
        EXPECT_EQ(t.size, 0u);
        EXPECT_EQ(t.downloadSize, 0u);
        EXPECT_TRUE(t.args.empty());
        EXPECT_FALSE(t.tagline.empty());
        // A blank line must occur in the text, so each description has at least two paragraphs.
        EXPECT_NE(t.description.find("\n\n"), std::string::npos);
        // Works in both directions: Roomscope must have notes and the other three must have none.
        EXPECT_EQ(t.notes.empty(), n != "Roomscope");
        ASSERT_TRUE(t.detect);
        // Vectors compare element by element, so this fixes the order of the places as well as
        // their content.
        std::vector<std::string> paths = {
            "%LOCALAPPDATA%\\" + n + "\\" + n + ".exe", "%LOCALAPPDATA%\\Programs\\" + n + "\\" + n + ".exe",
            "%PROGRAMFILES%\\" + n + "\\" + n + ".exe", "%USERPROFILE%\\Desktop\\" + n + ".exe",
            "%USERPROFILE%\\Downloads\\" + n + ".exe"};
        std::vector<std::string> registry = {n};
        std::vector<std::string> data = {"%LOCALAPPDATA%\\" + n};
        // Fabricor alone has more places: a sixth path under Documents, and a second name,
        // Drapewise, in the registry and data folder lists.
        if (n == "Fabricor") {
            paths.push_back("%USERPROFILE%\\Documents\\Fabricor\\Fabricor.exe");
            registry.push_back("Drapewise");
            data.push_back("%LOCALAPPDATA%\\Drapewise");
        }
        EXPECT_EQ(t.detect->paths, paths);
        EXPECT_EQ(t.detect->registry, registry);
        EXPECT_EQ(t.detect->dataDirs, data);
    }
}

TEST(SeedCatalog, IsIndentedTextAndRoundTrips) {
    std::string text = seed_catalog_text();
    // Checks the two-space indentation of the seed text, in contrast to the compact form that
    // write_catalog produces for the round trip below.
    EXPECT_EQ(text.rfind("{\n  \"schema\": 1,", 0), 0u);
    Catalog seed = seed_catalog();
    auto back = parse_catalog(write_catalog(seed));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, seed);
}

TEST(CatalogToolShape, ChecksCommandArguments) {
    struct Case {
        const char* label;
        Json value;
        bool ok;
    };
    const Case cases[] = {
        {"minimal entry", Json::parse(kMinimal), true},
        {"written entry", catalog_tool_to_json(seed_catalog().tools.at(0)), true},
        {"missing version", Json::parse(R"({"id":"a","name":"A"})"), false},
        {"wrong type", Json::parse(R"({"id":"a","name":"A","version":"1","args":[1]})"), false},
        {"not an object", Json("a"), false},
    };
    // catalog_tool_shape returns a problem or nothing, so an empty result means the value is
    // acceptable and the test has to be negated.
    for (const auto& c : cases) EXPECT_EQ(!catalog_tool_shape(c.value).has_value(), c.ok) << c.label;
    // The fourth entry is Roomscope, the one with notes, so that field takes part in the round
    // trip too.
    auto round = catalog_tool_from_json(catalog_tool_to_json(seed_catalog().tools.at(3)));
    ASSERT_TRUE(round);
    EXPECT_EQ(*round, seed_catalog().tools.at(3));
}

TEST(DecodeText, FollowsTheNamedCharset) {
    struct Case {
        const char* label;
        std::string bytes;
        std::string content_type;
        std::string text;
    };
    // Bytes that do not fit the charset become U+FFFD, the bytes EF BF BD, and the rest is kept.
    // In the UTF-16 case three bytes hold one whole unit for a and half of the next, so the text
    // is a plus one replacement; its explicit length keeps the zero byte from ending the string.
    // Literals such as "a\xFF" "b" are split because the hex escape would otherwise take in the b.
    // An unknown charset name falls back to UTF-8.
    const Case cases[] = {
        {"no content type", "caf\xC3\xA9", "", "caf\xC3\xA9"},
        {"no charset", "caf\xC3\xA9", "application/json", "caf\xC3\xA9"},
        {"latin-1", "caf\xE9", "application/json; charset=ISO-8859-1", "caf\xC3\xA9"},
        {"latin-1 quoted, other parameters", "caf\xE9", "text/plain;format=x; Charset=\"iso-8859-1\"", "caf\xC3\xA9"},
        {"windows-1252 quote marks", "\x93x\x94", "text/plain; charset=windows-1252", "\xE2\x80\x9Cx\xE2\x80\x9D"},
        {"invalid UTF-8 replaced", "a\xFF" "b", "application/json; charset=utf-8", "a\xEF\xBF\xBD" "b"},
        {"cut-off UTF-16 unit replaced", std::string("a\0b", 3), "text/plain; charset=utf-16le", "a\xEF\xBF\xBD"},
        {"unknown charset read as UTF-8", "caf\xC3\xA9", "text/plain; charset=no-such-thing", "caf\xC3\xA9"},
        {"ascii charset with a high byte", "a\x80" "b", "text/plain; charset=us-ascii", "a\xEF\xBF\xBD" "b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_text(c.bytes, c.content_type), c.text) << c.label;
    }
}

}  // namespace
}  // namespace gl::catalog
