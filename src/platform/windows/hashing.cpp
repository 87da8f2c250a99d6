// SHA-256 through the system's CNG provider, Base64 through CryptoAPI's
// encoder.
#include "platform/platform.hpp"
#include "platform/windows/text.hpp"

#include <bcrypt.h>
#include <wincrypt.h>
#include <winternl.h>

#include <algorithm>

namespace gl::platform {

namespace {

// Hashes bytes with SHA-256 and encodes bytes as Base64, both in pieces because the system calls
// take 32-bit lengths. A hashing failure comes back as error text, with the NT status first turned
// into an ordinary system error code.
std::string status_text(NTSTATUS status) { return os_error_text(static_cast<int>(RtlNtStatusToDosError(status))); }

}  // namespace

std::expected<std::array<unsigned char, 32>, std::string> sha256(std::string_view bytes) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    NTSTATUS st = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (st < 0) return std::unexpected(status_text(st));
    BCRYPT_HASH_HANDLE hash = nullptr;
    st = BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0);
    std::array<unsigned char, 32> digest{};
    // Each step runs only while the status is still a success, so the first failure skips the rest
    // and reaches the clean-up with its status kept. Empty input skips the loop and still gets a
    // digest from the finish call.
    while (st >= 0 && !bytes.empty()) {
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
        st = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), n, 0);
        bytes.remove_prefix(n);
    }
    if (st >= 0) st = BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    if (hash) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(alg, 0);
    if (st < 0) return std::unexpected(status_text(st));
    return digest;
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Every three bytes, or part of three, become four characters: 4 bytes give 4 * (6 / 3) = 8.
    out.reserve(4 * ((bytes.size() + 2) / 3));
    // The encoder takes a 32-bit length: larger inputs go in pieces of a
    // multiple of three bytes, so no padding lands in the middle.
    constexpr std::size_t kPiece = 3u << 28;
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    for (std::size_t i = 0; i < bytes.size(); i += kPiece) {
        const DWORD n = static_cast<DWORD>(std::min(kPiece, bytes.size() - i));
        const auto* data = reinterpret_cast<const BYTE*>(bytes.data() + i);
        DWORD size = 0;
        // This call only measures, and its size includes the terminating zero; the second call
        // sets size to the count without it.
        if (!CryptBinaryToStringA(data, n, flags, nullptr, &size)) return {};
        std::string piece(size, '\0');
        if (!CryptBinaryToStringA(data, n, flags, piece.data(), &size)) return {};
        piece.resize(size);  // the count without the terminating zero
        while (!piece.empty() && (piece.back() == '\0' || piece.back() == '\r' || piece.back() == '\n'))
            piece.pop_back();
        out += piece;
    }
    return out;
}

}  // namespace gl::platform
