// SHA-256 and Base64 from OpenSSL's libcrypto.
#include "platform/platform.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace gl::platform {

std::expected<std::array<unsigned char, 32>, std::string> sha256(std::string_view bytes) {
    std::array<unsigned char, 32> digest{};
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 || len != digest.size())
        return std::unexpected(std::string("OpenSSL could not compute a SHA-256 digest"));
    return digest;
}

std::string base64_encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // EVP_EncodeBlock takes an int length; larger inputs go in pieces of a
    // multiple of three bytes, so no padding lands in the middle.
    constexpr std::size_t kPiece = 3u << 28;
    std::size_t at = 0;
    for (std::size_t i = 0; i < bytes.size(); i += kPiece) {
        const std::size_t n = std::min(kPiece, bytes.size() - i);
        at += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                                       reinterpret_cast<const unsigned char*>(bytes.data() + i),
                                                       static_cast<int>(n)));
    }
    out.resize(at);
    return out;
}

}  // namespace gl::platform
