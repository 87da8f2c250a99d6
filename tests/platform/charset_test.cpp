// Charset decoding: the same UTF-8 from iconv on Linux and the system's code
// pages on Windows, for the charsets HTTP answers name.
#include "helpers.hpp"

#include <gtest/gtest.h>

namespace gl::test {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

TEST(PlatformCharsets, DecodesNamedCharsetsToUtf8) {
    struct Case {
        const char* label;
        const char* charset;
        std::string input;
        std::string utf8;
    };
    const Case cases[] = {
        {"latin-1", "ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
        {"latin-1 alias", "latin1", "\xFC" "ber", "\xC3\xBC" "ber"},
        {"latin-1 every high byte", "iso-8859-1", "\xA0\xFF", "\xC2\xA0\xC3\xBF"},
        {"windows-1252 quote marks and euro", "windows-1252", "\x93\x80\x94", "\xE2\x80\x9C\xE2\x82\xAC\xE2\x80\x9D"},
        {"cp1252 alias", "CP1252", "\x85", "\xE2\x80\xA6"},
        {"latin-9 euro", "ISO-8859-15", "\xA4", "\xE2\x82\xAC"},
        {"latin-2", "iso-8859-2", "\xB1", "\xC4\x85"},
        {"cyrillic windows-1251", "windows-1251", "\xCF\xF0\xE8", "\xD0\x9F\xD1\x80\xD0\xB8"},
        {"koi8-r", "KOI8-R", "\xF0\xD2\xC9", "\xD0\x9F\xD1\x80\xD0\xB8"},
        {"greek", "iso-8859-7", "\xE1", "\xCE\xB1"},
        {"shift_jis", "Shift_JIS", "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"shift_jis with ASCII between", "shift_jis", "a\x93\xFA" "b", "a\xE6\x97\xA5" "b"},
        {"euc-jp", "EUC-JP", "\xC6\xFC\xCB\xDC", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"gbk", "GBK", "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"gb2312", "gb2312", "\xD6\xD0", "\xE4\xB8\xAD"},
        {"big5", "Big5", "\xA4\xA4\xA4\xE5", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"euc-kr", "EUC-KR", "\xC7\xD1", "\xED\x95\x9C"},
        {"us-ascii", "US-ASCII", "plain", "plain"},
        {"us-ascii high byte replaced", "us-ascii", "a\x80" "b", "a" + kFFFD + "b"},
        {"nothing at all", "windows-1252", "", ""},
        // Invalid and cut-off sequences: one U+FFFD for the byte each starts
        // at, and the text goes on after it.
        {"shift_jis lead byte cut off at the end", "shift_jis", "ab\x93", "ab" + kFFFD},
        {"euc-jp lead byte cut off at the end", "euc-jp", "\xC6\xFC\xC6", "\xE6\x97\xA5" + kFFFD},
        {"shift_jis lead byte before a line break", "shift_jis", "\x93\n", kFFFD + "\n"},
        {"gbk cut off at the end", "gbk", "\xD6\xD0\xD6", "\xE4\xB8\xAD" + kFFFD},
        // The UTF-16 forms.
        {"utf-16le", "UTF-16LE", bytes({'h', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE}), "h\xC3\xA9\xF0\x9F\x98\x80"},
        {"utf-16be", "utf-16be", bytes({0, 'h', 0, 0xE9, 0xD8, 0x3D, 0xDE, 0x00}), "h\xC3\xA9\xF0\x9F\x98\x80"},
        {"utf-16 little-endian mark", "UTF-16", bytes({0xFF, 0xFE, 'o', 0, 'k', 0}), "ok"},
        {"utf-16 big-endian mark", "utf-16", bytes({0xFE, 0xFF, 0, 'o', 0, 'k'}), "ok"},
        {"utf-16 without a mark is big-endian", "utf-16", bytes({0, 'o', 0, 'k'}), "ok"},
        {"utf-16le keeps a mark as text", "utf-16le", bytes({0xFF, 0xFE, 'a', 0}), "\xEF\xBB\xBF" "a"},
        {"utf-16le last unit cut off", "utf-16le", bytes({'a', 0, 'b'}), "a" + kFFFD},
        {"utf-16le lone low half at the end", "utf-16le", bytes({'a', 0, 0x00, 0xDC}), "a" + kFFFD},
        {"utf-16be high half at the end", "utf-16be", bytes({0, 'a', 0xD8, 0x00}), "a" + kFFFD},
    };
    for (const auto& c : cases) {
        auto out = platform::decode_charset(c.input, c.charset);
        ASSERT_TRUE(out.has_value()) << c.label;
        EXPECT_EQ(*out, c.utf8) << c.label;
    }
}

// A half of a pair that another unit follows is one U+FFFD, and the unit
// after it is read as its own.
TEST(PlatformCharsets, Utf16HalvesOfNoPairAreReplacedOneByOne) {
    struct Case {
        const char* label;
        const char* charset;
        std::string input;
        std::string utf8;
    };
    const Case cases[] = {
        {"high half before a letter", "utf-16le", bytes({0x3D, 0xD8, 'x', 0}), kFFFD + "x"},
        {"two high halves then a pair's end", "utf-16le", bytes({0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE}),
         kFFFD + "\xF0\x9F\x98\x80"},
        {"low half first", "utf-16be", bytes({0xDE, 0x00, 0, 'y'}), kFFFD + "y"},
    };
    for (const auto& c : cases) {
        auto out = platform::decode_charset(c.input, c.charset);
        ASSERT_TRUE(out.has_value()) << c.label;
        EXPECT_EQ(*out, c.utf8) << c.label;
    }
}

TEST(PlatformCharsets, UnknownNamesGiveNothing) {
    for (const char* name : {"no-such-charset", "", "latin1//TRANSLIT", "utf-16le\n", "x-unknown-42"})
        EXPECT_FALSE(platform::decode_charset("abc", name).has_value()) << '"' << name << '"';
}

// Long texts decode whole, also past an invalid sequence deep inside: the
// stray lead byte alone is replaced, the line break after it and every
// character around it stay.
TEST(PlatformCharsets, LongTextWithOneBadSequence) {
    std::string input;
    std::string expected;
    for (int i = 0; i < 20000; ++i) {
        input += "\x93\xFA";
        expected += "\xE6\x97\xA5";
    }
    input.insert(input.size() / 2, "\x93\n");
    expected.insert(expected.size() / 2, kFFFD + "\n");
    auto out = platform::decode_charset(input, "shift_jis");
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(*out == expected) << "decoded " << out->size() << " bytes, expected " << expected.size();
}

}  // namespace
}  // namespace gl::test
