#include "update/minisign.hpp"
#include "update/signing.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace gl::test {
namespace {

using update::parse_public_key;
using update::parse_public_key_base64;
using update::parse_signature;
using update::parse_signature_base64;

// Replaces line `index` (0-based) of a text made of "\n"-ended lines.
std::string with_line(const std::string& text, size_t index, const std::string& line) {
    // Lines are stored without their newline and each gets one back when joined, so the result
    // ends in a newline even if the text did not. For the lines a and b, index 1 and the new line
    // c, the result is a and c.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // A last line without a newline ends where the text ends. Left at npos, nl + 1 would wrap
        // to 0 and the loop would start over.
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    // at() throws for an index past the last line, so a wrong index fails the test.
    lines.at(index) = line;
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
}

// Returns line `index` (0-based) without its newline, by stepping past that many newlines. The
// text must have at least that many.
std::string line_of(const std::string& text, size_t index) {
    size_t start = 0;
    for (size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
}

// dir is declared first because members are initialised in that order and the paths of the others
// lie in it. key is made before other, which fixes their numbers in a recorded run: each Keys
// takes the next two, such as key-0 and key-1.
struct Keys {
    TempDir dir;
    SigningKey key = make_signing_key(dir.path, "main");
    SigningKey other = make_signing_key(dir.path, "other");
    fs::path file = dir / "payload.bin";
    // Kept in memory beside the file, so that verify_bytes can be given it and the tamper cases
    // can derive a changed file from it.
    std::string content = std::string("launcher build\n") + std::string(200000, '\x5a') + "\x00\xff end";
    Keys() { write_text(file, content); }
};

// One parsed key serves both signature forms. The form is read from the signature itself, so
// `prehashed` must come out as the opposite of the `legacy` flag given to sign_file, and both ways
// of verifying must agree.
TEST(MinisignTest, SignaturesOfTheToolAreAcceptedInBothForms) {
    Keys k;
    auto key = parse_public_key(read_text(k.key.pub));
    ASSERT_TRUE(key) << key.error();
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        auto sig = parse_signature(sign_file(k.key, k.file, legacy));
        ASSERT_TRUE(sig) << sig.error();
        EXPECT_EQ(sig->prehashed, !legacy);
        EXPECT_EQ(sig->trusted_comment, "made by the update tests");
        auto on_disk = update::verify_file(k.file, *key, *sig);
        EXPECT_TRUE(on_disk) << on_disk.error();
        auto in_memory = update::verify_bytes(k.content, *key, *sig);
        EXPECT_TRUE(in_memory) << in_memory.error();
    }
}

TEST(MinisignTest, KeyIdIsShownAsTheToolShowsIt) {
    Keys k;
    std::string pub = read_text(k.key.pub);
    auto key = parse_public_key(pub);
    ASSERT_TRUE(key) << key.error();
    // The tool names the key id at the end of the public key's comment line.
    std::string comment = line_of(pub, 0);
    // The id is whatever follows the last space, so the wording before it does not matter.
    EXPECT_EQ(comment.substr(comment.rfind(' ') + 1), update::key_id_text(key->key_id));
    // A key id whose top digits are zero is printed without them.
    update::KeyId small{};
    // Byte 0 holds the lowest digits: with the other bytes zero the id prints as 2A, not as 2A
    // followed by zeros.
    small[0] = 0x2A;
    EXPECT_EQ(update::key_id_text(small), "2A");
    EXPECT_EQ(update::key_id_text(update::KeyId{}), "0");
}

TEST(MinisignTest, BuildSettingFormIsTheBase64OfTheKeyFile) {
    Keys k;
    std::string pub = read_text(k.key.pub);
    std::string setting = base64(pub);
    // A key file with a 16-digit id has 113 bytes: 56 for the comment line and 57 for the key
    // line, newlines included. Base64 turns them into 38 groups of four characters, which is 152.
    EXPECT_EQ(setting.size(), 152u);
    auto from_setting = parse_public_key_base64(setting);
    auto from_file = parse_public_key(pub);
    ASSERT_TRUE(from_setting) << from_setting.error();
    ASSERT_TRUE(from_file) << from_file.error();
    EXPECT_EQ(from_setting->key, from_file->key);
    EXPECT_EQ(from_setting->key_id, from_file->key_id);

    std::string sig_text = sign_file(k.key, k.file, false);
    auto sig = parse_signature_base64(base64(sig_text));
    ASSERT_TRUE(sig) << sig.error();
    auto ok = update::verify_file(k.file, *from_setting, *sig);
    EXPECT_TRUE(ok) << ok.error();
}

// Each case changes one thing between signing and checking.
struct RefusalCase {
    const char* name;
    bool legacy;
    // Runs after signing and before parsing. It may rewrite the payload through Keys or replace
    // the key or signature text.
    std::function<void(Keys&, std::string& pub, std::string& sig)> tamper;
    const char* error;  // expected part of the message
};

// Every tampered text must still parse, so the refusal comes from verify_file and not from the
// parser. The expected messages also fix the order of the checks: a changed file signature is
// reported as such, although the global signature covers it too and no longer fits either.
TEST(MinisignTest, TamperedInputsAreRefused) {
    const std::vector<RefusalCase> cases = {
        {"file changed after signing (prehashed)", false,
         [](Keys& k, std::string&, std::string&) { write_text(k.file, k.content + "!"); },
         "signature does not match the file"},
        {"file changed after signing (legacy)", true,
         [](Keys& k, std::string&, std::string&) {
             std::string c = k.content;
             // Flips one bit of the r that ends "launcher", giving an s. The length stays the
             // same, so only the content can give the change away.
             c[7] ^= 1;
             write_text(k.file, c);
         },
         "signature does not match the file"},
        {"signed by another key", false,
         [](Keys& k, std::string&, std::string& sig) { sig = sign_file(k.other, k.file, false); },
         "signed with another key"},
        {"another key given the expected key id", false,
         [](Keys& k, std::string& pub, std::string& sig) {
             // Same key id as the trusted key, but a different key: only the
             // signature check itself can catch it.
             std::string other = sign_file(k.other, k.file, false);
             auto mine = *update::decode_base64(line_of(read_text(k.key.pub), 1));
             auto raw = *update::decode_base64(line_of(other, 1));
             // The raw signature is 2 bytes of algorithm, 8 of key id and 64 of signature. The raw
             // public key starts with the same 10 bytes of layout, so bytes 2 to 9 can be copied
             // across.
             raw.replace(2, 8, mine.substr(2, 8));
             sig = with_line(other, 1, base64(raw));
         },
         "signature does not match the file"},
        {"trusted comment edited", false,
         [](Keys&, std::string&, std::string& sig) { sig = with_line(sig, 2, "trusted comment: edited"); },
         "trusted comment has an invalid signature"},
        {"global signature of another comment", true,
         [](Keys& k, std::string&, std::string& sig) {
             // The borrowed global signature is well formed and made by the right key, but it
             // covers the other comment.
             std::string again = sign_file(k.key, k.file, true, "another comment");
             sig = with_line(sig, 3, line_of(again, 3));
         },
         "trusted comment has an invalid signature"},
        {"signature bytes flipped", false,
         [](Keys&, std::string&, std::string& sig) {
             auto raw = *update::decode_base64(line_of(sig, 1));
             // Byte 40 lies past the 10 bytes of algorithm and key id, so the key still matches
             // and only the signature itself is damaged.
             raw[40] ^= 0x10;
             sig = with_line(sig, 1, base64(raw));
         },
         "signature does not match the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh keys and a fresh payload for each case, since a tamper step may have rewritten the
        // file on disk.
        Keys k;
        std::string pub = read_text(k.key.pub);
        std::string sig = sign_file(k.key, k.file, c.legacy);
        c.tamper(k, pub, sig);
        auto key = parse_public_key(pub);
        auto parsed = parse_signature(sig);
        ASSERT_TRUE(key) << key.error();
        ASSERT_TRUE(parsed) << parsed.error();
        auto r = update::verify_file(k.file, *key, *parsed);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
}

// Each case breaks one rule of the text format, and the message must name both the kind of input
// and the exact reason.
TEST(MinisignTest, MalformedFilesAreRefusedWithTheirReason) {
    Keys k;
    std::string pub = read_text(k.key.pub);
    std::string sig = sign_file(k.key, k.file, false);
    std::string raw_sig = *update::decode_base64(line_of(sig, 1));
    std::string raw_pub = *update::decode_base64(line_of(pub, 1));

    struct Case {
        const char* name;
        std::string text;
        bool is_key;
        const char* error;
    };
    std::string bad_alg = raw_sig;
    bad_alg[1] = 'x';
    std::string bad_key_alg = raw_pub;
    // Turns the key's algorithm into the one that marks a prehashed signature, which is not valid
    // for a key.
    bad_key_alg[1] = 'D';
    // The lengths are chosen to miss by a known amount: 30 of a key's 42 bytes, 60 of a
    // signature's 74, 63 of a global signature's 64. Dropping one character from a 56-character
    // key line leaves 55, which is not a multiple of four. The three-line case cuts just after the
    // newline that ends the third line.
    const std::vector<Case> cases = {
        {"key: one line only", line_of(pub, 1) + "\n", true, "expected a comment line and a key line"},
        {"key: no comment", "hello\n" + line_of(pub, 1) + "\n", true, "not an untrusted comment"},
        {"key: not Base64", with_line(pub, 1, "RWT*not*base64**"), true, "invalid character"},
        {"key: wrong Base64 length", with_line(pub, 1, line_of(pub, 1).substr(1)), true, "wrong length"},
        {"key: short", with_line(pub, 1, base64(raw_pub.substr(0, 30))), true, "instead of 42"},
        {"key: prehashed algorithm", with_line(pub, 1, base64(bad_key_alg)), true, "unknown key algorithm"},
        {"key: empty", "", true, "expected a comment line"},
        {"sig: three lines", sig.substr(0, sig.rfind('\n', sig.size() - 2) + 1), false, "expected four lines"},
        {"sig: no trusted comment", with_line(sig, 2, "comment: x"), false, "not a trusted comment"},
        {"sig: unknown algorithm", with_line(sig, 1, base64(bad_alg)), false, "unknown signature algorithm"},
        {"sig: truncated", with_line(sig, 1, base64(raw_sig.substr(0, 60))), false, "instead of 74"},
        {"sig: padding inside", with_line(sig, 1, "RU=o" + line_of(sig, 1).substr(4)), false,
         "invalid character"},
        {"sig: short global signature", with_line(sig, 3, base64(std::string(63, 'a'))), false,
         "trusted comment's signature has a wrong length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        if (c.is_key) {
            auto r = parse_public_key(c.text);
            ASSERT_FALSE(r);
            error = r.error();
            EXPECT_NE(error.find("public key is malformed"), std::string::npos) << error;
        } else {
            auto r = parse_signature(c.text);
            ASSERT_FALSE(r);
            error = r.error();
            EXPECT_NE(error.find("signature is malformed"), std::string::npos) << error;
        }
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // The Base64 wrappers refuse what is not Base64 at all.
    EXPECT_FALSE(parse_public_key_base64("not base64!"));
    EXPECT_FALSE(parse_signature_base64(""));
}

TEST(MinisignTest, Base64DecodingKeepsExactLengths) {
    // Lengths 1, 2 and 3 cover the paddings of two, one and no characters: "a" becomes YQ==, "ab"
    // YWI= and "abc" YWJj. The last sample needs its explicit length, because a plain literal
    // would end at its leading zero byte.
    const std::vector<std::string> samples = {"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)};
    for (const std::string& bytes : samples) {
        SCOPED_TRACE(bytes.size());
        std::string encoded = base64(bytes);
        // The added line ending must be ignored and not counted towards the length. With no bytes
        // before it there is nothing to decode, and that is an error.
        auto decoded = update::decode_base64(encoded + "\r\n");
        if (bytes.empty()) {
            EXPECT_FALSE(decoded);
            continue;
        }
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, bytes);
    }
}

}  // namespace
}  // namespace gl::test
