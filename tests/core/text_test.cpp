/*
 * Runs tables of inputs and expected results through the small text helpers: ASCII case changes,
 * case-blind comparison, trimming and strict decimal parsing. Bytes and code units outside ASCII
 * have to come through untouched, so that UTF-8 text is not damaged by folding or trimming. The
 * tests share no state, so a new case is just one more row.
 */
#include "core/text.hpp"
#include "platform/common/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace gl::core {
namespace {

using namespace std::string_view_literals;

TEST(AsciiCase, ChangesOnlyAsciiLetters) {
    struct Case {
        std::string_view text, lower, upper;
    };
    // The `sv` suffix on the last row keeps its embedded NUL; built from a plain literal, the view
    // would end there and the row would test only `a`.
    const Case cases[] = {
        {"", "", ""},
        {"Content-Type", "content-type", "CONTENT-TYPE"},
        {"@[`{", "@[`{", "@[`{"},  // the neighbours of A-Z and a-z
        {"09 _-./", "09 _-./", "09 _-./"},
        // Non-ASCII characters keep every byte: É, é, the Turkish dotted I, ß.
        {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9"},
        {"\xC4\xB0I\xC3\x9F", "\xC4\xB0i\xC3\x9F", "\xC4\xB0I\xC3\x9F"},
        {"\xFF\x80Zz", "\xFF\x80zz", "\xFF\x80ZZ"},
        {"a\0B"sv, "a\0b"sv, "A\0B"sv},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ascii_lower(c.text), c.lower) << c.text;
        EXPECT_EQ(ascii_upper(c.text), c.upper) << c.text;
    }
}

TEST(AsciiCase, EqualsIgnoringCase) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"", "", true},
        {"chunked", "CHUNKED", true},
        {"Charset", "cHARSET", true},
        {"charset", "charsets", false},
        {"charset", "", false},
        {"ab", "a", false},
        {"@", "`", false},  // one apart from A and a, but not letters
        {"[", "{", false},
        {"\xC3\x89", "\xC3\xA9", false},  // É and é differ beyond ASCII
        {"\xC3\x89", "\xC3\x89", true},
        {"ABCDEF0123", "abcdef0123", true},
    };
    // Both orders are tried because a loop bounded by one side's length can pass one way round:
    // walking the empty side of `charset` and an empty text finds no difference.
    for (const auto& c : cases) {
        EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

TEST(AsciiCase, WideCodeUnitsForPaths) {
    EXPECT_TRUE(platform::ascii_iequals<wchar_t>(L"C:\\Tools\\App.EXE", L"c:\\tools\\app.exe"));
    // É and é are 0x20 apart, exactly like A and a, so ignoring that bit without a letter check
    // would make them equal.
    EXPECT_FALSE(platform::ascii_iequals<wchar_t>(L"\u00C9", L"\u00E9"));
    EXPECT_FALSE(platform::ascii_iequals<wchar_t>(L"\u0130", L"i"));
    EXPECT_FALSE(platform::ascii_iequals<wchar_t>(L"a", L"ab"));
    EXPECT_EQ(platform::ascii_lower(L'Q'), L'q');
    EXPECT_EQ(platform::ascii_lower(L'\u00C9'), L'\u00C9');
    // Where char is signed this value is -23, so the letter check has to hold for negative input
    // too.
    EXPECT_EQ(platform::ascii_upper(char(0xE9)), char(0xE9));
}

TEST(Trim, DropsOnlyTheGivenBlanksAtBothEnds) {
    struct Case {
        std::string_view text, blanks, want;
    };
    // Trimming stops at the first character outside the set: CR LF space `utf-8` comes back whole
    // under kSpaceOrTab, since the CR shields the space behind it. An empty set trims nothing.
    const Case cases[] = {
        {"", kAsciiSpace, ""},
        {"   ", kAsciiSpace, ""},
        {" \t\n\v\f\r", kAsciiSpace, ""},
        {"  a b  ", kAsciiSpace, "a b"},
        {"\r\nvalue\r\n", kAsciiSpace, "value"},
        {"x", kAsciiSpace, "x"},
        {"\xC2\xA0x\xC2\xA0", kAsciiSpace, "\xC2\xA0x\xC2\xA0"},  // a no-break space is not ASCII space
        {"\0x\0"sv, kAsciiSpace, "\0x\0"sv},
        {" \tutf-8\t ", kSpaceOrTab, "utf-8"},
        {"\r\n utf-8", kSpaceOrTab, "\r\n utf-8"},
        {"\v\fa", " \t\r\n", "\v\fa"},
        {"--a--", "-", "a"},
        {"abc", "", "abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.text, c.blanks), c.want) << '"' << c.text << '"';
}

TEST(Trim, KeepsAViewIntoTheText) {
    // Named, so that it outlives the view: `t` points into this buffer, two spaces in.
    const std::string text = "  inner  ";
    const std::string_view t = trim(text);
    EXPECT_EQ(t.data(), text.data() + 2);
    EXPECT_EQ(t.size(), 5u);
}

TEST(ParseDecimal, DigitsOnlyAndNothingThatOverflows) {
    // In a digit-by-digit parse the rows near the limit fail at different steps. For ...616 the
    // last multiplication gives ...610, which still fits, and adding 6 overflows; for ...620 the
    // multiplication itself is too large. Twenty nines would wrap to 7766279631452241919, which
    // looks like a normal result.
    const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
        {"0", 0},
        {"007", 7},
        {"42", 42},
        {"000000000000000000000000042", 42},  // leading zeros do not count towards overflow
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"18446744073709551620", std::nullopt},
        {"184467440737095516150", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"+1", std::nullopt},
        {"+5", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {" 1", std::nullopt},
        {"1a", std::nullopt},
        {"1 ", std::nullopt},
        {"\t1", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"\xD9\xA3", std::nullopt},  // an Arabic-Indic digit
        {"\xEF\xBC\x91", std::nullopt},  // a full-width digit
        {"1\0"sv, std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_decimal(text), want) << '"' << text << '"';
}

}  // namespace
}  // namespace gl::core
