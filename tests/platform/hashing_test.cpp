// Hashing, Base64 and comparing secrets: the same answers from OpenSSL on
// Linux and the system's providers on Windows.
#include "helpers.hpp"

#include <gtest/gtest.h>

namespace gl::test {
namespace {

// Writes two digits per byte, high half first, so leading zeros stay: 0x0a gives "0a" and the 32
// bytes give 64 characters, which can be compared with the digests as text.
std::string hex(const std::array<unsigned char, 32>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

TEST(PlatformHashing, Sha256OfKnownTexts) {
    struct Case {
        std::string input;
        const char* digest;
    };
    // The 56-character text leaves no room for SHA-256's length field in its first 64-byte block
    // (56 + 1 + 8 = 65), so padding runs into a second. The last case passes its length because a
    // plain C string would end at the leading zero byte.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string("\0\xff\x80", 3), "f742b965f156c10374bc23aea96e3a8aff8facd6fc079defeaa30219ad86f211"},
    };
    for (const auto& c : cases) {
        auto d = platform::sha256(c.input);
        ASSERT_TRUE(d.has_value()) << d.error();
        EXPECT_EQ(hex(*d), c.digest) << c.input.size() << " bytes";
    }
}

// The streamed digest of a text fed in pieces of every size from one byte
// to more than the whole equals the one-shot digest of the same text, and a
// piece boundary at any place gives the same answer.
TEST(PlatformHashing, StreamedSha256MatchesWholeInAnyPieces) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
    auto whole = platform::sha256(text);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(63), std::size_t(64), std::size_t(65),
                              std::size_t(4096), text.size(), text.size() + 1}) {
        platform::Sha256Stream stream;
        for (std::size_t at = 0; at < text.size(); at += piece) stream.add(std::string_view(text).substr(at, piece));
        auto d = stream.finish();
        ASSERT_TRUE(d.has_value()) << d.error();
        EXPECT_EQ(hex(*d), hex(*whole)) << "pieces of " << piece;
    }
    // The known digest of "abc" in two pieces, and of nothing at all.
    platform::Sha256Stream abc;
    abc.add("a");
    abc.add("bc");
    auto d = abc.finish();
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(hex(*d), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    platform::Sha256Stream none;
    d = none.finish();
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(hex(*d), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A digest is taken once; a moved hasher carries its state, and the one it
// left answers an error rather than a digest of nothing.
TEST(PlatformHashing, StreamedSha256FinishesOnceAndMoves) {
    platform::Sha256Stream first;
    first.add("ab");
    platform::Sha256Stream second = std::move(first);
    second.add("c");
    auto d = second.finish();
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(hex(*d), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_FALSE(second.finish().has_value());
    EXPECT_FALSE(first.finish().has_value());  // NOLINT(bugprone-use-after-move): what is left must refuse
    // A fresh hasher assigned over a finished one starts anew.
    second = platform::Sha256Stream();
    second.add("abc");
    d = second.finish();
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(hex(*d), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PlatformHashing, Base64OfKnownTexts) {
    struct Case {
        std::string input;
        std::string encoded;
    };
    // Inputs of one, two and three bytes cover both paddings and none. All-ones bytes make every
    // six-bit group 63, which is '/', so 300 bytes become 300 / 3 * 4 = 400 slashes.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xfb\xff", 3), "APv/"},
        // Long enough that an encoder breaking lines would have done so.
        {std::string(300, '\xff'), std::string(400, '/')},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::base64_encode(c.input), c.encoded) << c.input.size() << " bytes";
}

TEST(PlatformHashing, ConstantTimeEquality) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    // The unequal pairs differ in the last byte, the first byte, the length, and a byte behind an
    // embedded zero, which a C-string comparison would miss.
    const Case cases[] = {
        {"", "", true},
        {"token", "token", true},
        {"token", "tokeN", false},
        {"Token", "token", false},
        {"token", "token ", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {std::string(64, 'x'), std::string(64, 'x'), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::equal_constant_time(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(platform::equal_constant_time(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

}  // namespace
}  // namespace gl::test
