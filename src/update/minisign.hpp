#pragma once
// Verification of minisign signatures (Ed25519): the public key file, the
// signature file with its trusted comment, and the check of a file on disk in
// both the prehashed (BLAKE2b-512) and the legacy form.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace gl::update {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    // true: the signature covers the BLAKE2b-512 digest of the file ("ED");
    // false: it covers the file's bytes themselves ("Ed").
    bool prehashed = true;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    // Signs `signature` followed by `trusted_comment`.
    std::array<std::uint8_t, 64> global_signature{};
};

// Strict Base64 (standard alphabet, padded); surrounding blanks and line
// breaks are ignored.
std::expected<std::string, std::string> decode_base64(std::string_view text);

// The two-line public key file.
std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text);
// The public key file as one Base64 text (the form of the build setting).
std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view text);

// The four-line signature file.
std::expected<Signature, std::string> parse_signature(std::string_view file_text);
// The signature file as one Base64 text (the form of the update manifest).
std::expected<Signature, std::string> parse_signature_base64(std::string_view text);

// Key ids as minisign shows them: 16 upper-case hex digits.
std::string key_id_text(const KeyId& id);

// Checks `sig` against `key` for the bytes in memory / the file at `path`:
// the key ids must match, the signature must cover the content and the
// global signature must cover the trusted comment.
std::expected<void, std::string> verify_bytes(std::string_view content, const PublicKey& key, const Signature& sig);
std::expected<void, std::string> verify_file(const std::filesystem::path& path, const PublicKey& key,
                                             const Signature& sig);

}  // namespace gl::update
