// SHA-256 (whole or streamed) and Base64 from OpenSSL's libcrypto.
#include "platform/platform.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace gl::platform {

// A failed OpenSSL call in the constructor or add sets failed, which finish later reports;
// finished makes the digest single-use. The destructor also covers a failed allocation, since
// EVP_MD_CTX_free accepts null.
struct Sha256Stream::State {
    EVP_MD_CTX* ctx = nullptr;
    bool failed = false;
    bool finished = false;
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    state_->failed = !state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1;
}
// Defaulted here, where State is complete, because unique_ptr must be able to delete it. A
// moved-from stream has a null state_, which add and finish check for.
Sha256Stream::Sha256Stream(Sha256Stream&& other) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&& other) noexcept = default;
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::add(std::string_view bytes) {
    if (!state_ || state_->failed || state_->finished) return;
    if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) state_->failed = true;
}

std::expected<std::array<unsigned char, 32>, std::string> Sha256Stream::finish() {
    if (!state_ || state_->finished) return std::unexpected(std::string("The SHA-256 digest was taken already"));
    // Set before the outcome is known, so a failed attempt uses up the stream too.
    state_->finished = true;
    std::array<unsigned char, 32> digest{};
    unsigned int len = 0;
    if (state_->failed || EVP_DigestFinal_ex(state_->ctx, digest.data(), &len) != 1 || len != digest.size())
        return std::unexpected(std::string("OpenSSL could not compute a SHA-256 digest"));
    return digest;
}

std::expected<std::array<unsigned char, 32>, std::string> sha256(std::string_view bytes) {
    Sha256Stream stream;
    stream.add(bytes);
    return stream.finish();
}

std::string base64_encode(std::string_view bytes) {
    // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // EVP_EncodeBlock takes an int length; larger inputs go in pieces of a
    // multiple of three bytes, so no padding lands in the middle.
    constexpr std::size_t kPiece = 3u << 28;
    std::size_t at = 0;
    for (std::size_t i = 0; i < bytes.size(); i += kPiece) {
        const std::size_t n = std::min(kPiece, bytes.size() - i);
        // A full piece of 805306368 bytes gives 1073741824 characters, which still fits the int
        // result. That count leaves out the NUL EVP_EncodeBlock appends, so the next piece
        // overwrites it; the last one lands on the string's own terminator.
        at += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                                       reinterpret_cast<const unsigned char*>(bytes.data() + i),
                                                       static_cast<int>(n)));
    }
    out.resize(at);
    return out;
}

}  // namespace gl::platform
