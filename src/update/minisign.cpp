/*
 * Parses minisign public keys and signatures and checks content against them, using OpenSSL for
 * Base64, Ed25519 and BLAKE2b-512. Parsing turns text into fixed-size fields and verifies nothing;
 * a Signature means something only after verify_bytes or verify_file has accepted it. Both of
 * those compare key ids first, then reduce the content to the message that was signed, and end in
 * the same check of the two signatures. Failures come back as text ready to show, and no state is
 * kept between calls.
 */
#include "update/minisign.hpp"

#include "core/text.hpp"
#include "platform/common/owned.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace gl::update {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space belongs to the prefix: what follows it is covered by the global signature, so
// one space too many or too few would make that check fail. The untrusted comment's text is not
// used, so its prefix needs no such care.
constexpr std::string_view kTrusted = "trusted comment: ";

std::string_view trim(std::string_view s) { return core::trim(s, " \t\r\n"); }

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Splits at "\n", dropping a "\r" before it and a final empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // A blank line in the middle is kept as an empty entry, because the parsers pick lines by
    // position. The views point into `text`, which must outlive them.
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// Copies exactly N bytes without looking at the length of `from`; callers check the decoded size
// first.
template <size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view from) {
    std::memcpy(out.data(), from.data(), N);
}

using Pkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;

// One Ed25519 verification; false for a bad signature or a key OpenSSL refuses.
bool ed25519_verify(const PublicKey& key, const std::uint8_t* sig, std::string_view message) {
    // The key is the raw 32 bytes, not a DER or PEM form, hence the raw constructor.
    Pkey pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    if (!pkey) return false;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) return false;
    // No digest is named because Ed25519 does its own hashing, and OpenSSL accepts it only through
    // the one-shot EVP_DigestVerify, which needs the whole message in memory.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

// The parts of the signature check that follow the content's own check.
std::expected<void, std::string> check_key_id(const PublicKey& key, const Signature& sig) {
    // Tested ahead of the cryptography so that a signature from another key is reported with both
    // ids instead of as a plain mismatch.
    if (key.key_id != sig.key_id)
        return std::unexpected("The update was signed with another key (key id " + key_id_text(sig.key_id) +
                               ", expected " + key_id_text(key.key_id) + ")");
    return {};
}

// `signed_message` is either the file's bytes or their 64-byte digest, as the signature's form
// requires; the caller chooses.
std::expected<void, std::string> check_content(const PublicKey& key, const Signature& sig,
                                               std::string_view signed_message) {
    if (!ed25519_verify(key, sig.signature.data(), signed_message))
        return std::unexpected(std::string("The update's signature does not match the file"));
    // The second signed message is the 64 signature bytes followed directly by the comment.
    // Binding them together means a trusted comment cannot be moved from one signature to another,
    // so its text may be relied on once this passes.
    std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    global += sig.trusted_comment;
    if (!ed25519_verify(key, sig.global_signature.data(), global))
        return std::unexpected(std::string("The update's trusted comment has an invalid signature"));
    return {};
}

}  // namespace

// Decodes in whole groups of four characters and then cuts off what the padding added. For "QUI="
// the padding is 1, the block decoder writes three bytes, 'A', 'B' and zero, and the result is the
// two bytes "AB".
std::expected<std::string, std::string> decode_base64(std::string_view text) {
    text = trim(text);
    if (text.empty()) return std::unexpected(std::string("empty Base64 text"));
    if (text.size() % 4 != 0) return std::unexpected(std::string("Base64 text of a wrong length"));
    size_t padding = 0;
    if (text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    // Only the counted padding at the end is exempt, so a '=' elsewhere is refused: "AB=C" counts
    // one padding character, and the loop still reaches the '=' at index 2. Blanks inside the text
    // fail here too, which the decoder alone might let through at the ends.
    for (size_t i = 0; i < text.size() - padding; ++i)
        if (!is_base64_char(text[i])) return std::unexpected(std::string("invalid character in Base64 text"));
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0 || static_cast<size_t>(n) != out.size()) return std::unexpected(std::string("invalid Base64 text"));
    // EVP_DecodeBlock counts the padding as zero bytes.
    out.resize(out.size() - padding);
    return out;
}

// Walks the bytes from last to first, so an id of 01 followed by seven zero bytes is written as
// fifteen zeros and a 1, and comes out as "1". For an id of all zeros no other digit is found, and
// the limit of size - 1 keeps a single "0" instead of erasing everything.
std::string key_id_text(const KeyId& id) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    // Shown as a little-endian 64-bit number.
    for (size_t i = id.size(); i-- > 0;) {
        s += digits[id[i] >> 4];
        s += digits[id[i] & 0xF];
    }
    // Without leading zeros, as the signing tool prints it.
    s.erase(0, std::min(s.find_first_not_of('0'), s.size() - 1));
    return s;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text) {
    auto fail = [](const std::string& why) {
        return std::unexpected("The updater's public key is malformed: " + why);
    };
    auto lines = split_lines(file_text);
    if (lines.size() < 2) return fail("expected a comment line and a key line");
    if (!lines[0].starts_with(kUntrusted)) return fail("the first line is not an untrusted comment");
    auto raw = decode_base64(lines[1]);
    if (!raw) return fail(raw.error());
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key. This exact size is
    // what makes the fixed offsets 2 and 10 below valid.
    if (raw->size() != 42) return fail("the key has " + std::to_string(raw->size()) + " bytes instead of 42");
    if (raw->compare(0, 2, "Ed") != 0) return fail("unknown key algorithm");
    PublicKey key;
    copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
    copy_bytes(key.key, std::string_view(*raw).substr(10, 32));
    return key;
}

// Two layers of Base64: the outer one wraps the whole file, and the key line inside it is Base64
// again.
std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view text) {
    auto file = decode_base64(text);
    if (!file) return std::unexpected("The updater's public key is malformed: " + file.error());
    return parse_public_key(*file);
}

std::expected<Signature, std::string> parse_signature(std::string_view file_text) {
    auto fail = [](const std::string& why) { return std::unexpected("The update's signature is malformed: " + why); };
    auto lines = split_lines(file_text);
    if (lines.size() < 4) return fail("expected four lines");
    if (!lines[0].starts_with(kUntrusted)) return fail("the first line is not an untrusted comment");
    if (!lines[2].starts_with(kTrusted)) return fail("the third line is not a trusted comment");
    auto raw = decode_base64(lines[1]);
    if (!raw) return fail(raw.error());
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
    if (raw->size() != 74) return fail("the signature has " + std::to_string(raw->size()) + " bytes instead of 74");
    Signature sig;
    // The two forms differ only in the case of the second letter, so this comparison must stay
    // case-sensitive.
    if (raw->compare(0, 2, "ED") == 0)
        sig.prehashed = true;
    else if (raw->compare(0, 2, "Ed") == 0)
        sig.prehashed = false;
    else
        return fail("unknown signature algorithm");
    copy_bytes(sig.key_id, std::string_view(*raw).substr(2, 8));
    copy_bytes(sig.signature, std::string_view(*raw).substr(10, 64));
    // Kept byte for byte apart from the line ending, since the global signature is checked over
    // exactly this text.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = decode_base64(lines[3]);
    if (!global) return fail(global.error());
    if (global->size() != 64) return fail("the trusted comment's signature has a wrong length");
    copy_bytes(sig.global_signature, *global);
    return sig;
}

std::expected<Signature, std::string> parse_signature_base64(std::string_view text) {
    auto file = decode_base64(text);
    if (!file) return std::unexpected("The update's signature is malformed: " + file.error());
    return parse_signature(*file);
}

std::expected<void, std::string> verify_bytes(std::string_view content, const PublicKey& key, const Signature& sig) {
    if (auto r = check_key_id(key, sig); !r) return r;
    if (!sig.prehashed) return check_content(key, sig, content);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The length test guards the view built below, which passes `len` digest bytes on as the
    // signed message.
    if (EVP_Digest(content.data(), content.size(), digest, &len, EVP_blake2b512(), nullptr) != 1 || len != 64)
        return std::unexpected(std::string("Could not hash the update"));
    return check_content(key, sig, std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::expected<void, std::string> verify_file(const std::filesystem::path& path, const PublicKey& key,
                                             const Signature& sig) {
    if (auto r = check_key_id(key, sig); !r) return r;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("Could not read the downloaded update " + path.string());
    if (!sig.prehashed) {
        // The legacy form signs the bytes themselves: the whole file is needed at once.
        std::error_code ec;
        auto size = std::filesystem::file_size(path, ec);
        if (ec) return std::unexpected("Could not read the downloaded update " + path.string());
        std::string content(static_cast<size_t>(size), '\0');
        in.read(content.data(), static_cast<std::streamsize>(content.size()));
        // A short read means the file shrank after its size was taken, and a byte still waiting
        // means it grew. Either way the bytes in hand are not the whole file, so they are not
        // checked.
        if (static_cast<std::uintmax_t>(in.gcount()) != size || in.peek() != std::char_traits<char>::eof())
            return std::unexpected("Could not read the downloaded update " + path.string());
        return check_content(key, sig, content);
    }
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
        return std::unexpected(std::string("Could not hash the update"));
    std::vector<char> buf(1 << 16);
    // The last read usually comes up short and sets the fail state, yet its bytes are in the
    // buffer; gcount() gets them hashed before the loop condition ends the loop.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        std::streamsize n = in.gcount();
        if (n > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1)
            return std::unexpected(std::string("Could not hash the update"));
    }
    // Reaching the end of the file also stops the loop, so only bad() tells a real read error from
    // a normal finish. Without it, a partly read file would be reported as a wrong signature.
    if (in.bad()) return std::unexpected("Could not read the downloaded update " + path.string());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 64)
        return std::unexpected(std::string("Could not hash the update"));
    return check_content(key, sig, std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace gl::update
